// The host's reading of the saved page, for the report: whether it could
// steer a boot and, if not, why. The module's check built for the host (not
// the shipped image) runs on the state the memory-discovered callback finds,
// without changing the boot; it reads flash where the platform presents it
// to native module code, so it needs the native CPU (Boot::unobserved).
#pragma once

#include "module/record/RecordLookup.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace fvsim {

struct SavedPageCheck {
  SAVED_PAGE_VERDICT verdict;
  std::optional<uint32_t> fvBase;     // of the FV entry the verdict names, as the page held it
  uint64_t flashBytesReadInPlace = 0; // bytes of flash the check read where they lie, each once
};

// Arranges for options to run the host-built check of the saved page at
// variable just before memory discovery; the result lands in *check.
void observeSavedPageCheck(sim::BootOptions &options, uint64_t variable,
                           std::optional<SavedPageCheck> *check);

// {"usable", "check", "reason", "fv", "file"}: a verdict in the report's words.
[[nodiscard]] nlohmann::json savedVerdictJson(const SAVED_PAGE_VERDICT &verdict);
// {"usable", "check", "reason", "fv", "file", "fvBase", "flashBytesReadInPlace"}.
[[nodiscard]] nlohmann::json savedPageCheckJson(const SavedPageCheck &check);

// One line: "FV 1 at 0xEFE80000: the copy does not start with ...".
[[nodiscard]] std::string savedPageRefusal(const nlohmann::json &check);

} // namespace fvsim
