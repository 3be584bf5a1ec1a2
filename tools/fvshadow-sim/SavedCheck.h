// Why a saved copy could not steer a boot, for the report: the module's own
// check, run as the memory-discovered callback will run it, without changing
// the boot.
#pragma once

#include "module/record/RecordLookup.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace fvsim {

struct SavedCopyCheck {
  SAVED_PAGE_VERDICT verdict;
  std::optional<uint32_t> fvBase; // of the FV entry the verdict names, as the page held it
  uint64_t flashBytesRead = 0;    // bytes of flash the check read where they lie, each once
};

// Arranges for options to run the module's saved-copy check of the page at
// variable just before memory discovery; the result lands in *check.
void observeSavedCopyCheck(sim::BootOptions &options, uint64_t variable,
                           std::optional<SavedCopyCheck> *check);

// {"usable", "check", "reason", "fv", "file"}: a verdict in the report's words.
[[nodiscard]] nlohmann::json savedVerdictJson(const SAVED_PAGE_VERDICT &verdict);
// {"usable", "check", "reason", "fv", "file", "fvBase", "flashBytesRead"}.
[[nodiscard]] nlohmann::json savedCopyCheckJson(const SavedCopyCheck &check);

// One line: "FV 1 at 0xEFE80000: the copy does not start with ...".
[[nodiscard]] std::string savedCopyRefusal(const nlohmann::json &check);

} // namespace fvsim
