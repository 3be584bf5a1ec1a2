// `fvshadow-sim run` and `demo`: a chain of boots of the module on one
// simulated machine, with the platform and the OS acting between boots, and
// a report of what the module did in each.
#pragma once

#include "Platform.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fvsim {

struct ScenarioOptions {
  // Where relative paths of the scenario are taken from.
  std::filesystem::path baseDir;
  // When set, each boot's RAM copies and saved page are written here.
  std::optional<std::filesystem::path> dumpDir;
};

// Runs every boot of the scenario and returns the report: {"platform": ...,
// "boots": [one object per boot]}. Throws std::runtime_error on a bad scenario.
[[nodiscard]] nlohmann::json runScenario(const nlohmann::json &scenario,
                                         const ScenarioOptions &options);

// The report for a person: per boot the course and why, the flash -> RAM map,
// bytes read against the lower bound, pages, what was re-pointed, POST codes.
[[nodiscard]] std::string reportText(const nlohmann::json &report);

// The built-in sample platform and its scenario.
[[nodiscard]] nlohmann::json demoScenario();

} // namespace fvsim
