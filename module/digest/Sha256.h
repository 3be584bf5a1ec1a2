// SHA-256 (FIPS 180-4), freestanding: no tables outside read-only data, no
// heap; one block takes 292 bytes of stack (the message schedule and a
// window over the working variables).
//
// The module digests its RAM copies with it: a copy must hash to the digest
// taken when it was made before a later boot runs from it.
#pragma once
#include "pi/PiTypes.h"

#define SHA256_DIGEST_SIZE 32u
#define SHA256_BLOCK_SIZE 64u

typedef struct {
  UINT8 Bytes[SHA256_DIGEST_SIZE];
} SHA256_DIGEST;
static_assert(sizeof(SHA256_DIGEST) == 32);

// A digest in progress. Length counts the bytes added so far in two 32-bit
// halves, so no 64-bit arithmetic helper is needed on IA32; the first
// LengthLow % SHA256_BLOCK_SIZE bytes of Block wait for the rest of theirs.
typedef struct {
  UINT32 State[8];
  UINT32 LengthLow;
  UINT32 LengthHigh;
  UINT8 Block[SHA256_BLOCK_SIZE];
} SHA256_CONTEXT;
static_assert(sizeof(SHA256_CONTEXT) == 104);
static_assert(PI_OFFSET_OF(SHA256_CONTEXT, LengthLow) == 32);
static_assert(PI_OFFSET_OF(SHA256_CONTEXT, Block) == 40);

VOID StartSha256(SHA256_CONTEXT *Context);
// Adds Length bytes at Data; any split of a message gives the same digest.
VOID AddSha256(SHA256_CONTEXT *Context, CONST VOID *Data, UINTN Length);
// Pads, stores the digest and leaves Context to be started again.
VOID FinishSha256(SHA256_CONTEXT *Context, SHA256_DIGEST *Digest);

// The digest of Length bytes at Data.
VOID ComputeSha256(CONST VOID *Data, UINTN Length, SHA256_DIGEST *Digest);

// Comparison of every byte, whatever the first difference.
[[nodiscard]] BOOLEAN Sha256Equal(CONST SHA256_DIGEST *A, CONST SHA256_DIGEST *B);
