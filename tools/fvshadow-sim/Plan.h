// `fvshadow-sim plan`: what a boot at memory discovery would shadow, by the
// module's own ROM layout and FV-list code run on the simulated platform,
// with the build-time lists in force.
#pragma once

#include "Lists.h"
#include "Platform.h"

#include "module/discovery/FvList.h"
#include "module/record/RomImageRecord.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fvsim {

struct PlannedArea {
  ROM_LAYOUT_AREA area; // Address made real
  FV_AREA_VERDICT verdict;
  int fvIndex; // index in the record when listed, else -1
};

// NOLINTNEXTLINE(bugprone-exception-escape): its implicit members move a json, which cannot throw.
struct Plan {
  std::string image;
  uint32_t base = 0; // real
  uint32_t size = 0;
  uint32_t bootFv = 0; // real
  std::string layout;  // "image", "synthesize"; empty when there is none
  std::optional<EFI_GUID> stopFile;
  std::vector<PlannedArea> areas;
  HOB_ROM_IMAGE record{};            // flash addresses made real
  std::vector<EFI_GUID> fileNames;   // names of record.File entries
  std::vector<std::string> problems; // what the image scanner met
  nlohmann::json lists;              // the build-time lists in force
};

[[nodiscard]] Plan makePlan(const PlatformChoice &choice, std::optional<EFI_GUID> stopFile,
                            const ListsOption &lists = {});

[[nodiscard]] const char *verdictReason(FV_AREA_VERDICT verdict);
// Why an area does not qualify, from its Type and Attributes.
[[nodiscard]] std::string qualifyReason(const ROM_LAYOUT_AREA &area);
[[nodiscard]] std::string areaTypeName(uint32_t type);
[[nodiscard]] std::string areaAttributeNames(uint32_t attributes);
[[nodiscard]] nlohmann::json planJson(const Plan &plan);
[[nodiscard]] std::string planText(const Plan &plan);

} // namespace fvsim
