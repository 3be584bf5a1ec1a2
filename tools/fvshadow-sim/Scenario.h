// `fvshadow-sim run` and `demo`: a chain of boots of the module on one
// simulated machine, with the platform and the OS acting between boots, and
// a report of what the module did in each (fields in docs/REPORT.md).
//
// Scenario (numbers are integers or strings "0x..." / decimal; addresses are
// the platform's real ones):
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
//   digestVariable true: the platform stores and locks "HobRomImageDigest"
//                  and says so to the module (PCD token 6)
//   lists          the module's build-time lists for this run, each in place
//                  of the built-in one: { fileByFileFvs: [address],
//                  refreshFiles: [GUID], reuseHooks: [IsFreshCopyNeededBy-
//                  Options | IsFreshCopyNeededBySetup], optionHooks:
//                  [AllowReuse | RequireFresh] } (Lists.h)
//   peiCore        the simulated PEI core: { layout: "module" (the layout the
//                  module was built for, the default) | "documented" |
//                  "ovmf-2022.11", garbage: [ fvCount | table | entry0 |
//                  fvHeader | handles | signature | peimCount ]: what a
//                  reader finds at the layout's offsets in place of the core's
//                  data }; a boot's peiCore overrides the scenario's keys
//   boots[]        at least one; mode, modeAtMemoryDiscovered, modeAtEndOfPei
//                  (FULL, S3, RECOVERY, FLASH_UPDATE, ... or a number);
//                  dispatched ("default": the first half of the boot FV's
//                  PEIMs that the core lists, i.e. of those among its first
//                  64 PEIM and combined files; "all", "none" or [GUID]);
//                  peimStates { GUID: state } over that (2: registered for
//                  shadow, 3: done in the ovmf-2022.11 core); peiCore;
//                  notifyOrder
//                  ("registration" | "reverse"); fail [ { service, call,
//                  status } ] counted per boot from 1 (call 0: every call);
//                  an entry that never fires is a warning; setup { "byte": value };
//                  cmosBefore; variables (as above, before the boot);
//                  fv2 (as above, in place of the scenario's for this boot;
//                  a base of 0 has the platform allocate the FV's pages first);
//                  os ("scribble" | "preserve"); tamper [ { offset, value } ]
//                  into the saved page after the boot's OS step; corrupt
//                  [ { fv, offset, value | xor } ] into a RAM copy after the
//                  OS step (fv: index in the saved record or flash address);
//                  digestVariable ("write" | "omit" | "corrupt"): what the
//                  platform does with "HobRomImageDigest" after the boot;
//                  flashWrite [ { address, hex } ]: bytes written to flash
//                  before the boot, at real addresses (an update; the judge
//                  checks copies against flash as it is then);
//                  copyLimitFile: the boot's stop file, a GUID or null for
//                  no copy-limit PPI, in place of the scenario's;
//                  expect { course, why, statuses: { callback: status |
//                  "not run" }, sound, flashBytesCopied, pagesAllocated,
//                  port80 }: what the boot must show; a run with an unmet
//                  expectation fails.
// Each boot's report has "cpu": {"mode"}, and in emulated mode the guest
// instructions, lowest ESP, stack depth (beside the firmware build's static
// figure), the module's direct flash reads and where the module ran; a fault
// of module code makes the course "failed" and adds "fault": {kind, eip,
// function, address}.
// Between boots the platform stores a saved record's address in
// "HobRomImage" after a boot that saved it, and the digest of its record and book
// in "HobRomImageDigest" when it provides it; then the OS runs. Keys starting
// with '_' are comments, in every object; no other key is.
//
// Every key is checked before the run (checkScenario): an unknown key, a
// value of the wrong type or an unknown value of an enumerated key is an
// error naming its JSON path (boots[2].mode) and what is allowed. To add a
// key: one line in the table of its object in ScenarioKeys.cpp (name and
// the check of its value, from ScenarioValues.h or a new one there), its
// reading in runScenario, and its line in this list.
//
// Report figures per boot: flashBytesCopied, the bytes CopyMem copied out of
// flash; flashBytesLowerBound, what the course had to read (exactly as
// judge::flashLowerBound counts it); unownedWrites, bytes of permanent
// memory changed outside every memory-allocation HOB, whoever wrote them;
// strayWrites, each CopyMem or SetMem into permanent memory that no single
// reserved range covers.
#pragma once

#include "Platform.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fvsim {

// How module code runs: natively (the host build linked in) or emulated (the
// firmware build's bytes under CPU emulation). Parity runs both and throws
// std::runtime_error naming every difference of the two reports beyond the
// boots' "cpu" field; it returns the emulated report. A scenario with "lists"
// (the host build's tables) runs natively, in parity mode too; emulated it is
// refused, since the firmware image carries the lists it was built with.
enum class CpuMode { Native, Emulated, Parity };

// The mode named by the environment variable FVSHADOW_CPU ("native",
// "emulated" or "parity"); native when it is unset. Throws on another value.
[[nodiscard]] CpuMode cpuModeFromEnvironment();
[[nodiscard]] CpuMode parseCpuMode(const std::string &name);

// Bumped when a report field changes meaning or goes away.
constexpr unsigned kReportSchemaVersion = 2;

struct ScenarioOptions {
  CpuMode cpu = cpuModeFromEnvironment();
  // Where relative paths of the scenario are taken from.
  std::filesystem::path baseDir;
  // When set, each boot's RAM copies and saved page are written here.
  std::optional<std::filesystem::path> dumpDir;
  // When set, each boot's report goes here as soon as the boot is judged,
  // with the report's "platform", and the returned report's "boots" stays
  // empty: a run of any length then holds one boot's report at a time.
  std::function<void(const nlohmann::json &platform, const nlohmann::json &boot)> onBoot;
};

// Throws values::Error (a std::runtime_error) naming the JSON path of the
// first key or value that the run would not understand.
void checkScenario(const nlohmann::json &scenario);

// Checks the scenario, runs every boot and returns the report:
// {"schemaVersion", "tool", "platform", "boots": [one object per boot],
// "sound"}. "sound" is false when a boot is not sound or misses an
// expectation. A boot that found a "HobRomImage" variable carries
// "savedPageCheck", the host's reading of the saved page: whether it was
// usable, else the first check that refused it and the FV (or file) it
// concerns, and the bytes of flash the checks read in place. Throws
// std::runtime_error on a bad scenario or image.
[[nodiscard]] nlohmann::json runScenario(const nlohmann::json &scenario,
                                         const ScenarioOptions &options);

// JSON pointers of the values where two reports differ, a boot's "cpu" field
// (the mode and what only emulation measures) left aside.
[[nodiscard]] std::vector<std::string> reportDifferences(const nlohmann::json &a,
                                                         const nlohmann::json &b);

// The report for a person: per boot the course and why, the flash -> RAM map,
// bytes read against the lower bound, pages, what was re-pointed, POST codes,
// and what made a boot unsound or missed its expectation.
[[nodiscard]] std::string reportText(const nlohmann::json &report);
// Its three parts, for a report printed boot by boot: the platform, one
// boot, the verdict.
[[nodiscard]] std::string reportHeaderText(const nlohmann::json &platform);
[[nodiscard]] std::string bootText(const nlohmann::json &boot);
[[nodiscard]] std::string reportFooterText(bool sound);

// The built-in sample platform and its scenario.
[[nodiscard]] nlohmann::json demoScenario();

} // namespace fvsim
