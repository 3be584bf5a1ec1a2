// SHA-256 as FIPS 180-4 sections 4.1.2, 4.2.2, 5.1.1, 5.3.3 and 6.2 define it.
#include "module/digest/Sha256.h"

namespace {

// First 32 bits of the fractional parts of the cube roots of the first 64
// primes (section 4.2.2).
constexpr UINT32 kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// First 32 bits of the fractional parts of the square roots of the first 8
// primes (section 5.3.3).
constexpr UINT32 kInitialHash[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Count must stay within 1 to 31: a count of 0 would shift left by 32, which is undefined for a
// 32-bit value.
inline UINT32 RotateRight(UINT32 Value, UINT32 Count) {
  return (Value >> Count) | (Value << (32 - Count));
}

// Going byte by byte works at any alignment and on any host byte order: 61 62 63 80 loads as
// 0x61626380. The casts come before the shifts so that a first byte of 0x80 or more does not reach
// the sign bit of an int.
inline UINT32 LoadBigEndian(CONST UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) |
         (UINT32)Bytes[3];
}

inline VOID StoreBigEndian(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

// One block (section 6.2.2). The schedule keeps only the last 16 words: word
// t replaces word t - 16 in place.
VOID CompressBlock(UINT32 *State, CONST UINT8 *Block) {
  UINT32 W[16];
  for (UINT32 T = 0; T < 16; T++) {
    W[T] = LoadBigEndian(Block + 4 * T);
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  UINT32 E = State[4], F = State[5], G = State[6], H = State[7];
  for (UINT32 T = 0; T < 64; T++) {
    UINT32 Word;
    if (T < 16) {
      Word = W[T];
    } else {
      // Masking with 15 maps word t to its slot in the ring. For T = 16 the inputs are slots 1,
      // 14, 0 and 9, and the result goes to slot 0.
      UINT32 W15 = W[(T - 15) & 15];
      UINT32 W2 = W[(T - 2) & 15];
      UINT32 Sigma0 = RotateRight(W15, 7) ^ RotateRight(W15, 18) ^ (W15 >> 3);
      UINT32 Sigma1 = RotateRight(W2, 17) ^ RotateRight(W2, 19) ^ (W2 >> 10);
      // Slot T & 15 still holds word t - 16 here, so it must be read before the store below
      // replaces it.
      Word = W[T & 15] + Sigma0 + W[(T - 7) & 15] + Sigma1;
      W[T & 15] = Word;
    }
    UINT32 Sum1 = RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25);
    UINT32 Choose = (E & F) ^ (~E & G);
    UINT32 T1 = H + Sum1 + Choose + kRoundConstants[T] + Word;
    UINT32 Sum0 = RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22);
    UINT32 Majority = (A & B) ^ (A & C) ^ (B & C);
    UINT32 T2 = Sum0 + Majority;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and E needs D before D becomes C.
    H = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // The block's result is added to the incoming state, modulo 2^32, so blocks must be compressed
  // in message order.
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

} // namespace

VOID StartSha256(SHA256_CONTEXT *Context) {
  for (UINT32 I = 0; I < 8; I++) {
    Context->State[I] = kInitialHash[I];
  }
  Context->LengthLow = 0;
  Context->LengthHigh = 0;
  Context->Filled = 0;
}

VOID AddSha256(SHA256_CONTEXT *Context, CONST VOID *Data, UINTN Length) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  UINT32 Low = Context->LengthLow + Length;
  // A wrapped sum is smaller than the old value: 0xFFFFFFF0 + 0x20 gives 0x10, so one is carried.
  // This holds for a Length below 2^32.
  Context->LengthHigh += (Low < Context->LengthLow) ? 1u : 0u;
  Context->LengthLow = Low;

  // Bytes left from an earlier call come first in the message. With 60 waiting and 10 new, 4
  // complete the block and 6 are left for the loops below.
  if (Context->Filled != 0) {
    while (Length != 0 && Context->Filled < SHA256_BLOCK_SIZE) {
      Context->Block[Context->Filled++] = *Bytes++;
      Length--;
    }
    if (Context->Filled < SHA256_BLOCK_SIZE) {
      return;
    }
    CompressBlock(Context->State, Context->Block);
    Context->Filled = 0;
  }
  // Whole blocks straight from the data, without a copy.
  while (Length >= SHA256_BLOCK_SIZE) {
    CompressBlock(Context->State, Bytes);
    Bytes += SHA256_BLOCK_SIZE;
    Length -= SHA256_BLOCK_SIZE;
  }
  // Block is empty here and fewer than 64 bytes remain, so the tail fits and Filled stays below
  // the block size.
  while (Length != 0) {
    Context->Block[Context->Filled++] = *Bytes++;
    Length--;
  }
}

VOID FinishSha256(SHA256_CONTEXT *Context, SHA256_DIGEST *Digest) {
  // The message length in bits, big-endian in the last 8 bytes (section 5.1.1).
  UINT32 BitsHigh = (Context->LengthHigh << 3) | (Context->LengthLow >> 29);
  // The three bits shifted out here are the ones BitsHigh takes in: 0x20000000 bytes give BitsHigh
  // 1 and BitsLow 0.
  UINT32 BitsLow = Context->LengthLow << 3;

  UINT32 Filled = Context->Filled;
  // Filled is at most 63 on entry, so there is room for the marker byte.
  Context->Block[Filled++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail plus marker fills 56 and fits in one block;
  // a 56-byte tail fills 57, so this block is zero-filled and compressed, and the length goes into
  // another.
  if (Filled > SHA256_BLOCK_SIZE - 8) {
    while (Filled < SHA256_BLOCK_SIZE) {
      Context->Block[Filled++] = 0;
    }
    CompressBlock(Context->State, Context->Block);
    Filled = 0;
  }
  while (Filled < SHA256_BLOCK_SIZE - 8) {
    Context->Block[Filled++] = 0;
  }
  StoreBigEndian(Context->Block + 56, BitsHigh);
  StoreBigEndian(Context->Block + 60, BitsLow);
  CompressBlock(Context->State, Context->Block);

  for (UINT32 I = 0; I < 8; I++) {
    StoreBigEndian(Digest->Bytes + 4 * I, Context->State[I]);
  }
  // This resets State, so it must come after the digest has been stored.
  StartSha256(Context);
}

VOID ComputeSha256(CONST VOID *Data, UINTN Length, SHA256_DIGEST *Digest) {
  SHA256_CONTEXT Context;
  StartSha256(&Context);
  AddSha256(&Context, Data, Length);
  FinishSha256(&Context, Digest);
}

BOOLEAN Sha256Equal(CONST SHA256_DIGEST *A, CONST SHA256_DIGEST *B) {
  UINT8 Difference = 0;
  for (UINT32 I = 0; I < SHA256_DIGEST_SIZE; I++) {
    // A differing bit, once set, is never cleared by later bytes, so the result is zero only for
    // equal digests.
    Difference = (UINT8)(Difference | (A->Bytes[I] ^ B->Bytes[I]));
  }
  return (BOOLEAN)(Difference == 0);
}
