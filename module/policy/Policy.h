// Reuse-policy hooks and the copy options they read.
#pragma once
#include "pi/PiPei.h"

// The dynamic PCD tokens the module reads (Get32), both set by the platform.
// The address of the platform option-hook list, or 0.
#define PCD_TOKEN_COPY_OPTION_HOOK_LIST 5u
// PCD token: non-zero when the platform stores and locks "HobRomImageDigest"
// on every boot that makes or refreshes copies. A missing variable then
// means the copies cannot be trusted.
#define PCD_TOKEN_DIGEST_VARIABLE_LOCKED 6u

#pragma pack(push, 1)
// Shared with platform option hooks: offsets and widths are binding.
typedef struct {
  UINT32 Size; // sizeof(COPY_OPTIONS), set on every fill
  UINT8 Setup243;
  UINT8 Setup244;
  UINT8 Setup245;
  UINT8 Setup247; // 247 before 246: the reverse of the Setup variable's order
  UINT8 Setup246;
  UINT8 Setup248;
  UINT8 Reserved0A[8];
} COPY_OPTIONS;
#pragma pack(pop)
static_assert(sizeof(COPY_OPTIONS) == 0x12);
static_assert(PI_OFFSET_OF(COPY_OPTIONS, Setup243) == 0x04);
static_assert(PI_OFFSET_OF(COPY_OPTIONS, Setup247) == 0x07);
static_assert(PI_OFFSET_OF(COPY_OPTIONS, Setup246) == 0x08);
static_assert(PI_OFFSET_OF(COPY_OPTIONS, Setup248) == 0x09);

// TRUE: this boot must copy afresh; FALSE: earlier copies may be reused.
typedef BOOLEAN(EFIAPI *REUSE_POLICY_HOOK)(CONST EFI_PEI_SERVICES **PeiServices);
typedef VOID(EFIAPI *COPY_OPTION_HOOK)(CONST EFI_PEI_SERVICES **PeiServices, COPY_OPTIONS *Options,
                                       VOID *SetupData, UINT32 Reserved);

BOOLEAN EFIAPI IsFreshCopyNeededByOptions(CONST EFI_PEI_SERVICES **PeiServices);
BOOLEAN EFIAPI IsFreshCopyNeededBySetup(CONST EFI_PEI_SERVICES **PeiServices);
VOID GetCopyOptions(CONST EFI_PEI_SERVICES **PeiServices, COPY_OPTIONS *Options);
VOID RunCopyOptionHooks(CONST EFI_PEI_SERVICES **PeiServices, COPY_OPTIONS *Options,
                        VOID *SetupData);
PCD_PPI *GetPcdPpiPointer(VOID);
