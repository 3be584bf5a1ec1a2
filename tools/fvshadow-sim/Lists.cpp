/*
 * Builds the module's four lists from plan's options or a scenario's "lists" object and installs
 * them in the host build's table for a run. Both entry points start from the built-in lists,
 * replace the ones that are given, and pass the result to finish, which rejects terminator values
 * and oversized lists. Addresses inside hosttables::Lists are simulated ones, while the shown form
 * converts them back to real ones. A ScopedLists must then stay alive for as long as the module is
 * to see the lists.
 */
#include "Lists.h"

#include "ScenarioValues.h"

#include "module/ModuleTables.h"
#include "module/policy/Policy.h"

#include <algorithm>
#include <stdexcept>

namespace fvsim {

using nlohmann::json;

namespace {

// Writes both fields, whereas RequireFresh leaves Setup247 alone. When both run on the same
// options, the later one decides Setup246: RequireFresh then AllowReuse ends with 0, the reverse
// with 1.
VOID EFIAPI AllowReuse(CONST EFI_PEI_SERVICES **, COPY_OPTIONS *Options, VOID *, UINT32) {
  Options->Setup247 = 1;
  Options->Setup246 = 0;
}

VOID EFIAPI RequireFresh(CONST EFI_PEI_SERVICES **, COPY_OPTIONS *Options, VOID *, UINT32) {
  Options->Setup246 = 1;
}

// The table serves both directions: hooks turns names into functions and nameOf turns functions
// back into names. An entry added here is therefore accepted, displayed and listed in error
// messages at once.
const std::vector<std::pair<std::string, REUSE_POLICY_HOOK>> &reuseHookTable() {
  static const std::vector<std::pair<std::string, REUSE_POLICY_HOOK>> table = {
      {"IsFreshCopyNeededByOptions", IsFreshCopyNeededByOptions},
      {"IsFreshCopyNeededBySetup", IsFreshCopyNeededBySetup}};
  return table;
}
const std::vector<std::pair<std::string, COPY_OPTION_HOOK>> &optionHookTable() {
  static const std::vector<std::pair<std::string, COPY_OPTION_HOOK>> table = {
      {"AllowReuse", AllowReuse}, {"RequireFresh", RequireFresh}};
  return table;
}

// Compares function pointers. A hook that is not in the table shows as "?" instead of failing, so
// displaying a list cannot stop a run.
template <typename T>
std::string nameOf(const std::vector<std::pair<std::string, T>> &table, T hook) {
  for (const auto &[name, h] : table) {
    if (h == hook) {
      return name;
    }
  }
  return "?";
}

// Keeps the order and any repeats of `names`, so "A,A" yields the hook twice. No names yield an
// empty list, which is how "none" switches the hooks off.
template <typename T>
std::vector<T> hooks(const std::vector<std::string> &names,
                     const std::vector<std::pair<std::string, T>> &table, const std::string &what) {
  std::vector<T> out;
  for (const std::string &name : names) {
    auto it =
        std::find_if(table.begin(), table.end(), [&](const auto &e) { return e.first == name; });
    if (it == table.end()) {
      std::string known;
      for (const auto &e : table) {
        if (!known.empty()) {
          known += ", ";
        }
        known += e.first;
      }
      throw values::Error(what + ": unknown hook '" + name + "'; use " + known);
    }
    out.push_back(it->second);
  }
  return out;
}

// Only the whole text "none" means an empty list; in "A,none" it is an ordinary name, which hooks
// then rejects. Empty pieces are dropped, so "A,,B" gives A and B, but blanks are kept and "A, B"
// looks for " B".
std::vector<std::string> splitNames(const std::string &text) {
  std::vector<std::string> names;
  if (text == "none") {
    return names;
  }
  size_t start = 0;
  // The bound includes text.size() because a trailing comma leaves start there: for "A," start
  // becomes 2, substr returns an empty piece, and the loop ends at the missing comma.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string name =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) {
      names.push_back(name);
    }
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return names;
}

// The display form of lists the simulator runs.
json shownLists(const hosttables::Lists &lists, const LoadedPlatform &platform) {
  json refresh = json::array(), fvs = json::array(), reuse = json::array(), options = json::array();
  for (const EFI_GUID &g : lists.refreshFiles) {
    refresh.push_back(fvimage::formatGuid(g));
  }
  for (uint32_t a : lists.fileByFileFvs) {
    fvs.push_back(address(platform.real(a)));
  }
  for (REUSE_POLICY_HOOK h : lists.reuseHooks) {
    reuse.push_back(nameOf(reuseHookTable(), h));
  }
  for (COPY_OPTION_HOOK h : lists.optionHooks) {
    options.push_back(nameOf(optionHookTable(), h));
  }
  return {{"refreshFiles", refresh},
          {"fileByFileFvs", fvs},
          {"reuseHooks", reuse},
          {"optionHooks", options}};
}

// Last step for both entry points. It throws values::Error before anything reaches the table,
// since a terminator inside a list would cut off the entries after it.
ModuleLists finish(hosttables::Lists lists, const LoadedPlatform &platform, bool builtIn) {
  for (const EFI_GUID &g : lists.refreshFiles) {
    if (g.Data1 == 0) {
      throw values::Error("refresh file " + fvimage::formatGuid(g) +
                          ": a GUID whose first 32 bits are 0 ends the list and cannot be on it");
    }
  }
  // These addresses are already simulated. A real 0xFFFFFFFF may have been moved by the conversion
  // and would pass here, which is why the callers test the real value first.
  for (uint32_t a : lists.fileByFileFvs) {
    if (a == FILE_BY_FILE_FV_LIST_END) {
      throw values::Error("file-by-file FV 0xFFFFFFFF ends the list and cannot be on it");
    }
  }
  if (lists.refreshFiles.size() > hosttables::kMaxRefreshFiles ||
      lists.fileByFileFvs.size() > hosttables::kMaxFileByFileFvs ||
      lists.reuseHooks.size() > hosttables::kMaxHooks ||
      lists.optionHooks.size() > hosttables::kMaxHooks) {
    throw values::Error("a list is longer than the host build's table holds");
  }
  ModuleLists out;
  // The display form has to be made before the lists are moved from on the next line.
  out.shown = shownLists(lists, platform);
  out.lists = std::move(lists);
  out.builtIn = builtIn;
  return out;
}

// The firmware's lists, its file-by-file FVs where this platform runs them.
hosttables::Lists builtInLists(const LoadedPlatform &platform) {
  hosttables::Lists lists = hosttables::builtIn();
  lists.fileByFileFvs = {static_cast<uint32_t>(platform.simulated(builtInFileByFileFv()))};
  return lists;
}

} // namespace

