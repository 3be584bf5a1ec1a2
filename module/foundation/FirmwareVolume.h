// Reading an FV header found in flash, which is outside input.
#pragma once
#include "pi/PiFirmwareVolume.h"

// ExtHeaderSize of the extension header at Offset from the FV header. The
// offset comes from flash and need not be aligned, so the field is read
// byte by byte.
inline UINT32 FvExtHeaderSize(CONST EFI_FIRMWARE_VOLUME_HEADER *Fv, UINT32 Offset) {
  CONST UINT8 *Field =
      (CONST UINT8 *)Fv + Offset + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize);
  return (UINT32)Field[0] | ((UINT32)Field[1] << 8) | ((UINT32)Field[2] << 16) |
         ((UINT32)Field[3] << 24);
}

// Bytes from the FV header to the end of its header, the extension header
// included when there is one. Assumes a header accepted by IsFvHeaderWellFormed.
inline UINT32 FvHeaderSpan(CONST EFI_FIRMWARE_VOLUME_HEADER *Fv) {
  if (Fv->ExtHeaderOffset == 0) {
    return Fv->HeaderLength;
  }
  return (UINT32)Fv->ExtHeaderOffset + FvExtHeaderSize(Fv, Fv->ExtHeaderOffset);
}

// TRUE when an FV header at Fv can be used for an area of AreaSize readable
// bytes: not at address 0, 8-byte aligned as every FV is, signature "_FVH", a HeaderLength of
// at least the fixed header, the header and any extension header inside the
// area, and FvLength not above it.
inline BOOLEAN IsFvHeaderWellFormed(CONST EFI_FIRMWARE_VOLUME_HEADER *Fv, UINT32 AreaSize) {
  if (Fv == NULL || ((UINTN)Fv & 7) != 0 || AreaSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      Fv->Signature != EFI_FVH_SIGNATURE || Fv->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
      Fv->HeaderLength > AreaSize || Fv->FvLength > AreaSize) {
    return FALSE;
  }
  if (Fv->ExtHeaderOffset != 0) {
    UINT32 Offset = Fv->ExtHeaderOffset;
    if (Offset > AreaSize || AreaSize - Offset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      return FALSE;
    }
    UINT32 ExtSize = FvExtHeaderSize(Fv, Offset);
    if (ExtSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || ExtSize > AreaSize - Offset) {
      return FALSE;
    }
  }
  return TRUE;
}
