// The module's build-time lists for a run: the firmware's by default, or a
// platform's own, given by a scenario's "lists" or plan's options. Addresses
// are real; the host build's table receives them as the simulator runs them.
#pragma once

#include "Platform.h"

#include "module/platform/host/HostTables.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fvsim {

// Only the host build's module reads these lists. A module image run by an
// emulated CPU carries the firmware's lists as constants, so a run that sets
// others (ModuleLists::builtIn false) must use an image built with them or
// be refused, saying so.

// The lists as a user gives them; an absent list keeps the firmware's.
struct ListsOption {
  std::vector<std::string> refreshFiles;  // GUIDs
  std::vector<std::string> fileByFileFvs; // real flash addresses
  std::string reuseHooks;                 // "A,B" or "none"; empty: built in
  std::string optionHooks;                // "A,B" or "none"; empty: built in
};

// The hooks a list may name, in no particular order.
[[nodiscard]] std::vector<std::string> reuseHookNames();
// Option hooks the simulator offers a platform's list: AllowReuse sets
// Setup247 to 1 and Setup246 to 0; RequireFresh sets Setup246 to 1.
[[nodiscard]] std::vector<std::string> optionHookNames();

// NOLINTNEXTLINE(bugprone-exception-escape): its implicit members move a json, which cannot throw.
struct ModuleLists {
  hosttables::Lists lists; // as the simulator runs them
  nlohmann::json shown;    // as the user reads them: real addresses, names
  bool builtIn = true;     // the firmware's own lists
};

// From plan's options; throws std::runtime_error naming the option.
[[nodiscard]] ModuleLists listsFromOptions(const ListsOption &option,
                                           const LoadedPlatform &platform);
// From a scenario's checked "lists" object (or null).
[[nodiscard]] ModuleLists listsFromScenario(const nlohmann::json &lists,
                                            const LoadedPlatform &platform);

// Installs lists in the host build's table for its lifetime.
class ScopedLists {
public:
  explicit ScopedLists(const ModuleLists &lists);
  ~ScopedLists();
  ScopedLists(const ScopedLists &) = delete;
  ScopedLists &operator=(const ScopedLists &) = delete;
};

// The firmware's file-by-file address, real.
[[nodiscard]] uint32_t builtInFileByFileFv();

} // namespace fvsim
