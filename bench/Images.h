// The images the benchmarks boot, generated from descriptions so that every
// size is exact and the same on every machine.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

// A 16 MiB flash ending at 4 GiB: NVRAM, a whole-copy DXE FV
// of 13.5 MiB, the file-by-file FV of the module's list (0xFFE80000) and a
// 1 MiB boot FV with the PEI core, the module, 90 PEIMs and the "ROML" file.
[[nodiscard]] nlohmann::json largeImage();

// A flash that is one boot FV holding the PEI core, the module, `peims`
// PEIMs of 256 bytes and the "ROML" file.
[[nodiscard]] nlohmann::json bootFvImage(unsigned peims);

// Builds a description and writes the image to dir/name.fd; returns its path.
std::filesystem::path writeImage(const nlohmann::json &description,
                                 const std::filesystem::path &dir, const std::string &name);

// A scenario of one fresh boot of an image with `memory` bytes of memory.
[[nodiscard]] nlohmann::json freshBoot(const std::string &image, uint32_t memory,
                                       const std::string &layout = "image");

} // namespace bench
