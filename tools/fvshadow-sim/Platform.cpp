#include "Platform.h"

#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "pi/PiFirmwareVolume.h"
#include "tools/common/Number.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fvsim {

uint64_t parseNumber(const std::string &text, const char *what) {
  const std::optional<uint64_t> value = toolcli::wholeNumber(text);
  if (!value) {
    throw std::runtime_error(std::string(what) + ": '" + text +
                             "' is not a number (\"0x...\" or decimal)");
  }
  return *value;
}

uint32_t parseNumber32(const std::string &text, const char *what) {
  uint64_t value = parseNumber(text, what);
  if (value > 0xFFFFFFFFull) {
    throw std::runtime_error(std::string(what) + ": " + text + " does not fit 32 bits");
  }
  return static_cast<uint32_t>(value);
}

std::string address(uint64_t value) { return hex(value, 8); }

// Accepts both forms found in a report: address strings such as "0xFFF00000" and plain numbers.
// Other JSON types make get() throw the library's own type error.
uint64_t addressValue(const nlohmann::json &value) {
  if (value.is_string()) {
    return parseNumber(value.get<std::string>(), "address");
  }
  return value.get<uint64_t>();
}

uint64_t LoadedPlatform::real(uint64_t at) const {
  // The range is half open and computed in 64 bits. With base 0xEFF00000, 1 MiB of bytes and
  // offset 0x10000000, 0xEFF00000 becomes 0xFFF00000, while 0xF0000000 lies just past the end and
  // is returned unchanged.
  return at >= base && at < uint64_t{base} + bytes.size() ? at + offset : at;
}

void LoadedPlatform::restore(uint32_t from, uint8_t *copy, uint32_t length) const {
  for (const Relocated &r : relocated) {
    const uint64_t at = uint64_t{base} + r.offset;
    if (at >= from && at - from < length && copy[at - from] == r.presented) {
      copy[at - from] = r.real;
    }
  }
}

uint64_t LoadedPlatform::simulated(uint64_t at) const {
  // Kept in 64 bits because flash may end exactly at 4 GiB, where a 32-bit end address would wrap
  // to 0.
  const uint64_t realStart = uint64_t{base} + offset;
  return at >= realStart && at < realStart + bytes.size() ? at - offset : at;
}

void requireRegularFile(const std::filesystem::path &path, const char *what) {
  std::error_code error;
  // The error_code overload does not throw on a failed lookup. A path whose status cannot be
  // determined is then reported as missing by the first test.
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
  // The size test comes first because the subtraction below would wrap for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The directory of the running program.
std::filesystem::path programDir() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty path tells dataFile that the program's location is unknown.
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
    // With an empty directory the candidates would be relative to the working directory, so an
    // unrelated file there could be picked up.
    if (!dir.empty() && std::filesystem::is_regular_file(candidate, error)) {
      return candidate.lexically_normal();
    }
  }
  // Returned without checking that it exists. For the sample description, loadPlatform's
  // requireRegularFile call reports a missing file.
  return built;
}

// Where this process holds flash whose real base is `real`: in place, or
// 0x10000000 lower when it lies in the top 256 MiB.
uint32_t heldBase(uint64_t real, uint64_t size) {
  if (size == 0 || real + size > 0x100000000ull) {
    throw std::runtime_error("the image (" + hex(size) + " bytes) does not fit below 4 GiB at " +
                             address(real));
  }
  if (real >= kSimulatedTop) {
    return static_cast<uint32_t>(real - kSimulationOffset);
  }
  if (real + size > kSimulatedTop) {
    throw std::runtime_error("flash at " + address(real) + " (" + hex(size) +
                             " bytes) crosses 0xF0000000, which the simulator cannot map");
  }
  return static_cast<uint32_t>(real);
}