// Only an address inside the simulated window, whose upper end is exclusive, is raised; one
// already real passes unchanged. The at(0) throws std::out_of_range if the host configuration
// names no FV.
uint32_t builtInFileByFileFv() {
  // The host configuration may keep the address in the simulator's flash
  // window; the firmware's is 0x10000000 higher.
  const uint32_t configured = hosttables::builtIn().fileByFileFvs.at(0);
  return configured >= kSimulatedTop - kSimulationOffset && configured < kSimulatedTop
             ? configured + kSimulationOffset
             : configured;
}

std::vector<std::string> reuseHookNames() {
  std::vector<std::string> names;
  for (const auto &e : reuseHookTable()) {
    names.push_back(e.first);
  }
  return names;
}

std::vector<std::string> optionHookNames() {
  std::vector<std::string> names;
  for (const auto &e : optionHookTable()) {
    names.push_back(e.first);
  }
  return names;
}

// Each option given replaces its whole list and clears builtIn, even if the values equal the
// firmware's. An empty vector counts as not given, so these options cannot empty the GUID or FV
// list; the hook lists can be emptied with "none".
ModuleLists listsFromOptions(const ListsOption &option, const LoadedPlatform &platform) {
  hosttables::Lists lists = builtInLists(platform);
  bool builtIn = true;
  if (!option.refreshFiles.empty()) {
    lists.refreshFiles.clear();
    for (const std::string &g : option.refreshFiles) {
      lists.refreshFiles.push_back(values::guid(json(g), "--refresh-file"));
    }
    builtIn = false;
  }
  if (!option.fileByFileFvs.empty()) {
    lists.fileByFileFvs.clear();
    for (const std::string &a : option.fileByFileFvs) {
      const uint32_t real = parseNumber32(a, "--file-by-file");
      if (real == FILE_BY_FILE_FV_LIST_END) {
        throw values::Error("--file-by-file: 0xFFFFFFFF ends the list and cannot be on it");
      }
      lists.fileByFileFvs.push_back(static_cast<uint32_t>(platform.simulated(real)));
    }
    builtIn = false;
  }
  if (!option.reuseHooks.empty()) {
    lists.reuseHooks = hooks(splitNames(option.reuseHooks), reuseHookTable(), "--reuse-hooks");
    builtIn = false;
  }
  if (!option.optionHooks.empty()) {
    lists.optionHooks = hooks(splitNames(option.optionHooks), optionHookTable(), "--option-hooks");
    builtIn = false;
  }
  return finish(std::move(lists), platform, builtIn);
}

