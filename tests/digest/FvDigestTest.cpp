// What a copy's digest covers: all of it, or its used part with the free
// space checked erased. The messages are the FIPS 180 examples, so the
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

TEST(FvDigest, UsedPartIsTheDigestOfTheUsedBytes) {
  for (size_t shift = 0; shift < 4; shift++) {
    for (uint32_t size : {3u, 4u, 7u, 64u, 0x1001u}) {
      Copy c(size, shift);
      SHA256_DIGEST digest;
      ASSERT_TRUE(DigestUsedPart(c.data(), size, 3, &digest)) << size << " shift " << shift;
      EXPECT_EQ(hexOf(digest), kAbc) << size << " shift " << shift;
    }
  }
  std::vector<uint8_t> erased(100, 0xFF);
  SHA256_DIGEST digest;
  ASSERT_TRUE(DigestUsedPart(erased.data(), 100, 0, &digest));
  EXPECT_EQ(hexOf(digest), kEmpty);
}

// Any byte of the free space that is not erased, at its first, an unaligned
// and its last position, fails whatever the alignment.
TEST(FvDigest, UsedPartRefusesFreeSpaceThatIsNotErased) {
  const uint32_t size = 0x1001;
  for (size_t shift = 0; shift < 4; shift++) {
    for (uint32_t at : {3u, 4u, 5u, 0x800u, 0xFFEu, size - 1}) {
      Copy c(size, shift);
      c.data()[at] = 0xFE;
      SHA256_DIGEST digest;
      EXPECT_FALSE(DigestUsedPart(c.data(), size, 3, &digest)) << at << " shift " << shift;
    }
  }
  Copy c(3, 0);
  SHA256_DIGEST digest;
  EXPECT_FALSE(DigestUsedPart(c.data(), 3, 4, &digest)) << "UsedSize above FvSize";
  EXPECT_FALSE(DigestFvBytes(c.data(), 3, 4, &digest)) << "UsedSize above FvSize";
}

TEST(FvDigest, TheBuildTakesOneOfTheTwo) {
  Copy c(64, 1);
  SHA256_DIGEST digest, whole;
  ASSERT_TRUE(DigestFvBytes(c.data(), 64, 3, &digest));
  DigestWholeCopy(c.data(), 64, &whole);
#if FVSHADOW_DIGEST_USED_ONLY
  EXPECT_EQ(hexOf(digest), kAbc);
  c.data()[63] = 0;
  EXPECT_FALSE(DigestFvBytes(c.data(), 64, 3, &digest));
#else
  EXPECT_EQ(hexOf(digest), hexOf(whole));
  EXPECT_NE(hexOf(digest), kAbc) << "the free space counts";
  ASSERT_TRUE(DigestFvBytes(c.data(), 3, 3, &digest));
  EXPECT_EQ(hexOf(digest), kAbc);
#endif
}

} // namespace
