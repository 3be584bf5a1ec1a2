// What a copy's digest covers: its used part; and the check that the free
// space is erased. The messages are the FIPS 180 examples, so the
// expected digests are the published ones.
#include "module/digest/FvDigest.h"
#include "support/Sha256Vectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sha256_vectors::hexOf;

const char *const kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char *const kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// "abc" followed by free space, starting `shift` bytes into the buffer so
// that the free space meets every alignment.
struct Copy {
  std::vector<uint8_t> buffer;
  size_t shift;
  Copy(uint32_t size, size_t shift_) : buffer(size + 8, 0xFF), shift(shift_) {
    std::copy_n("abc", 3, buffer.begin() + static_cast<long>(shift));
  }
  uint8_t *data() { return buffer.data() + shift; }
};

TEST(FvDigest, TheDigestCoversTheUsedBytesOnly) {
  for (size_t shift = 0; shift < 4; shift++) {
    for (uint32_t size : {3u, 4u, 7u, 64u, 0x1001u}) {
      Copy c(size, shift);
      c.data()[size - 1] ^= size > 3 ? 0x01 : 0x00; // the free space plays no part
      SHA256_DIGEST digest;
      ASSERT_TRUE(DigestFvBytes(c.data(), size, 3, &digest)) << size << " shift " << shift;
      EXPECT_EQ(hexOf(digest), kAbc) << size << " shift " << shift;
    }
  }
  std::vector<uint8_t> erased(100, 0xFF);
  SHA256_DIGEST digest;
  ASSERT_TRUE(DigestFvBytes(erased.data(), 100, 0, &digest));
  EXPECT_EQ(hexOf(digest), kEmpty);
  EXPECT_FALSE(DigestFvBytes(erased.data(), 3, 4, &digest)) << "UsedSize above FvSize";
}

// Any byte that is not erased, at its first, an unaligned and its last
// position, is seen whatever the alignment; an empty span is erased.
TEST(FvDigest, ErasedCheckSeesEveryByte) {
  const uint32_t size = 0x1001;
  for (size_t shift = 0; shift < 4; shift++) {
    Copy whole(size, shift);
    EXPECT_TRUE(IsErased(whole.data() + 3, size - 3)) << "shift " << shift;
    for (uint32_t at : {3u, 4u, 5u, 0x800u, 0xFFEu, size - 1}) {
      Copy c(size, shift);
      c.data()[at] = 0xFE;
      EXPECT_FALSE(IsErased(c.data() + 3, size - 3)) << at << " shift " << shift;
    }
  }
  EXPECT_TRUE(IsErased(nullptr, 0));
}

} // namespace
