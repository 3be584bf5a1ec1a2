// Reading an FV header found in flash, which is outside input.
#pragma once
#include "pi/PiFirmwareVolume.h"

// Bytes from the FV header to the end of its header, the extension header
// included when there is one. Assumes a header accepted by IsFvHeaderWellFormed.
inline UINT32 FvHeaderSpan(CONST EFI_FIRMWARE_VOLUME_HEADER *Fv) {
  if (Fv->ExtHeaderOffset == 0) {
    return Fv->HeaderLength;
  }
  CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *Ext =
      (CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *)((CONST UINT8 *)Fv + Fv->ExtHeaderOffset);
  return (UINT32)Fv->ExtHeaderOffset + Ext->ExtHeaderSize;
}

// TRUE when an FV header at Fv can be used for an area of AreaSize readable
// bytes: signature "_FVH", a HeaderLength of at least the fixed header, the
// header and any extension header inside the area, and FvLength not above it.
inline BOOLEAN IsFvHeaderWellFormed(CONST EFI_FIRMWARE_VOLUME_HEADER *Fv, UINT32 AreaSize) {
  if (AreaSize < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Fv->Signature != EFI_FVH_SIGNATURE ||
      Fv->HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Fv->HeaderLength > AreaSize ||
      Fv->FvLength > AreaSize) {
    return FALSE;
  }
  if (Fv->ExtHeaderOffset != 0) {
    UINT32 Offset = Fv->ExtHeaderOffset;
    if (Offset > AreaSize || AreaSize - Offset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      return FALSE;
    }
    CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *Ext =
        (CONST EFI_FIRMWARE_VOLUME_EXT_HEADER *)((CONST UINT8 *)Fv + Offset);
    if (Ext->ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
        Ext->ExtHeaderSize > AreaSize - Offset) {
      return FALSE;
    }
  }
  return TRUE;
}
