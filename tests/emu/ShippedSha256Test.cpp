// The firmware-built SHA-256 run under emulation against the published
// digests: the module's Sha256.cpp in the digest guest (built as the image
// is), called through the CPU seam with message and digest in simulated
// permanent memory. The million-'a' example (some 200 million guest
// instructions, half a minute under the sanitizers) is left to
// scripts/bench, which hashes it for its instructions-per-MiB figure.
#include "GuestImage.h"

#include "emu/EmulatedCpu.h"
#include "sim/Sim.h"
#include "support/Sha256Vectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDigest = 0x80000000u;
constexpr uint32_t kPieces = 0x80000100u;
constexpr uint32_t kMessage = 0x80001000u;

struct Guest {
  Guest()
      : machine(sim::MachineConfig{.flash = std::vector<uint8_t>(0x10000, 0xFF)},
                std::make_unique<emu::EmulatedCpu>(GuestImage("DigestGuest"))) {
    (void)machine.startBoot({});
    sha256Of = machine.cpu().symbol("Sha256Of").value_or(0);
    sha256InPieces = machine.cpu().symbol("Sha256InPieces").value_or(0);
  }

  // Without pieces the message is digested by one call of ComputeSha256;
  // with them it is added in calls whose sizes cycle through the pieces.
  std::string digestOf(const std::string &message, const std::vector<uint32_t> &pieces = {}) {
    sim::Memory &memory = machine.memory();
    memory.writeBytes(kMessage,
                      std::span(reinterpret_cast<const uint8_t *>(message.data()), message.size()));
    memory.writeBytes(kPieces, std::span(reinterpret_cast<const uint8_t *>(pieces.data()),
                                         pieces.size() * sizeof(uint32_t)));
    memory.fill(kDigest, 32, 0);
    const auto length = static_cast<uint32_t>(message.size());
    auto &cpu = static_cast<emu::EmulatedCpu &>(machine.cpu());
    (void)(pieces.empty()
               ? cpu.call(sha256Of, {kMessage, length, kDigest})
               : cpu.call(sha256InPieces, {kMessage, length, kPieces,
                                           static_cast<uint32_t>(pieces.size()), kDigest}));
    return sha256_vectors::hexOf(memory.read<SHA256_DIGEST>(kDigest));
  }

  sim::Machine machine;
  uint32_t sha256Of = 0;
  uint32_t sha256InPieces = 0;
};

TEST(ShippedSha256, PublishedDigestsUnderEmulation) {
  Guest guest;
  ASSERT_NE(guest.sha256Of, 0u);
  for (const sha256_vectors::Vector &v : sha256_vectors::kPublished) {
    if (v.message.size() <= 4096) {
      EXPECT_EQ(guest.digestOf(v.message), v.digest) << v.message.size() << " bytes";
    }
  }
  for (const sha256_vectors::Vector &v : sha256_vectors::kPaddingEdges) {
    EXPECT_EQ(guest.digestOf(v.message), v.digest) << v.message.size() << " bytes";
  }
}

// AddSha256 called many times: byte by byte across the padding edges, and
// the two-block message split at every byte, so that a block is completed
// from the buffer, hashed straight from the data at every alignment, or left
// partly filled for the padding.
TEST(ShippedSha256, AddedInPiecesUnderEmulation) {
  Guest guest;
  ASSERT_NE(guest.sha256InPieces, 0u);
  for (const sha256_vectors::Vector &v : sha256_vectors::kPaddingEdges) {
    EXPECT_EQ(guest.digestOf(v.message, {1}), v.digest) << v.message.size() << " bytes";
  }
  const std::string &k896 = sha256_vectors::k896;
  const auto whole = static_cast<uint32_t>(k896.size());
  for (uint32_t split = 1; split < whole; split++) {
    EXPECT_EQ(guest.digestOf(k896, {split, whole}), sha256_vectors::kPublished[3].digest)
        << "split at " << split;
  }
}

} // namespace