// For module code that runs natively on flash presented `offset` lower: the
// ROM layout's areas that lie in flash move with it (the low 32 bits of each
// descriptor's Address, all the module reads), and a file that carries a
// data checksum keeps it right. Every "ROML" file in the image is found by
// its header on an 8-byte boundary, whatever the FVs around it look like.
void relocateRomLayout(LoadedPlatform &platform) {
  const uint64_t realStart = platform.realBase(), realEnd = realStart + platform.bytes.size();
  std::vector<uint8_t> view = platform.bytes;
  constexpr size_t kHeader = sizeof(EFI_FFS_FILE_HEADER);
  for (size_t offset = 0;
       offset + ROM_LAYOUT_BLOCK_OFFSET + sizeof(ROM_LAYOUT_BLOCK) <= view.size(); offset += 8) {
    uint8_t *file = view.data() + offset;
    EFI_FFS_FILE_HEADER header;
    std::memcpy(&header, file, kHeader);
    const uint32_t size = PiSize24(header.Size);
    if (!fvimage::sameGuid(header.Name, gRomLayoutFileGuid) ||
        size < ROM_LAYOUT_BLOCK_OFFSET + sizeof(ROM_LAYOUT_BLOCK) || size > view.size() - offset) {
      continue;
    }
    ROM_LAYOUT_BLOCK block;
    std::memcpy(&block, file + ROM_LAYOUT_BLOCK_OFFSET, sizeof block);
    if (block.Signature != ROM_LAYOUT_SIGNATURE ||
        block.DescriptorSize < PI_OFFSET_OF(ROM_LAYOUT_AREA, Address) + 4) {
      continue;
    }
    uint8_t sum = 0;
    uint64_t at = ROM_LAYOUT_BLOCK_OFFSET + sizeof block + PI_OFFSET_OF(ROM_LAYOUT_AREA, Address);
    for (uint32_t k = 0; k < block.AreaCount && at + 4 <= size; k++, at += block.DescriptorSize) {
      uint32_t low = 0;
      std::memcpy(&low, file + at, 4);
      if (low < realStart || low >= realEnd) {
        continue;
      }
      const uint32_t presented = low - platform.offset;
      for (unsigned b = 0; b < 4; b++) {
        sum = static_cast<uint8_t>(sum + file[at + b] - static_cast<uint8_t>(presented >> (8 * b)));
      }
      std::memcpy(file + at, &presented, 4);
    }
    if (sum != 0 && (header.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
      constexpr unsigned kFileChecksum = PI_OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1;
      file[kFileChecksum] = static_cast<uint8_t>(file[kFileChecksum] + sum);
    }
  }
  for (uint32_t i = 0; i < view.size(); i++) {
    if (view[i] != platform.bytes[i]) {
      platform.relocated.push_back({i, platform.bytes[i], view[i]});
    }
  }
  if (!platform.relocated.empty()) {
    platform.view = std::move(view);
  }
}

} // namespace

std::filesystem::path sampleDescription() {
  return dataFile("sample.json", "../fvimage/sample.json", FVSHADOW_SAMPLE_DESCRIPTION);
}

std::filesystem::path demoScenarioPath() {
  return dataFile("demo.json", "demo.json", FVSHADOW_DEMO_SCENARIO);
}

std::filesystem::path firmwareFile(const char *name, const char *built) {
  return dataFile(name, "", built);
}

void requireSameConfiguration(const std::filesystem::path &artifact, const std::string &host) {
  auto options = [](std::istream &in) {
    std::map<std::string, std::string> found;
    std::string word; // NAME=VALUE, separated by white space
    while (in >> word) {
      const size_t equals = word.find('=');
      if (equals != std::string::npos) {
        found[word.substr(0, equals)] = word.substr(equals + 1);
      }
    }
    return found;
  };
  std::ifstream in(artifact);
  if (!in) {
    throw std::runtime_error("the firmware artifact records no build-time options (" +
                             artifact.string() +
                             " is missing): it cannot be checked against "
                             "the host module; rebuild it from this tree");
  }
  std::istringstream hostText(host);
  const std::map<std::string, std::string> built = options(in), wanted = options(hostText);
  std::string differences;
  for (const auto &[name, value] : wanted) {
    auto it = built.find(name);
    const std::string theirs = it == built.end() ? "(not recorded)" : it->second;
    if (theirs != value) {
      differences += (differences.empty() ? "" : ", ") + name + " " + theirs +
                     " in the firmware artifact, " + value + " in the host module";
    }
  }
  for (const auto &[name, value] : built) {
    if (wanted.count(name) == 0) {
      differences += (differences.empty() ? "" : ", ") + name + " " + value +
                     " in the firmware artifact, unknown to the host module";
    }
  }
  if (!differences.empty()) {
    throw std::runtime_error("the firmware artifact (" + artifact.string() +
                             ") was built with other options than the host module: " + differences +
                             "; the emulated run would not be this module's");
  }
}

LoadedPlatform loadPlatform(const PlatformChoice &choice) {
  LoadedPlatform platform;
  platform.name = choice.image;
  uint64_t real = 0;
  if (choice.image == "sample" || endsWith(choice.image, ".json")) {
    // A description is built at its real base, as the platform's flash is.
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
    if (choice.base && description.is_object()) {
      description["base"] = hex(*choice.base);
    }
    fvimage::Image image;
    try {
      image = fvimage::build(description, path.parent_path());
    } catch (const std::runtime_error &e) {
      throw std::runtime_error(path.string() + ": " + e.what());
    }
    real = image.base;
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
  }
  const uint32_t held = heldBase(real, platform.bytes.size());
  platform.base = choice.nativeModule ? held : static_cast<uint32_t>(real);
  platform.offset = static_cast<uint32_t>(real - platform.base);
  if (platform.offset != 0) {
    relocateRomLayout(platform);
  }

  sim::MachineConfig &config = platform.config;
  config.flashBase = platform.base;
  config.flashHost = held != platform.base ? held : 0;
  // The one copy is the Machine's, into its flash.
  config.flashImage = platform.view.empty() ? platform.bytes : platform.view;
  config.memoryBase = choice.memoryBase;
  config.memorySize = choice.memorySize;
  if (uint64_t{held} < uint64_t{choice.memoryBase} + choice.memorySize &&
      uint64_t{choice.memoryBase} < uint64_t{held} + platform.bytes.size()) {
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
  // With nothing synthesized the options stay untouched, which leaves the layout to what the
  // module finds for itself.
  if (!platform.synthesized.empty()) {
    options.romLayoutAreas = platform.synthesized;
  }
}

} // namespace fvsim
