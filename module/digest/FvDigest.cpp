// The digest of an FV's RAM copy, and the check of its free space.
#include "module/digest/FvDigest.h"

BOOLEAN DigestFvBytes(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize, SHA256_DIGEST *Digest) {
  if (UsedSize > FvSize) {
    return FALSE;
  }
  ComputeSha256(Copy, UsedSize, Digest);
  return TRUE;
}

BOOLEAN IsErased(CONST UINT8 *Bytes, UINT32 Length) {
  // A word at a time, then the last bytes; a 4-byte __builtin_memcpy is a
  // plain load (unaligned on x86), never a call.
  UINT32 At = 0;
  for (; Length - At >= 4; At += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Bytes + At, sizeof Word);
    if (Word != 0xFFFFFFFFu) {
      return FALSE;
    }
  }
  for (; At < Length; At++) {
    if (Bytes[At] != 0xFF) {
      return FALSE;
    }
  }
  return TRUE;
}
