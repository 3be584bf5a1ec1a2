// What the digest of an FV's RAM copy covers: the used part, [0, UsedSize),
// which holds every file and file header. The rest of the copy must be erased
// (0xFF, as the copy passes leave it); the saved-page check confirms that once
// (IsErased) before any digest is compared, so every byte is still checked.
#pragma once
#include "module/digest/Sha256.h"

// The digest of a copy's used part. FALSE when the copy can match no digest:
// UsedSize above FvSize.
[[nodiscard]] BOOLEAN DigestFvBytes(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize,
                                    SHA256_DIGEST *Digest);

// TRUE when all Length bytes at Bytes are 0xFF.
[[nodiscard]] BOOLEAN IsErased(CONST UINT8 *Bytes, UINT32 Length);
