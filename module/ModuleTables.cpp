/*
 * Expands the header's list macros into constant arrays, appending each terminator.
 */
#include "module/ModuleTables.h"

const EFI_GUID mRefreshFileList[] = {
    MODULE_REFRESH_FILES,
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
};

const UINT32 mFileByFileFvList[] = {MODULE_FILE_BY_FILE_FVS, FILE_BY_FILE_FV_LIST_END};

const REUSE_POLICY_HOOK mReuseHookList[] = {MODULE_REUSE_HOOKS, NULL};

// Only the terminator: this build adds no option hooks.
const COPY_OPTION_HOOK mCopyOptionHookList[] = {NULL};
