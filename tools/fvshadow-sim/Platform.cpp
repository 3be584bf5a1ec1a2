#include "Platform.h"

#include "fvimage/FvImage.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace fvsim {

uint64_t parseNumber(const std::string &text, const char *what) {
  try {
    size_t used = 0;
    uint64_t value = std::stoull(text, &used, 0);
    if (used == text.size()) {
      return value;
    }
  } catch (const std::exception &) {
  }
  throw std::runtime_error(std::string("bad ") + what + ": '" + text + "'");
}

namespace {

bool endsWith(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

LoadedPlatform loadPlatform(const PlatformChoice &choice) {
  LoadedPlatform platform;
  if (choice.image == "sample" || endsWith(choice.image, ".json")) {
    std::string path = choice.image == "sample" ? FVSHADOW_SAMPLE_DESCRIPTION : choice.image;
    fvimage::Image image = fvimage::buildFile(path);
    platform.name = choice.image;
    platform.base = choice.base.value_or(image.base);
    platform.bytes = std::move(image.bytes);
  } else {
    platform.name = choice.image;
    platform.bytes = fvimage::readBinary(choice.image);
    if (platform.bytes.empty() || platform.bytes.size() > 0x10000000u) {
      throw std::runtime_error(choice.image + ": not a flash image of a plausible size");
    }
    platform.base =
        choice.base.value_or(static_cast<uint32_t>(kSimulatedTop - platform.bytes.size()));
  }
  if (uint64_t{platform.base} + platform.bytes.size() > 0x100000000ull) {
    throw std::runtime_error("the image does not fit below 4 GiB at " + hex(platform.base));
  }

  sim::MachineConfig &config = platform.config;
  config.flashBase = platform.base;
  config.flash = platform.bytes;
  config.memoryBase = choice.memoryBase;
  config.memorySize = choice.memorySize;
  std::vector<uint32_t> fvs = sim::findFvs(platform.bytes, platform.base);
  if (choice.bootFv) {
    uint32_t boot = platform.base + *choice.bootFv;
    auto it = std::find(fvs.begin(), fvs.end(), boot);
    if (it == fvs.end()) {
      throw std::runtime_error("no FV header at boot FV offset " + hex(*choice.bootFv));
    }
    fvs.erase(it);
    fvs.insert(fvs.begin(), boot);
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
