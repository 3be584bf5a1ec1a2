// The simulated platform a fvshadow-sim command runs on: a flash image, where
// it sits, which FV the core boots from and where the ROM layout comes from.
//
// One address model: every address a user gives, the image holds and a
// report shows is the platform's real one. Flash in the top 256 MiB of the
// 4 GiB space cannot be mapped in a 32-bit process. Emulated module code sees
// it at its real addresses all the same (the bytes are only held lower).
// Module code that runs natively must dereference what it is given, so there
// the machine presents flash 0x10000000 lower, with what the image says of
// flash addresses (the ROM layout's areas) relocated alike; LoadedPlatform is
// the one place that knows it: real() and restore() revert it in every output.
#pragma once

#include "fvimage/FvImage.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fvsim {

enum class LayoutSource { Image, Synthesize };

struct PlatformChoice {
  std::string image = "sample"; // "sample", a description (.json) or a flash image
  std::optional<uint32_t> base; // real flash address of the image's first byte
  // Module code runs natively: flash where this process can map it.
  bool nativeModule = true;
  std::optional<uint32_t> bootFv; // offset of the boot FV in the image
  LayoutSource layout = LayoutSource::Image;
  uint32_t memoryBase = 0x80000000u;
  uint32_t memorySize = 0x4000000u;
};

struct LoadedPlatform {
  std::string name;
  uint32_t base = 0;          // flash address of bytes[0] as the machine presents it
  uint32_t offset = 0;        // real address - presented address, for flash
  std::vector<uint8_t> bytes; // the image, as real flash holds it
  // What the machine's flash holds where it differs from bytes: the image
  // relocated with flash (empty when nothing is). One entry per byte changed.
  struct Relocated {
    uint32_t offset; // into the image
    uint8_t real, presented;
  };
  std::vector<uint8_t> view;
  std::vector<Relocated> relocated;
  // Memory and the core's FVs; flashImage views `bytes`, so machines are
  // made from it while this platform lives.
  sim::MachineConfig config;
  std::vector<sim::RomArea> synthesized; // areas of a synthesized ROM layout HOB
  std::vector<std::string> problems;     // what the image scanner met, by real address

  // The real address of a simulated one: flash addresses move up by offset,
  // every other address is unchanged.
  [[nodiscard]] uint64_t real(uint64_t address) const;
  // The simulated address of a real one (the inverse of real() on flash).
  [[nodiscard]] uint64_t simulated(uint64_t address) const;
  [[nodiscard]] uint32_t realBase() const { return base + offset; }
  // Turns a copy of the machine's flash from its presented address `from`
  // into what a copy of real flash holds: each relocated byte that the copy
  // still holds as presented gets its real value back.
  void restore(uint32_t from, uint8_t *copy, uint32_t length) const;
};

// Flash in the top 256 MiB is held (and for native module code presented)
// 256 MiB lower.
constexpr uint64_t kSimulatedTop = 0xF0000000ull;
constexpr uint32_t kSimulationOffset = 0x10000000u;

// Loads the image and decides the core's FVs (boot FV first) and the layout.
// Throws std::runtime_error with a message for the user: a path that is no
// regular file, an image of no plausible size, with no FV, or that does not
// fit where it is asked to sit.
[[nodiscard]] LoadedPlatform loadPlatform(const PlatformChoice &choice);

// Applies the platform's layout choice to a boot's options.
void applyLayout(const LoadedPlatform &platform, sim::BootOptions &options);

// "0x..." (hex) or decimal digits, nothing else; throws std::runtime_error
// naming what.
[[nodiscard]] uint64_t parseNumber(const std::string &text, const char *what);
// A 32-bit value: parseNumber, then at most 0xFFFFFFFF.
[[nodiscard]] uint32_t parseNumber32(const std::string &text, const char *what);
using fvimage::hex;
// An address as the report gives it: "0x" and at least 8 upper-case digits.
[[nodiscard]] std::string address(uint64_t value);
// The value of a report's address (or any number the report holds).
[[nodiscard]] uint64_t addressValue(const nlohmann::json &value);

// Where the data files live: beside the source tree in a build, under
// share/fvshadow in an installation (found relative to the running program).
[[nodiscard]] std::filesystem::path sampleDescription();
[[nodiscard]] std::filesystem::path demoScenarioPath();
// A file of the firmware artifact (fvshadow.te, .map, .stack, .config): an
// installation's, else the build tree's at `built`.
[[nodiscard]] std::filesystem::path firmwareFile(const char *name, const char *built);
// Throws std::runtime_error naming each build-time option (NAME=VALUE words)
// in which the artifact's recorded configuration differs from the host
// module's, or saying that the artifact records none.
void requireSameConfiguration(const std::filesystem::path &artifact, const std::string &host);

// A regular file, or std::runtime_error saying what the path is instead.
void requireRegularFile(const std::filesystem::path &path, const char *what);

} // namespace fvsim
