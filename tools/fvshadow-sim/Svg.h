// `--svg FILE`: a flash -> RAM map as an SVG picture. Flash on the left at
// scale, each ROM layout area or FV a box with its used part shaded and its
// copy mode and sizes named; skipped areas hatched with the reason; RAM on
// the right, each copy a box joined to its FV, and the save page; each column
// states its scale, and every label fits its box. Elements carry data- attributes with the
// report's values (data-address, data-size, data-used, data-ram, data-copy,
// data-verdict), so that a test can check the picture against the report.
#pragma once

#include "Plan.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace fvsim {

[[nodiscard]] std::string planSvg(const Plan &plan);
// One map per boot of the report, or of boot `only` (numbered from 1): its
// copies joined to their FVs, its save page; throws when there is no such boot.
[[nodiscard]] std::string reportSvg(const nlohmann::json &report,
                                    std::optional<unsigned> only = std::nullopt);

} // namespace fvsim
