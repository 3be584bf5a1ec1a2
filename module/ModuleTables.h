// The module's build-time lists. Each ends with a sentinel rather than a count.
#pragma once
#include "module/policy/Policy.h"

// Declarations only: bugprone-dynamic-static-initializers takes them for
// definitions without a constant initializer. ModuleTables.cpp defines them
// as constant aggregates.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)

// Files refreshed from flash on reuse; ends with an entry whose Data1 is 0.
extern const EFI_GUID mRefreshFileList[];
// Flash addresses of FVs copied file by file; ends with 0xFFFFFFFF.
extern const UINT32 mFileByFileFvList[];
#define FILE_BY_FILE_FV_LIST_END 0xFFFFFFFFu
// Reuse-policy hooks in calling order; ends with NULL.
extern const REUSE_POLICY_HOOK mReuseHookList[];
// Option hooks of this build; ends with NULL.
extern const COPY_OPTION_HOOK mCopyOptionHookList[];

// NOLINTEND(bugprone-dynamic-static-initializers)
