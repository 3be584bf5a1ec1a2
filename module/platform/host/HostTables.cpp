// The module's lists for the host build: writable storage in place of the
// firmware's constants, holding the same lists until a run sets others.
#include "module/platform/host/HostTables.h"

#include "module/ModuleTables.h"

#include <algorithm>

// The extra slot keeps room for the sentinel when the list is full. Unfilled slots are zero, and a
// Data1 of 0 ends this list.
EFI_GUID mRefreshFileList[hosttables::kMaxRefreshFiles + 1] = {MODULE_REFRESH_FILES};
// The end marker is written out because the zero-filled slots after it would not end this list.
UINT32 mFileByFileFvList[hosttables::kMaxFileByFileFvs + 1] = {MODULE_FILE_BY_FILE_FVS,
                                                               FILE_BY_FILE_FV_LIST_END};
REUSE_POLICY_HOOK mReuseHookList[hosttables::kMaxHooks + 1] = {MODULE_REUSE_HOOKS};
// Starts empty: the first slot is already NULL.
COPY_OPTION_HOOK mCopyOptionHookList[hosttables::kMaxHooks + 1] = {};

namespace hosttables {

namespace {

// Constant copies kept apart from the arrays above, which set() overwrites, so that builtIn() can
// still give the original entries.
const EFI_GUID kRefreshFiles[] = {MODULE_REFRESH_FILES};
const UINT32 kFileByFileFvs[] = {MODULE_FILE_BY_FILE_FVS};
const REUSE_POLICY_HOOK kReuseHooks[] = {MODULE_REUSE_HOOKS};

} // namespace

// Leaves optionHooks empty, matching the initial state of mCopyOptionHookList.
Lists builtIn() {
  Lists lists;
  lists.refreshFiles.assign(std::begin(kRefreshFiles), std::end(kRefreshFiles));
  lists.fileByFileFvs.assign(std::begin(kFileByFileFvs), std::end(kFileByFileFvs));
  lists.reuseHooks.assign(std::begin(kReuseHooks), std::end(kReuseHooks));
  return lists;
}

// Copies each array up to its sentinel. The result does not follow later changes, so it can be
// kept and passed to set() to restore this state.
Lists current() {
  Lists lists;
  for (const EFI_GUID *g = mRefreshFileList; g->Data1 != 0; g++) {
    lists.refreshFiles.push_back(*g);
  }
  for (const UINT32 *a = mFileByFileFvList; *a != FILE_BY_FILE_FV_LIST_END; a++) {
    lists.fileByFileFvs.push_back(*a);
  }
  for (const REUSE_POLICY_HOOK *h = mReuseHookList; *h != NULL; h++) {
    lists.reuseHooks.push_back(*h);
  }
  for (const COPY_OPTION_HOOK *h = mCopyOptionHookList; *h != NULL; h++) {
    lists.optionHooks.push_back(*h);
  }
  return lists;
}

// Every check comes before the first write, so a rejected call leaves all four arrays as they
// were. A sentinel among the entries is refused because it would cut the list short for its
// readers. A full list is accepted: 32 refresh files fill slots 0 to 31 and the sentinel takes
// slot 32.
bool set(const Lists &lists) {
  if (lists.refreshFiles.size() > kMaxRefreshFiles ||
      lists.fileByFileFvs.size() > kMaxFileByFileFvs || lists.reuseHooks.size() > kMaxHooks ||
      lists.optionHooks.size() > kMaxHooks ||
      std::any_of(lists.refreshFiles.begin(), lists.refreshFiles.end(),
                  [](const EFI_GUID &g) { return g.Data1 == 0; }) ||
      std::find(lists.fileByFileFvs.begin(), lists.fileByFileFvs.end(), FILE_BY_FILE_FV_LIST_END) !=
          lists.fileByFileFvs.end() ||
      std::find(lists.reuseHooks.begin(), lists.reuseHooks.end(), nullptr) !=
          lists.reuseHooks.end() ||
      std::find(lists.optionHooks.begin(), lists.optionHooks.end(), nullptr) !=
          lists.optionHooks.end()) {
    return false;
  }
  // Each list ends at its sentinel, written after the entries.
  std::copy(lists.refreshFiles.begin(), lists.refreshFiles.end(), mRefreshFileList);
  // After a shorter list replaces a longer one, old entries remain past the sentinel: going from
  // three files to one ends the list at slot 1 and leaves slot 2 stale.
  mRefreshFileList[lists.refreshFiles.size()] = EFI_GUID{};
  std::copy(lists.fileByFileFvs.begin(), lists.fileByFileFvs.end(), mFileByFileFvList);
  mFileByFileFvList[lists.fileByFileFvs.size()] = FILE_BY_FILE_FV_LIST_END;
  std::copy(lists.reuseHooks.begin(), lists.reuseHooks.end(), mReuseHookList);
  mReuseHookList[lists.reuseHooks.size()] = NULL;
  std::copy(lists.optionHooks.begin(), lists.optionHooks.end(), mCopyOptionHookList);
  mCopyOptionHookList[lists.optionHooks.size()] = NULL;
  return true;
}

// Empties the option hooks too, since builtIn() supplies none.
void reset() { (void)set(builtIn()); }

} // namespace hosttables
