// `--svg FILE`: a flash -> RAM map as an SVG picture. Flash on the left at
// scale, each ROM layout area or FV a box with its used part shaded and its
// copy mode named; skipped areas hatched with the reason; RAM on the right,
// each copy a box joined to its FV. Elements carry data- attributes with the
// report's values (data-address, data-size, data-used, data-ram, data-copy,
// data-verdict), so that a test can check the picture against the report.
#pragma once

#include "Plan.h"

#include <nlohmann/json.hpp>

#include <string>

namespace fvsim {

[[nodiscard]] std::string planSvg(const Plan &plan);
// The map of the first boot of the report that has RAM copies (or of the
// first boot when none has).
[[nodiscard]] std::string reportSvg(const nlohmann::json &report);

} // namespace fvsim