// Anything but an object, null included, keeps the built-in lists. Unlike the options, a key with
// an empty array does empty its list, because presence is what counts.
ModuleLists listsFromScenario(const json &given, const LoadedPlatform &platform) {
  hosttables::Lists lists = builtInLists(platform);
  if (!given.is_object()) {
    return finish(std::move(lists), platform, true);
  }
  if (given.contains("refreshFiles")) {
    lists.refreshFiles.clear();
    for (size_t i = 0; i < given["refreshFiles"].size(); i++) {
      lists.refreshFiles.push_back(values::guid(given["refreshFiles"][i], "lists.refreshFiles"));
    }
  }
  if (given.contains("fileByFileFvs")) {
    lists.fileByFileFvs.clear();
    for (const json &a : given["fileByFileFvs"]) {
      const uint64_t real = values::number(a, "lists.fileByFileFvs", 0xFFFFFFFFu);
      if (real == FILE_BY_FILE_FV_LIST_END) {
        throw values::Error("lists.fileByFileFvs: 0xFFFFFFFF ends the list and cannot be on it");
      }
      lists.fileByFileFvs.push_back(static_cast<uint32_t>(platform.simulated(real)));
    }
  }
  auto names = [&](const char *key) {
    std::vector<std::string> out;
    for (const json &n : given[key]) {
      out.push_back(n.get<std::string>());
    }
    return out;
  };
  if (given.contains("reuseHooks")) {
    lists.reuseHooks = hooks(names("reuseHooks"), reuseHookTable(), "lists.reuseHooks");
  }
  if (given.contains("optionHooks")) {
    lists.optionHooks = hooks(names("optionHooks"), optionHookTable(), "lists.optionHooks");
  }
  // An object without keys changed nothing and still counts as built in; a single key is enough to
  // make it a custom set.
  return finish(std::move(lists), platform, given.empty());
}

// If set refuses, the constructor throws and the destructor does not run, so reset is not called
// for that attempt.
ScopedLists::ScopedLists(const ModuleLists &lists) {
  if (!hosttables::set(lists.lists)) {
    throw std::runtime_error("the host build's table refuses these lists");
  }
}

// No earlier lists are saved here, so this object cannot bring back those of an enclosing
// ScopedLists.
ScopedLists::~ScopedLists() { hosttables::reset(); }

} // namespace fvsim
