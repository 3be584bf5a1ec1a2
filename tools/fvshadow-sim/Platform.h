// The simulated platform a fvshadow-sim command runs on: a flash image, where
// it sits, which FV the core boots from and where the ROM layout comes from.
#pragma once

#include "fvimage/FvImage.h"
#include "sim/Sim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fvsim {

enum class LayoutSource { Image, Synthesize };

struct PlatformChoice {
  std::string image = "sample";   // "sample", a description (.json) or a flash image
  std::optional<uint32_t> base;   // flash address of the image's first byte
  std::optional<uint32_t> bootFv; // offset of the boot FV in the image
  LayoutSource layout = LayoutSource::Image;
  uint32_t memoryBase = 0x80000000u;
  uint32_t memorySize = 0x4000000u;
};

struct LoadedPlatform {
  std::string name;
  uint32_t base = 0;
  std::vector<uint8_t> bytes;
  // Memory and the core's FVs; flashImage views `bytes`, so machines are
  // made from it while this platform lives.
  sim::MachineConfig config;
  std::vector<sim::RomArea> synthesized; // areas of a synthesized ROM layout HOB
};

// A flash image ending at 4 GiB is simulated 256 MiB lower.
constexpr uint64_t kSimulatedTop = 0xF0000000ull;

// Loads the image and decides the core's FVs (boot FV first) and the layout.
// Throws std::runtime_error with a message for the user.
[[nodiscard]] LoadedPlatform loadPlatform(const PlatformChoice &choice);

// Applies the platform's layout choice to a boot's options.
void applyLayout(const LoadedPlatform &platform, sim::BootOptions &options);

// "0x..." or decimal; throws std::runtime_error naming what.
[[nodiscard]] uint64_t parseNumber(const std::string &text, const char *what);
using fvimage::hex;

} // namespace fvsim
