// Reuse-policy hooks, the copy options and the option-hook runner.
//
// Every CMOS and POST-code access goes through the platform seam in a fixed
// port sequence; no status leaves this file: the hooks answer TRUE (copy
// afresh) or FALSE (reuse allowed) and nothing else.
#include "module/policy/Policy.h"

#include "module/Guids.h"
#include "module/ModuleTables.h"
#include "module/foundation/PeiFoundation.h"
#include "module/platform/Platform.h"

namespace {

// Extended CMOS bank: index and data ports.
constexpr UINT16 CMOS_INDEX_PORT = 0x72;
constexpr UINT16 CMOS_DATA_PORT = 0x73;
// Read between index and data of the reuse-flag byte, value discarded.
constexpr UINT16 SETTLE_PORT = 0x61;
constexpr UINT16 POST_CODE_PORT = 0x80;

// Bit 0 set: reuse is possible. Owned and written by other components.
constexpr UINT8 CMOS_REUSE_FLAGS = 0x84;
constexpr UINT8 CMOS_REUSE_POSSIBLE = 0x01;
// Bits 0 and 1 carry Setup byte 258 from one boot to the next.
constexpr UINT8 CMOS_SETUP_MIRROR = 0xF0;

// The Setup variable is read with DataSize 402 into a 404-byte buffer.
constexpr UINT32 SETUP_READ_SIZE = 0x192;
constexpr UINT32 SETUP_BUFFER_SIZE = 0x194;
// Reuse needs Setup byte 246 at 0 and byte 247 at 1, in the copy options
// after the option hooks and in the variable itself.
constexpr UINT32 SETUP_REUSE_BLOCKED = 246;
constexpr UINT32 SETUP_REUSE_ALLOWED = 247;
// Carried from one boot to the next in CMOS_SETUP_MIRROR.
constexpr UINT32 SETUP_MIRRORED_BYTE = 258;
static_assert(SETUP_MIRRORED_BYTE < SETUP_BUFFER_SIZE);
// The Setup bytes COPY_OPTIONS carries, in its order from Setup243 on.
constexpr UINT16 kCopyOptionSetupBytes[] = {243, 244, 245, SETUP_REUSE_ALLOWED, SETUP_REUSE_BLOCKED,
                                            248};
static_assert(PI_OFFSET_OF(COPY_OPTIONS, Setup243) + sizeof(kCopyOptionSetupBytes) / 2 ==
              PI_OFFSET_OF(COPY_OPTIONS, Reserved0A));
// The platform list is read up to its first NULL or this many entries.
constexpr UINT32 PLATFORM_OPTION_HOOK_MAX = 16;
// The last argument every option hook receives from this module.
constexpr UINT32 OPTION_HOOK_ARGUMENT = 1;

constexpr CHAR16 SETUP_VARIABLE_NAME[] = u"Setup";

// Reads one extended-CMOS byte: index write, then data read. With Settle the
// settle port is read (and ignored) in between, as the reuse-flag read needs.
UINT8 ReadExtendedCmos(UINT8 Index, BOOLEAN Settle) {
  IoWrite8(CMOS_INDEX_PORT, Index);
  if (Settle) {
    (VOID) IoRead8(SETTLE_PORT);
  }
  return IoRead8(CMOS_DATA_PORT);
}

VOID WriteExtendedCmos(UINT8 Index, UINT8 Value) {
  IoWrite8(CMOS_INDEX_PORT, Index);
  IoWrite8(CMOS_DATA_PORT, Value);
}

// Port sequence 0x72 <- 0x84, read 0x61, read 0x73; shared by both hooks.
UINT8 ReadReuseFlags(VOID) { return ReadExtendedCmos(CMOS_REUSE_FLAGS, TRUE); }

// Reads the Setup variable into Buffer (SETUP_BUFFER_SIZE bytes). The buffer
// is zeroed first, so bytes a short variable does not reach count as 0; after
// a failed read it is zeroed again, so nothing a failing reader may have left
// there is taken as data. Returns TRUE when the read succeeded.
[[nodiscard]] BOOLEAN ReadSetupVariable(CONST EFI_PEI_SERVICES **PeiServices, UINT8 *Buffer) {
  (*PeiServices)->SetMem(Buffer, SETUP_BUFFER_SIZE, 0);
  // The returned size is not examined: the buffer is larger than DataSize,
  // and every byte the variable did not fill stays 0.
  UINTN DataSize = SETUP_READ_SIZE;
  EFI_STATUS Status =
      ReadPeiVariable(PeiServices, SETUP_VARIABLE_NAME, &gSetupVariableGuid, &DataSize, Buffer);
  if (EFI_ERROR(Status)) {
    (*PeiServices)->SetMem(Buffer, SETUP_BUFFER_SIZE, 0);
    return FALSE;
  }
  return TRUE;
}

} // namespace

