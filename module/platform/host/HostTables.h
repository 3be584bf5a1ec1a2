// The host build's module lists (see module/ModuleTables.h): the firmware
// build's lists until a simulator run sets its own. Setting takes effect for
// every later call into the module; reset() restores the built-in lists.
#pragma once
#include "module/policy/Policy.h"

#include <vector>

namespace hosttables {

constexpr unsigned kMaxRefreshFiles = 32;
constexpr unsigned kMaxFileByFileFvs = 32;
constexpr unsigned kMaxHooks = 16;

struct Lists {
  std::vector<EFI_GUID> refreshFiles; // none may have Data1 0
  std::vector<UINT32> fileByFileFvs;  // none may be 0xFFFFFFFF
  std::vector<REUSE_POLICY_HOOK> reuseHooks;
  std::vector<COPY_OPTION_HOOK> optionHooks;
};

// The lists as the module reads them now.
[[nodiscard]] Lists current();
// The lists of the firmware build.
[[nodiscard]] Lists builtIn();
// Installs lists; false (and nothing changed) when one holds its sentinel or
// exceeds its capacity.
[[nodiscard]] bool set(const Lists &lists);
void reset();

} // namespace hosttables
