#include "Platform.h"

#include "fvimage/FvImage.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fvsim {

uint64_t parseNumber(const std::string &text, const char *what) {
  const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = isHex ? text.substr(2) : text;
  bool ok = !digits.empty() && digits.size() <= (isHex ? 16u : 19u);
  for (char c : digits) {
    ok = ok && (isHex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                      : std::isdigit(static_cast<unsigned char>(c)) != 0);
  }
  if (!ok) {
    throw std::runtime_error(std::string(what) + ": '" + text +
                             "' is not a number (\"0x...\" or decimal)");
  }
  return std::stoull(digits, nullptr, isHex ? 16 : 10);
}

uint32_t parseNumber32(const std::string &text, const char *what) {
  uint64_t value = parseNumber(text, what);
  if (value > 0xFFFFFFFFull) {
    throw std::runtime_error(std::string(what) + ": " + text + " does not fit 32 bits");
  }
  return static_cast<uint32_t>(value);
}

std::string address(uint64_t value) { return hex(value, 8); }

uint64_t addressValue(const nlohmann::json &value) {
  if (value.is_string()) {
    return parseNumber(value.get<std::string>(), "address");
  }
  return value.get<uint64_t>();
}

uint64_t LoadedPlatform::real(uint64_t at) const {
  return at >= base && at < uint64_t{base} + bytes.size() ? at + offset : at;
}

uint64_t LoadedPlatform::simulated(uint64_t at) const {
  const uint64_t realStart = uint64_t{base} + offset;
  return at >= realStart && at < realStart + bytes.size() ? at - offset : at;
}

void requireRegularFile(const std::filesystem::path &path, const char *what) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    throw std::runtime_error(path.string() + ": no such " + what);
  }
  if (std::filesystem::is_directory(status)) {
    throw std::runtime_error(path.string() + ": is a directory, not a " + what);
  }
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error(path.string() + ": not a regular file");
  }
}

