// The OVMF IA32 firmware volumes, extracted at run time with UEFIExtract from
// Debian's ovmf-ia32 image and cached in the build directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovmf {

inline const char *const kImage = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";

struct Volumes {
  std::vector<uint8_t> pei; // the FV with the PEI core, from the volume image section under LZMA
  std::vector<uint8_t> sec; // the top FV of the image: SEC core, a large pad, the reset vector
};

// Why the volumes cannot be had (to skip with), or empty when they can.
std::string unavailableReason();
// Extracts (or reads the cache of) both volumes; throws std::runtime_error
// when the tools are there but the image does not hold what is expected.
Volumes load();

} // namespace ovmf

// Skips the calling test when the OVMF volumes cannot be had on this machine.
#define OVMF_OR_SKIP()                                                                             \
  do {                                                                                             \
    std::string Why = ovmf::unavailableReason();                                                   \
    if (!Why.empty()) {                                                                            \
      GTEST_SKIP() << Why;                                                                         \
    }                                                                                              \
  } while (0)
