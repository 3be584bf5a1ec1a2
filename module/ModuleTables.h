// The module's build-time lists. Each ends with a sentinel rather than a count.
//
// The firmware build defines them as constants (ModuleTables.cpp). The host
// build links platform/host/HostTables.cpp instead, which keeps the same
// lists in storage the simulator may set per run (HostTables.h), so that a
// platform's own lists can be tried; the module reads them the same way.
#pragma once
#include "module/policy/Policy.h"

#define FILE_BY_FILE_FV_LIST_END 0xFFFFFFFFu

// The lists of this build, for both definitions. A platform's firmware build
// sets its own in one header named by the cache variable FVSHADOW_LISTS_HEADER,
// which defines any of the three macros below; the others keep these values.
// FVSHADOW_FILE_BY_FILE_FV may hold several addresses, separated by commas.
#ifdef FVSHADOW_LISTS_HEADER
#include FVSHADOW_LISTS_HEADER
#endif
#ifndef MODULE_REFRESH_FILES
#define MODULE_REFRESH_FILES                                                                       \
  {0x0DCA793A, 0xEA96, 0x42D8, {0xBD, 0x7B, 0xDC, 0x7F, 0x68, 0x4E, 0x38, 0xC1}}, {                \
    0x3FD1D3A2, 0x99F7, 0x420B, { 0xBC, 0x69, 0x8B, 0xB1, 0xD4, 0x92, 0xA3, 0x32 }                 \
  }
#endif
#ifndef MODULE_FILE_BY_FILE_FVS
#define MODULE_FILE_BY_FILE_FVS FVSHADOW_FILE_BY_FILE_FV
#endif
#ifndef MODULE_REUSE_HOOKS
#define MODULE_REUSE_HOOKS IsFreshCopyNeededByOptions, IsFreshCopyNeededBySetup
#endif

#ifdef FVSHADOW_HOST_TABLES
#define MODULE_TABLE
#else
#define MODULE_TABLE const
#endif

// Declarations only: bugprone-dynamic-static-initializers takes them for
// definitions without a constant initializer. ModuleTables.cpp and
// HostTables.cpp define them as constant aggregates.
// NOLINTBEGIN(bugprone-dynamic-static-initializers)

// Files refreshed from flash on reuse; ends with an entry whose Data1 is 0.
extern MODULE_TABLE EFI_GUID mRefreshFileList[];
// Flash addresses of FVs copied file by file; ends with 0xFFFFFFFF.
extern MODULE_TABLE UINT32 mFileByFileFvList[];
// Reuse-policy hooks in calling order; ends with NULL.
extern MODULE_TABLE REUSE_POLICY_HOOK mReuseHookList[];
// Option hooks of this build; ends with NULL.
extern MODULE_TABLE COPY_OPTION_HOOK mCopyOptionHookList[];

// NOLINTEND(bugprone-dynamic-static-initializers)
