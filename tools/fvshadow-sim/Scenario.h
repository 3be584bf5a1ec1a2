// `fvshadow-sim run` and `demo`: a chain of boots of the module on one
// simulated machine, with the platform and the OS acting between boots, and
// a report of what the module did in each.
//
// Scenario (numbers are integers or hex strings):
//   image          "sample", a flash image, or an image description (.json)
//   base, bootFv   flash address of the image; offset of the boot FV
//   layout         "image" (the "ROML" block) | "synthesize" (one area per FV)
//   memory         { base, size } of permanent memory
//   cmos           { "index": value } in the bank behind ports 0x72/0x73
//   variables      { "Setup" | "HobRomImage" | name: { guid, size, bytes:
//                  { "offset": value }, address, delete } }
//   pcd            { "token": value }
//   copyLimitFile  GUID of the stop file named by the copy-limit PPI
//   fv2            [ { base, length } ]: FV2 HOBs, each with a memory-
//                  allocation HOB at the page below its base
//   boots[]        mode, modeAtMemoryDiscovered, modeAtEndOfPei (FULL, S3,
//                  RECOVERY, FLASH_UPDATE, ... or a number);
//                  dispatched ("default": the first half of the boot FV's
//                  PEIMs, "all", "none" or [GUID]); notifyOrder
//                  ("registration" | "reverse"); fail [ { service, call,
//                  status } ] counted per boot from 1; setup { "byte": value };
//                  cmosBefore; variables (as above, before the boot);
//                  fv2 (as above, in place of the scenario's for this boot;
//                  a base of 0 has the platform allocate the FV's pages first);
//                  os ("scribble" | "preserve"); tamper [ { offset, value } ]
//                  into the saved page after the boot's OS step.
// Each boot's report has "cpu": {"mode"}, and in emulated mode the guest
// instructions, lowest ESP, stack depth (beside the firmware build's static
// figure), the module's direct flash reads and where the module ran; a fault
// of module code makes the course "failed" and adds "fault": {kind, eip,
// function, address}.
// Between boots the platform stores a saved record's address in
// "HobRomImage" after a boot that saved it, then the OS runs.
#pragma once

#include "Platform.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fvsim {

// How module code runs: natively (the host build linked in) or emulated (the
// firmware build's bytes under CPU emulation). Parity runs both and throws
// std::runtime_error naming every difference of the two reports beyond the
// boots' "cpu" field; it returns the emulated report.
enum class CpuMode { Native, Emulated, Parity };

// The mode named by the environment variable FVSHADOW_CPU ("native",
// "emulated" or "parity"); native when it is unset. Throws on another value.
[[nodiscard]] CpuMode cpuModeFromEnvironment();
[[nodiscard]] CpuMode parseCpuMode(const std::string &name);

struct ScenarioOptions {
  CpuMode cpu = cpuModeFromEnvironment();
  // Where relative paths of the scenario are taken from.
  std::filesystem::path baseDir;
  // When set, each boot's RAM copies and saved page are written here.
  std::optional<std::filesystem::path> dumpDir;
};

// Runs every boot of the scenario and returns the report: {"platform": ...,
// "boots": [one object per boot]}. A boot that found a "HobRomImage" variable
// carries "savedCopyCheck": whether the saved page was usable, else the first
// check that refused it and the FV (or file) it concerns, and the bytes of
// flash the checks read in place. Throws std::runtime_error on a bad scenario.
[[nodiscard]] nlohmann::json runScenario(const nlohmann::json &scenario,
                                         const ScenarioOptions &options);

// JSON pointers of the values where two reports differ, a boot's "cpu" field
// (the mode and what only emulation measures) left aside.
[[nodiscard]] std::vector<std::string> reportDifferences(const nlohmann::json &a,
                                                         const nlohmann::json &b);

// The report for a person: per boot the course and why, the flash -> RAM map,
// bytes read against the lower bound, pages, what was re-pointed, POST codes.
[[nodiscard]] std::string reportText(const nlohmann::json &report);

// The built-in sample platform and its scenario.
[[nodiscard]] nlohmann::json demoScenario();

} // namespace fvsim
