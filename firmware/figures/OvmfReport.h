// Sizes of the PE32 sections of the PEIMs per FV, read from the report that
// UEFIExtract writes next to an extracted image ("<image>.report.txt").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace figures {

struct PeimVolume {
  std::string name;                // FV name column as reported
  std::vector<uint32_t> pe32Sizes; // section sizes, 4-byte section header included
};

// Volumes holding at least one PEIM with a PE32 section, in report order.
// Throws std::runtime_error when the report cannot be read.
[[nodiscard]] std::vector<PeimVolume> readPeimVolumes(const std::filesystem::path &report);

// Median of a non-empty list; for an even count the mean of the middle two,
// rounded down.
[[nodiscard]] uint32_t median(std::vector<uint32_t> values);

} // namespace figures
