// The digest of an FV's RAM copy, over all of it or over its used part.
#include "module/digest/FvDigest.h"

VOID DigestWholeCopy(CONST UINT8 *Copy, UINT32 FvSize, SHA256_DIGEST *Digest) {
  ComputeSha256(Copy, FvSize, Digest);
}

BOOLEAN DigestUsedPart(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize, SHA256_DIGEST *Digest) {
  if (UsedSize > FvSize) {
    return FALSE;
  }
  // The free space is compared a word at a time from the first aligned
  // address; a 4-byte __builtin_memcpy is a plain load, never a call.
  UINT32 At = UsedSize;
  while (At < FvSize && ((UINTN)(Copy + At) & 3) != 0) {
    if (Copy[At++] != 0xFF) {
      return FALSE;
    }
  }
  for (; FvSize - At >= 4; At += 4) {
    UINT32 Word;
    __builtin_memcpy(&Word, Copy + At, sizeof Word);
    if (Word != 0xFFFFFFFFu) {
      return FALSE;
    }
  }
  for (; At < FvSize; At++) {
    if (Copy[At] != 0xFF) {
      return FALSE;
    }
  }
  ComputeSha256(Copy, UsedSize, Digest);
  return TRUE;
}

BOOLEAN DigestFvBytes(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize, SHA256_DIGEST *Digest) {
#if FVSHADOW_DIGEST_USED_ONLY
  return DigestUsedPart(Copy, FvSize, UsedSize, Digest);
#else
  if (UsedSize > FvSize) {
    return FALSE;
  }
  DigestWholeCopy(Copy, FvSize, Digest);
  return TRUE;
#endif
}
