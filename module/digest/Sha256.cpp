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

// An unaligned load: __builtin_memcpy is a plain load, never a call.
inline UINT32 LoadBigEndian(CONST UINT8 *Bytes) {
  UINT32 Word;
  __builtin_memcpy(&Word, Bytes, sizeof Word);
  return __builtin_bswap32(Word);
}

inline VOID StoreBigEndian(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)(Value >> 24);
  Bytes[1] = (UINT8)(Value >> 16);
  Bytes[2] = (UINT8)(Value >> 8);
  Bytes[3] = (UINT8)Value;
}

// Section 4.1.2's functions of one word; each rotation count is the
// difference between two of the published ones.
inline UINT32 Sigma0Of(UINT32 W) { // ROTR7 ^ ROTR18 ^ SHR3
  return RotateRight(W ^ RotateRight(W, 11), 7) ^ (W >> 3);
}

inline UINT32 Sigma1Of(UINT32 W) { // ROTR17 ^ ROTR19 ^ SHR10
  return RotateRight(W ^ RotateRight(W, 2), 17) ^ (W >> 10);
}

// A compiler barrier, no instruction: a window word read again after it is
// read from memory once more, as an operand of the instruction that uses it,
// instead of being held in a register that eight cannot spare.
inline VOID ReadAgain() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// One round. V[7] down to V[0] are a to h, V[-1] is b ^ c, V[8] the
// schedule's word of the round, and A holds a. The new e is stored over d,
// a ^ b (the next round's b ^ c) over h once h is read, and the new a over
// the schedule word, which no later round reads. Each use of e, f and g
// reads the window; Majority is b ^ ((a ^ b) & (b ^ c)).
[[gnu::always_inline]] inline VOID Round(UINT32 *V, CONST UINT32 *K, UINT32 &A) {
  UINT32 Sum1 = RotateRight(V[3], 14); // ROTR6 ^ ROTR11 ^ ROTR25 of e
  ReadAgain();
  Sum1 = RotateRight(Sum1 ^ V[3], 5);
  ReadAgain();
  Sum1 = RotateRight(Sum1 ^ V[3], 6);
  UINT32 Choose = V[2] ^ V[1];
  ReadAgain();
  Choose &= V[3];
  ReadAgain();
  Choose ^= V[1];
  UINT32 T1 = V[0] + Sum1 + Choose + *K + V[8];
  V[4] += T1;
  UINT32 Sum0 = RotateRight(A ^ RotateRight(A ^ RotateRight(A, 9), 11), 2); // ROTR2^13^22
  UINT32 AXorB = A ^ V[6];
  V[0] = AXorB;
  ReadAgain();
  UINT32 Majority = (AXorB & V[-1]) ^ V[6];
  A = T1 + Sum0 + Majority;
  V[8] = A;
}

// One block (section 6.2.2), written for a machine of eight registers.
//
// Window[T + 8] down to Window[T + 1] are the working variables a to h of
// round T, Window[T] is b ^ c, and Window[9 + T] the schedule's word T. A
// round changes no variable in place but the new e (d + T1, stored over d,
// which is the next round's e slot); it stores the new a over word T and
// the window slides one word up. Nothing moves from variable to variable.
// The loops are bottom-tested; the schedule takes two words a pass and
// carries the last two it computed in registers, the rounds carry a.
VOID CompressBlock(UINT32 *State, CONST UINT8 *Block) {
  UINT32 Window[1 + 8 + 64];
  UINT32 *Schedule = Window + 1 + 8;
  Window[0] = State[1] ^ State[2];
  UINT32 I = 0;
  do {
    Window[1 + I] = State[7 - I];
    Schedule[2 * I] = LoadBigEndian(Block + 8 * I);
    Schedule[2 * I + 1] = LoadBigEndian(Block + 8 * I + 4);
  } while (++I != 8);
  UINT32 *W = Schedule + 16;
  UINT32 Last2 = W[-2], Last1 = W[-1];
  do {
    Last2 = W[-16] + W[-7] + Sigma0Of(W[-15]) + Sigma1Of(Last2);
    W[0] = Last2;
    Last1 = W[-15] + W[-6] + Sigma0Of(W[-14]) + Sigma1Of(Last1);
    W[1] = Last1;
    W += 2;
  } while (W != Schedule + 64);
  UINT32 *V = Window + 1;
  UINT32 A = State[0];
  CONST UINT32 *K = kRoundConstants;
  do {
    Round(V, K, A);
    V++;
    K++;
  } while (K != kRoundConstants + 64);
  I = 0;
  do {
    State[I] += V[7 - I];
  } while (++I != 8);
}

} // namespace

VOID StartSha256(SHA256_CONTEXT *Context) {
  UINT32 I = 0;
  do {
    Context->State[I] = kInitialHash[I];
  } while (++I != 8);
  Context->LengthLow = 0;
  Context->LengthHigh = 0;
}

VOID AddSha256(SHA256_CONTEXT *Context, CONST VOID *Data, UINTN Length) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Data;
  UINT32 Filled = Context->LengthLow % SHA256_BLOCK_SIZE;
  UINT32 Low = Context->LengthLow + Length;
  Context->LengthHigh += (Low < Context->LengthLow) ? 1u : 0u;
  Context->LengthLow = Low;

  while (Length != 0) {
    CONST UINT8 *Whole = Bytes;
    if (Filled == 0 && Length >= SHA256_BLOCK_SIZE) {
      // A whole block straight from the data, without a copy.
      Bytes += SHA256_BLOCK_SIZE;
      Length -= SHA256_BLOCK_SIZE;
    } else {
      Context->Block[Filled++] = *Bytes++;
      Length--;
      if (Filled != SHA256_BLOCK_SIZE) {
        continue;
      }
      Filled = 0;
      Whole = Context->Block;
    }
    CompressBlock(Context->State, Whole);
  }
}

VOID FinishSha256(SHA256_CONTEXT *Context, SHA256_DIGEST *Digest) {
  // 0x80, zeros up to 8 bytes short of a block end, then the message length
  // in bits, big-endian (section 5.1.1).
  UINT32 Filled = Context->LengthLow % SHA256_BLOCK_SIZE;
  UINT8 Pad = 0x80;
  do {
    Context->Block[Filled++] = Pad;
    Pad = 0;
    if (Filled == SHA256_BLOCK_SIZE) {
      CompressBlock(Context->State, Context->Block);
      Filled = 0;
    }
  } while (Filled != SHA256_BLOCK_SIZE - 8);
  UINT32 Bits[2] = {__builtin_bswap32((Context->LengthHigh << 3) | (Context->LengthLow >> 29)),
                    __builtin_bswap32(Context->LengthLow << 3)};
  __builtin_memcpy(Context->Block + SHA256_BLOCK_SIZE - 8, Bits, sizeof Bits);
  CompressBlock(Context->State, Context->Block);

  UINT32 I = 0;
  do {
    StoreBigEndian(Digest->Bytes + 4 * I, Context->State[I]);
  } while (++I != 8);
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