namespace {

bool endsWith(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The directory of the running program.
std::filesystem::path programDir() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// The first candidate that exists: an installation's share/fvshadow, then the
// build tree beside the program, then the build tree this was compiled in.
std::filesystem::path dataFile(const char *name, const std::filesystem::path &besideProgram,
                               const char *built) {
  const std::filesystem::path dir = programDir();
  std::error_code error;
  for (const std::filesystem::path &candidate :
       {dir / ".." / "share" / "fvshadow" / name, dir / besideProgram}) {
    if (!dir.empty() && std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal();
    }
  }
  return built;
}

// Where flash whose real base is `real` runs in the simulator.
uint32_t simulatedBase(uint64_t real, uint64_t size, uint32_t &offset) {
  if (size == 0 || real + size > 0x100000000ull) {
    throw std::runtime_error("the image (" + hex(size) + " bytes) does not fit below 4 GiB at " +
                             address(real));
  }
  if (real >= kSimulatedTop) {
    offset = kSimulationOffset;
    return static_cast<uint32_t>(real - kSimulationOffset);
  }
  if (real + size > kSimulatedTop) {
    throw std::runtime_error("flash at " + address(real) + " (" + hex(size) +
                             " bytes) crosses 0xF0000000, which the simulator cannot map");
  }
  // A base in the simulator's flash window names the place of flash in the
  // top 256 MiB.
  offset = real >= kSimulatedTop - kSimulationOffset ? kSimulationOffset : 0;
  return static_cast<uint32_t>(real);
}

} // namespace

std::filesystem::path sampleDescription() {
  return dataFile("sample.json", "../fvimage/sample.json", FVSHADOW_SAMPLE_DESCRIPTION);
}

std::filesystem::path demoScenarioPath() {
  return dataFile("demo.json", "demo.json", FVSHADOW_DEMO_SCENARIO);
}

LoadedPlatform loadPlatform(const PlatformChoice &choice) {
  LoadedPlatform platform;
  platform.name = choice.image;
  uint64_t real = 0;
  if (choice.image == "sample" || endsWith(choice.image, ".json")) {
    // A description is built where the simulator runs it, so that what it
    // derives from its base (ROM layout areas of volumes, execute-in-place
    // rebasing) is what the module sees.
    const std::filesystem::path path =
        choice.image == "sample" ? sampleDescription() : std::filesystem::path(choice.image);
    requireRegularFile(path, "image description");
    std::ifstream in(path);
    nlohmann::json description;
    try {
      description = nlohmann::json::parse(in);
    } catch (const nlohmann::json::parse_error &e) {
      std::string what = e.what();
      throw std::runtime_error(path.string() +
                               ": not valid JSON: " + what.substr(what.find("] ") + 2));
    }
    auto build = [&]() {
      try {
        return fvimage::build(description, path.parent_path());
      } catch (const std::runtime_error &e) {
        throw std::runtime_error(path.string() + ": " + e.what());
      }
    };
    if (choice.base && description.is_object()) {
      description["base"] = hex(*choice.base);
    }
    fvimage::Image image = build();
    real = image.base;
    const uint32_t at = simulatedBase(real, image.bytes.size(), platform.offset);
    if (at != image.base) {
      description["base"] = hex(at);
      image = build();
    }
    platform.base = at;
    platform.bytes = std::move(image.bytes);
  } else {
    requireRegularFile(choice.image, "flash image");
    platform.bytes = fvimage::readBinary(choice.image);
    if (platform.bytes.empty() || platform.bytes.size() > 0x10000000u) {
      throw std::runtime_error(choice.image + ": not a flash image of a plausible size (" +
                               hex(platform.bytes.size()) + " bytes; at most 256 MiB)");
    }
    if (platform.bytes.size() % 0x1000 != 0) {
      throw std::runtime_error(choice.image + ": " + hex(platform.bytes.size()) +
                               " bytes is not a whole number of 4 KiB pages, as flash is");
    }
    real = choice.base.value_or(0x100000000ull - platform.bytes.size());
    platform.base = simulatedBase(real, platform.bytes.size(), platform.offset);
  }

  sim::MachineConfig &config = platform.config;
  config.flashBase = platform.base;
  config.flashImage = platform.bytes; // the one copy is the Machine's, into its flash
  config.memoryBase = choice.memoryBase;
  config.memorySize = choice.memorySize;
  if (uint64_t{platform.base} < uint64_t{choice.memoryBase} + choice.memorySize &&
      uint64_t{choice.memoryBase} < uint64_t{platform.base} + platform.bytes.size()) {
    throw std::runtime_error("flash at " + address(platform.realBase()) +
                             " overlaps permanent memory at " + address(choice.memoryBase));
  }
  for (const fvimage::VolumeInfo &v : fvimage::scan(platform.bytes)) {
    for (const std::string &problem : v.problems) {
      platform.problems.push_back("FV at " + address(platform.realBase() + uint64_t{v.offset}) +
                                  ": " + problem);
    }
  }
  std::vector<uint32_t> fvs = sim::findFvs(platform.bytes, platform.base);
  if (fvs.empty()) {
    std::string found;
    for (const std::string &problem : platform.problems) {
      found += "; " + problem;
    }
    throw std::runtime_error(
        choice.image + (found.empty()
                            ? ": no firmware volume in the image (no \"_FVH\" header on an 8-byte "
                              "boundary); nothing to boot from or shadow"
                            : ": no usable firmware volume in the image" + found));
  }
  if (choice.bootFv) {
    uint64_t boot = uint64_t{platform.base} + *choice.bootFv;
    auto it = std::find(fvs.begin(), fvs.end(), boot);
    if (it == fvs.end()) {
      throw std::runtime_error("no FV header at boot FV offset " + hex(*choice.bootFv));
    }
    fvs.erase(it);
    fvs.insert(fvs.begin(), static_cast<uint32_t>(boot));
    config.coreFvs = fvs;
  }

  if (choice.layout == LayoutSource::Synthesize) {
    // Stands in for a platform component that built the ROM layout HOB from
    // its own knowledge: one qualifying area per FV found.
    for (uint32_t fv : fvs) {
      uint64_t length = 0;
      std::copy_n(platform.bytes.begin() + static_cast<std::ptrdiff_t>(fv - platform.base + 0x20),
                  8, reinterpret_cast<uint8_t *>(&length));
      platform.synthesized.push_back({fv, static_cast<uint32_t>(length), 0, 0x02});
    }
  }
  return platform;
}

void applyLayout(const LoadedPlatform &platform, sim::BootOptions &options) {
  if (!platform.synthesized.empty()) {
    options.romLayoutAreas = platform.synthesized;
  }
}

} // namespace fvsim