PCD_PPI *GetPcdPpiPointer(VOID) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesTablePointer();
  if (PeiServices == NULL || *PeiServices == NULL) {
    return NULL;
  }
  VOID *Interface = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &gPcdPpiGuid, 0, NULL, &Interface);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  return (PCD_PPI *)Interface;
}

VOID RunCopyOptionHooks(CONST EFI_PEI_SERVICES **PeiServices, COPY_OPTIONS *Options,
                        VOID *SetupData) {
  for (UINT32 Index = 0; mCopyOptionHookList[Index] != NULL; Index++) {
    mCopyOptionHookList[Index](PeiServices, Options, SetupData, OPTION_HOOK_ARGUMENT);
  }

  // No PCD PPI (or one without Get32) means no platform list.
  PCD_PPI *Pcd = GetPcdPpiPointer();
  UINT32 ListAddress = 0;
  if (Pcd != NULL && Pcd->Get32 != NULL) {
    ListAddress = Pcd->Get32(PCD_TOKEN_COPY_OPTION_HOOK_LIST);
  }
  if (ListAddress == 0) {
    return;
  }
  // 32-bit entries; a 17th is never read.
  CONST UINT32 *List = (CONST UINT32 *)(UINTN)ListAddress;
  for (UINT32 Index = 0; Index < PLATFORM_OPTION_HOOK_MAX; Index++) {
    if (List[Index] == 0) {
      break;
    }
    COPY_OPTION_HOOK Hook = (COPY_OPTION_HOOK)(UINTN)List[Index];
    Hook(PeiServices, Options, SetupData, OPTION_HOOK_ARGUMENT);
  }
}

// Writes Size and the six Setup copies; the caller's bytes 0x0A to 0x11 are
// left as they are. After a failed read the buffer is all 0, so are the six
// copies, and the hooks receive a NULL Setup pointer.
VOID GetCopyOptions(CONST EFI_PEI_SERVICES **PeiServices, COPY_OPTIONS *Options) {
  UINT8 Setup[SETUP_BUFFER_SIZE];
  BOOLEAN Read = ReadSetupVariable(PeiServices, Setup);

  Options->Size = sizeof(COPY_OPTIONS);
  UINT8 *Carried = (UINT8 *)Options + PI_OFFSET_OF(COPY_OPTIONS, Setup243);
  for (UINT32 I = 0; I < sizeof(kCopyOptionSetupBytes) / sizeof(kCopyOptionSetupBytes[0]); I++) {
    Carried[I] = Setup[kCopyOptionSetupBytes[I]];
  }
  RunCopyOptionHooks(PeiServices, Options, Read ? Setup : NULL);
}

// Reuse needs the CMOS reuse flag and, after every option hook has run,
// Setup246 = 0 and Setup247 = 1 in the copy options.
BOOLEAN EFIAPI IsFreshCopyNeededByOptions(CONST EFI_PEI_SERVICES **PeiServices) {
  if ((ReadReuseFlags() & CMOS_REUSE_POSSIBLE) == 0) {
    return TRUE;
  }
  // The record starts zeroed, reserved bytes included, before the hooks see it.
  COPY_OPTIONS Options;
  (*PeiServices)->SetMem(&Options, sizeof(Options), 0);
  GetCopyOptions(PeiServices, &Options);
  if (Options.Setup246 == 0 && Options.Setup247 == 1) {
    return FALSE;
  }
  return TRUE;
}

// Compares Setup byte 258 with its mirror in CMOS 0xF0 bits 0 to 2, posts the
// difference on port 0x80 and rewrites bits 0 and 1 of the mirror, on every
// call whatever the answer. A failed Setup read counts as byte 258 = 1 and
// bytes 246 and 247 = 0.
BOOLEAN EFIAPI IsFreshCopyNeededBySetup(CONST EFI_PEI_SERVICES **PeiServices) {
  UINT8 Setup[SETUP_BUFFER_SIZE];
  if (!ReadSetupVariable(PeiServices, Setup)) {
    Setup[SETUP_MIRRORED_BYTE] = 1;
  }
  UINT8 Current = Setup[SETUP_MIRRORED_BYTE];

  UINT8 Old = ReadExtendedCmos(CMOS_SETUP_MIRROR, FALSE);
  UINT8 Difference = (UINT8)((Old & 0x07) ^ Current);
  IoWrite8(POST_CODE_PORT, Difference);
  WriteExtendedCmos(CMOS_SETUP_MIRROR, (UINT8)((Old & 0xFC) | Current));

  UINT8 Flags = ReadReuseFlags();
  if ((Flags & CMOS_REUSE_POSSIBLE) != 0 && Setup[SETUP_REUSE_BLOCKED] == 0 &&
      Setup[SETUP_REUSE_ALLOWED] == 1 && Difference == 0) {
    return FALSE;
  }
  return TRUE;
}
