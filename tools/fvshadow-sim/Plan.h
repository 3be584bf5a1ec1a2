// `fvshadow-sim plan`: what a boot at memory discovery would shadow, by the
// module's own ROM layout and FV-list code run on the simulated platform.
#pragma once

#include "Platform.h"

#include "module/discovery/FvList.h"
#include "module/record/RomImageRecord.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fvsim {

struct PlannedArea {
  ROM_LAYOUT_AREA area;
  FV_AREA_VERDICT verdict;
  int fvIndex; // index in the record when listed, else -1
};

struct Plan {
  std::string image;
  uint32_t base = 0;
  uint32_t size = 0;
  uint32_t bootFv = 0;
  std::string layout; // "image", "synthesize"; empty when there is none
  std::optional<EFI_GUID> stopFile;
  std::vector<PlannedArea> areas;
  HOB_ROM_IMAGE record{};
  std::vector<EFI_GUID> fileNames; // names of record.File entries
};

[[nodiscard]] Plan makePlan(const PlatformChoice &choice, std::optional<EFI_GUID> stopFile);

[[nodiscard]] const char *verdictReason(FV_AREA_VERDICT verdict);
[[nodiscard]] nlohmann::json planJson(const Plan &plan);
[[nodiscard]] std::string planText(const Plan &plan);

} // namespace fvsim
