// The test guests of tests/emu/fixture (built with the firmware toolchain) as
// the firmware build would leave them: PE32 made TE, not rebased, with the
// symbols of their map file.
#pragma once

#include "emu/EmulatedCpu.h"
#include "te/TeImage.h"

#include <filesystem>
#include <string>
#include <vector>

inline const std::filesystem::path kGuestDir =
    std::filesystem::path(FVSHADOW_BINARY_DIR) / "tests/emu/fixture";

// NAME.efi and NAME.map of the fixture directory.
inline emu::ModuleImage GuestImage(const std::string &name) {
  std::vector<uint8_t> pe = te::readFile(kGuestDir / (name + ".efi"));
  te::padRelocSection(pe);
  emu::ModuleImage image;
  image.te = te::convertPeToTe(pe);
  image.symbols = emu::readMapFile(kGuestDir / (name + ".map"));
  return image;
}
