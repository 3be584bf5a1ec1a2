// What the digest of an FV's RAM copy covers.
//
// By default every one of its FvSize bytes. A build with
// FVSHADOW_DIGEST_USED_ONLY hashes only the used part, [0, UsedSize), which
// holds every file and file header; the rest of the copy must then be erased
// (0xFF, as the copy passes leave it), which is checked at memory speed
// instead of being hashed. Either way a change of any byte fails the check.
#pragma once
#include "module/digest/Sha256.h"

// The digest of a copy as this build takes it. FALSE when the copy can match
// no digest: UsedSize above FvSize, or, in the used-only build, a byte past
// UsedSize that is not 0xFF.
[[nodiscard]] BOOLEAN DigestFvBytes(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize,
                                    SHA256_DIGEST *Digest);

// The two ways, whichever the build uses.
VOID DigestWholeCopy(CONST UINT8 *Copy, UINT32 FvSize, SHA256_DIGEST *Digest);
[[nodiscard]] BOOLEAN DigestUsedPart(CONST UINT8 *Copy, UINT32 FvSize, UINT32 UsedSize,
                                     SHA256_DIGEST *Digest);
