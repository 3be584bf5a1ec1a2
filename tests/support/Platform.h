// Test support: a simulated platform whose flash is built from a JSON
// description, rebuilt for every test that needs one.
#pragma once

#include "fvimage/FvImage.h"
#include "module/platform/host/HostTables.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace testsupport {

// Flash in the top 256 MiB cannot be mapped in this process: as fvshadow-sim
// does for module code that runs natively, such a platform is presented
// 0x10000000 lower (its description built there, so that the areas and
// files it derives from its base move with it), and the module's
// file-by-file list moves with it while the platform lives.
struct Platform {
  static constexpr uint32_t kPresentedLower = 0x10000000u;
  fvimage::Image image;
  std::unique_ptr<sim::Machine> machine;
  std::optional<hosttables::Lists> listsBefore;

  explicit Platform(const nlohmann::json &description, sim::MachineConfig config = {})
      : image(fvimage::build(description)) {
    if (image.base >= 0xF0000000u) {
      const uint64_t realBase = image.base;
      nlohmann::json lower = description;
      lower["base"] = fvimage::hex(image.base - kPresentedLower);
      image = fvimage::build(lower);
      listsBefore = hosttables::current();
      hosttables::Lists moved = *listsBefore;
      for (UINT32 &a : moved.fileByFileFvs) {
        if (a >= realBase && a - realBase < image.bytes.size()) {
          a -= kPresentedLower;
        }
      }
      (void)hosttables::set(moved);
    }
    config.flashBase = image.base;
    config.flash = image.bytes;
    machine = std::make_unique<sim::Machine>(std::move(config));
  }
  ~Platform() {
    if (listsBefore) {
      (void)hosttables::set(*listsBefore);
    }
  }
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // Where the machine presents a real flash address.
  static uint32_t Presented(uint32_t real) {
    return real >= 0xF0000000u ? real - kPresentedLower : real;
  }

  // Flash address of a volume by its description id.
  [[nodiscard]] uint32_t fv(const std::string &id) const {
    return image.base + image.volume(id)->offset;
  }
  // Flash address of a file's header by its name.
  [[nodiscard]] uint32_t file(const std::string &name) const {
    return image.base + image.file(fvimage::parseGuid(name))->offset;
  }
  sim::Boot &boot(const sim::BootOptions &options = {}) { return machine->startBoot(options); }
};

// A file entry of a description.
inline nlohmann::json File(const std::string &type, const std::string &name, uint32_t bodySize) {
  return {{"type", type}, {"name", name}, {"bodySize", bodySize}};
}

// GUIDs used across tests. The two refresh names are those of the module's list.
inline const std::string kRefreshRaw = "0DCA793A-EA96-42D8-BD7B-DC7F684E38C1";
inline const std::string kRefreshFreeform = "3FD1D3A2-99F7-420B-BC69-8BB1D492A332";
inline std::string Guid(unsigned n) { // distinct, readable test GUIDs
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-00000000%04X", 0xF5000000u + n, n);
  return text;
}

// One FV with a PEI core: the smallest flash a boot runs on.
inline nlohmann::json MinimalImage() {
  return {{"base", "0xEFF00000"},
          {"size", "0x100000"},
          {"volumes", nlohmann::json::array(
                          {{{"id", "boot"},
                            {"offset", 0},
                            {"length", "0x100000"},
                            {"files", nlohmann::json::array({File("PEI_CORE", Guid(1), 64)})}}})}};
}

} // namespace testsupport
