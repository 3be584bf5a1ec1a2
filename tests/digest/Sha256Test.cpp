// SHA-256 against published values (support/Sha256Vectors.h), whole, in
// pieces and byte by byte.
#include "module/digest/Sha256.h"
#include "support/Sha256Vectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using sha256_vectors::hexOf;

std::string digestOf(const std::string &message) {
  SHA256_DIGEST digest;
  ComputeSha256(message.data(), message.size(), &digest);
  return hexOf(digest);
}

// Adds the message in pieces of the given sizes, cycled.
std::string digestInPieces(const std::string &message, const std::vector<size_t> &pieces) {
  SHA256_CONTEXT context;
  StartSha256(&context);
  size_t at = 0;
  // The piece sizes repeat until the message is used up, so the list must be non-empty and hold a
  // nonzero size, or the loop would not end. An empty message adds nothing.
  for (size_t i = 0; at < message.size(); i++) {
    // The last piece is cut to what is left: 100 bytes in pieces of 64 go in as 64 and 36.
    size_t take = std::min(pieces[i % pieces.size()], message.size() - at);
    AddSha256(&context, message.data() + at, take);
    at += take;
  }
  SHA256_DIGEST digest;
  FinishSha256(&context, &digest);
  return hexOf(digest);
}

using sha256_vectors::k448;
using sha256_vectors::k896;
using sha256_vectors::kPaddingEdges;
using sha256_vectors::kPublished;
using sha256_vectors::Vector;

TEST(Sha256, PublishedExamples) {
  for (const Vector &v : kPublished) {
    EXPECT_EQ(digestOf(v.message), v.digest) << v.message.size() << " bytes";
  }
}

TEST(Sha256, PaddingEdgesWholeAndByteByByte) {
  for (const Vector &v : kPaddingEdges) {
    EXPECT_EQ(digestOf(v.message), v.digest) << v.message.size() << " bytes";
    EXPECT_EQ(digestInPieces(v.message, {1}), v.digest) << v.message.size() << " bytes";
  }
}

// Every split of a two-block message, and a long message in uneven pieces
// that start and end inside blocks, give the digest of the whole.
TEST(Sha256, AnySplitGivesTheSameDigest) {
  for (size_t split = 0; split <= k896.size(); split++) {
    // The second size is capped to the remainder, so split 5 adds 5 bytes and then the rest. Split
    // 0 adds the whole message in one call.
    EXPECT_EQ(digestInPieces(k896, {split == 0 ? k896.size() : split, k896.size()}),
              kPublished[3].digest)
        << "split at " << split;
  }
  // One round of pieces is 4423 bytes, 69 blocks and 7 bytes, so each round starts 7 bytes further
  // into a block.
  EXPECT_EQ(digestInPieces(std::string(1000000, 'a'), {1, 63, 64, 65, 127, 4096, 7}),
            kPublished[4].digest);
}

TEST(Sha256, FinishStartsTheContextAgain) {
  SHA256_CONTEXT context;
  StartSha256(&context);
  AddSha256(&context, k448.data(), k448.size());
  SHA256_DIGEST first, second;
  FinishSha256(&context, &first);
  // No StartSha256 here: the digest of "abc" alone comes out only if FinishSha256 left no state of
  // the first message.
  AddSha256(&context, "abc", 3);
  FinishSha256(&context, &second);
  EXPECT_EQ(hexOf(first), kPublished[2].digest);
  EXPECT_EQ(hexOf(second), kPublished[1].digest);
}

TEST(Sha256, EqualComparesEveryByte) {
  SHA256_DIGEST a, b;
  ComputeSha256("abc", 3, &a);
  for (size_t i : {size_t{0}, size_t{15}, size_t{31}}) {
    // Copying afresh leaves exactly one differing bit per round, in the first, a middle or the
    // last byte.
    b = a;
    b.Bytes[i] ^= 0x01;
    EXPECT_FALSE(Sha256Equal(&a, &b)) << "byte " << i;
  }
  b = a;
  EXPECT_TRUE(Sha256Equal(&a, &b));
}

} // namespace
