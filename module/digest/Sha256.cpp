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

inline UINT32 RotateRight(UINT32 Value, UINT32 Count) {
  return (Value >> Count) | (Value << (32 - Count));
}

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

// One block (section 6.2.2), written for a machine of eight registers: the
// loops stay rolled and keep few values live, the rest in memory.
//
// Window[T + 7] down to Window[T] are the working variables a to h of round
// T, and Window[8 + T] the schedule's word T. A round changes no variable in
// place but the new e (d + T1, stored over d, which is the next round's e
// slot) and stores the new a over word T, which no later round reads; the
// window then slides one word up. Nothing moves from variable to variable.
VOID CompressBlock(UINT32 *State, CONST UINT8 *Block) {
  UINT32 Window[8 + 64];
  UINT32 *Schedule = Window + 8;
  for (UINT32 I = 0; I < 8; I++) {
    Window[I] = State[7 - I];
  }
  for (UINT32 T = 0; T < 16; T++) {
    Schedule[T] = LoadBigEndian(Block + 4 * T);
  }
  for (UINT32 *W = Schedule + 16; W != Schedule + 64; W++) {
    // sigma0 = ROTR7 ^ ROTR18 ^ SHR3, sigma1 = ROTR17 ^ ROTR19 ^ SHR10.
    UINT32 W15 = W[-15], W2 = W[-2];
    UINT32 Sigma0 = RotateRight(W15 ^ RotateRight(W15, 11), 7) ^ (W15 >> 3);
    UINT32 Sigma1 = RotateRight(W2 ^ RotateRight(W2, 2), 17) ^ (W2 >> 10);
    *W = W[-16] + Sigma0 + W[-7] + Sigma1;
  }
  UINT32 *V = Window;
  for (CONST UINT32 *K = kRoundConstants; K != kRoundConstants + 64; K++, V++) {
    // V[7] a, V[6] b, V[5] c, V[4] d, V[3] e, V[2] f, V[1] g, V[0] h.
    // Sum1 = ROTR6 ^ ROTR11 ^ ROTR25, Sum0 = ROTR2 ^ ROTR13 ^ ROTR22.
    UINT32 E = V[3];
    UINT32 Sum1 = RotateRight(E ^ RotateRight(E ^ RotateRight(E, 14), 5), 6);
    UINT32 Choose = V[1] ^ (E & (V[2] ^ V[1]));
    UINT32 T1 = V[0] + Sum1 + Choose + *K + V[8];
    V[4] += T1;
    UINT32 A = V[7], B = V[6];
    UINT32 Sum0 = RotateRight(A ^ RotateRight(A ^ RotateRight(A, 9), 11), 2);
    UINT32 Majority = (A & B) | (V[5] & (A | B));
    V[8] = T1 + Sum0 + Majority;
  }
  for (UINT32 I = 0; I < 8; I++) {
    State[I] += V[7 - I];
  }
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
  Context->LengthHigh += (Low < Context->LengthLow) ? 1u : 0u;
  Context->LengthLow = Low;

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
  while (Length != 0) {
    Context->Block[Context->Filled++] = *Bytes++;
    Length--;
  }
}

VOID FinishSha256(SHA256_CONTEXT *Context, SHA256_DIGEST *Digest) {
  // The message length in bits, big-endian in the last 8 bytes (section 5.1.1).
  UINT32 BitsHigh = (Context->LengthHigh << 3) | (Context->LengthLow >> 29);
  UINT32 BitsLow = Context->LengthLow << 3;

  UINT32 Filled = Context->Filled;
  Context->Block[Filled++] = 0x80;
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
    Difference = (UINT8)(Difference | (A->Bytes[I] ^ B->Bytes[I]));
  }
  return (BOOLEAN)(Difference == 0);
}
