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

namespace {

constexpr uint32_t kDigest = 0x80000000u;
constexpr uint32_t kMessage = 0x80001000u;

struct Guest {
  Guest()
      : machine(sim::MachineConfig{.flash = std::vector<uint8_t>(0x10000, 0xFF)},
                std::make_unique<emu::EmulatedCpu>(GuestImage("DigestGuest"))) {
    (void)machine.startBoot({});
    sha256Of = machine.cpu().symbol("Sha256Of").value_or(0);
  }

  std::string digestOf(const std::string &message) {
    sim::Memory &memory = machine.memory();
    memory.writeBytes(kMessage,
                      std::span(reinterpret_cast<const uint8_t *>(message.data()), message.size()));
    memory.fill(kDigest, 32, 0);
    (void)static_cast<emu::EmulatedCpu &>(machine.cpu())
        .call(sha256Of, {kMessage, static_cast<uint32_t>(message.size()), kDigest});
    return sha256_vectors::hexOf(memory.read<SHA256_DIGEST>(kDigest));
  }

  sim::Machine machine;
  uint32_t sha256Of = 0;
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

} // namespace
