// fvshadow-sim: runs the fvshadow module on a simulated platform and reports
// what it does to the flash image.
#include "Plan.h"
#include "Record.h"
#include "Scenario.h"
#include "ScenarioValues.h"
#include "Svg.h"

#include "fvimage/FvImage.h"
#include "fvshadow/Version.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <unistd.h>

namespace {

// Exit codes, documented in --help and the README.
constexpr int kExitSound = 0;    // every boot sound, every expectation met
constexpr int kExitUnsound = 1;  // a boot not sound, or an expectation unmet
constexpr int kExitUsage = 2;    // the command line is wrong
constexpr int kExitBadInput = 3; // a scenario, image or file that cannot be used
// Runs of this many boots (or any emulated run) show progress on a terminal.
constexpr size_t kProgressBoots = 20;

const char *const kFooter = R"(Commands:
  plan IMAGE [--base ADDR] [--boot-fv OFFSET] [--stop-file GUID]
       [--layout image|synthesize] [--refresh-file GUID]... [--file-by-file ADDR]...
       [--reuse-hooks LIST] [--option-hooks LIST] [--json] [--svg FILE]
      What a boot at memory discovery would shadow, with the module's
      build-time lists in force.
  run SCENARIO.json [--json] [--dump DIR] [--svg FILE [--boot N]]
      A chain of boots described by a scenario, each judged for soundness
      and against the scenario's expectations.
  demo [--json] [--dump DIR]
      The built-in sample platform and its scenario.
  record FILE [--at ADDR] [--json]
      Decodes a saved page (a --dump output or bytes read from a
      machine's memory) into its fields and checks.

IMAGE is a flash image, an image description (.json) or "sample". Addresses
are the platform's real ones; flash in the top 256 MiB runs 0x10000000 lower
in the simulator, which reports never show.

Exit status:
  0  every boot is sound and meets its expectations (plan, record: done;
     record: the checks hold)
  1  a boot is not sound (failed course, invalid RAM copy, stray or unowned
     write, fewer flash bytes read than the copies need) or misses an
     expectation; record: a check failed
  2  usage error: unknown command or option, bad option value
  3  a scenario, image, description or record file that cannot be used
)";

std::string versionText(const char *program) {
  return std::string(program) + " " + FVSHADOW_VERSION + " (commit " + FVSHADOW_COMMIT + ")";
}

// CLI11 reports a parse error in its own words; this puts the program's name
// in front and gives every usage error one exit code.
int usageError(const std::string &message) {
  // Goes to stderr so that stdout carries nothing but reports, which matters to a caller that
  // parses --json output.
  std::cerr << "fvshadow-sim: " << message << "\nRun 'fvshadow-sim --help' for usage.\n";
  return kExitUsage;
}

// Tells an option left out (nullopt) from one given as an empty string, which is an error.
// Failures are rethrown as CLI::ValidationError, a kind of ParseError, so that run() ends with the
// usage status; a plain runtime_error would escape to main and end with 3.
std::optional<uint32_t> optionalNumber32(const CLI::App *command, const char *name,
                                         const std::string &text) {
  if (command->count(name) == 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    throw CLI::ValidationError(std::string(name) + ": needs a value, got an empty string");
  }
  try {
    return fvsim::parseNumber32(text, name);
  } catch (const std::runtime_error &e) {
    throw CLI::ValidationError(e.what());
  }
}

// Replaces an existing file. Output to a stream that failed to open does nothing and leaves it
// failed, so the test after the write also catches a path that cannot be opened.
void writeText(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  if (!out) {
    throw std::runtime_error(path + ": cannot write");
  }
}

int run(int argc, char **argv) {
  CLI::App app{"Runs the fvshadow PEI module on a simulated platform", "fvshadow-sim"};
  app.require_subcommand(1);
  app.footer(kFooter);
  app.set_version_flag("--version", versionText("fvshadow-sim"));

  fvsim::PlatformChoice choice;
  std::string base, bootFv, stopFile, layout = "image";
  bool json = false;
  fvsim::ListsOption lists;

  CLI::App *plan = app.add_subcommand("plan", "What a boot at memory discovery would shadow");
  plan->add_option("IMAGE", choice.image, "flash image, description (.json) or 'sample'")
      ->required();
  plan->add_option("--base", base, "flash address of the image's first byte");
  plan->add_option("--boot-fv", bootFv, "offset of the boot FV in the image");
  plan->add_option("--stop-file", stopFile, "GUID of the stop file named by the copy-limit PPI");
  plan->add_option("--layout", layout, "where the ROM layout comes from")
      ->check(CLI::IsMember({"image", "synthesize"}));
  plan->add_option("--refresh-file", lists.refreshFiles,
                   "GUID on the refresh list (repeat; replaces the built-in list)");
  plan->add_option("--file-by-file", lists.fileByFileFvs,
                   "flash address of an FV copied file by file (repeat; replaces the list)");
  plan->add_option("--reuse-hooks", lists.reuseHooks,
                   "comma-separated reuse hooks in calling order, or 'none'");
  plan->add_option("--option-hooks", lists.optionHooks,
                   "comma-separated copy-option hooks of the build, or 'none'");
  plan->add_flag("--json", json, "machine-readable output");
  std::string svgPath;
  plan->add_option("--svg", svgPath, "also draw the flash -> RAM map into this SVG file");

  std::string scenarioPath, dumpDir;
  CLI::App *run = app.add_subcommand("run", "A chain of boots described by a scenario");
  run->add_option("SCENARIO", scenarioPath, "scenario description (.json)")->required();
  CLI::App *demo = app.add_subcommand("demo", "The built-in sample platform and scenario");
  std::string cpu = "native";
  for (CLI::App *command : {run, demo}) {
    command->add_flag("--json", json, "machine-readable report");
    command->add_option("--cpu", cpu, "run the module natively or the firmware image emulated")
        ->check(CLI::IsMember({"native", "emulated"}));
    command->add_option("--dump", dumpDir, "write each boot's RAM copies and saved page here");
  }
  run->add_option("--svg", svgPath, "also draw each boot's flash -> RAM map into this SVG file");
  unsigned svgBoot = 0;
  CLI::Option *svgBootOption =
      run->add_option("--boot", svgBoot, "with --svg: draw only this boot (from 1)")
          ->check(CLI::PositiveNumber);

  std::string recordPath, recordAt;
  std::optional<uint64_t> recordAddress;
  CLI::App *record = app.add_subcommand("record", "Decodes a saved page");
  record->add_option("FILE", recordPath, "the page's bytes (at least 0x188)")->required();
  record->add_option("--at", recordAt, "the page's address, to check SaveAddress against");
  record->add_flag("--json", json, "machine-readable output");

  // An unknown command or option is named, with the closest known one.
  if (std::optional<std::string> unknown = toolcli::unknownWord(app, argc, argv)) {
    return usageError(*unknown);
  }

  if (std::optional<int> exit = toolcli::parseOrExit(app, "fvshadow-sim", [&] {
        app.parse(argc, argv);
        choice.base = optionalNumber32(plan, "--base", base);
        choice.bootFv = optionalNumber32(plan, "--boot-fv", bootFv);
        recordAddress = optionalNumber32(record, "--at", recordAt);
      })) {
    return *exit;
  }

  try {
    choice.layout =
        layout == "synthesize" ? fvsim::LayoutSource::Synthesize : fvsim::LayoutSource::Image;
    if (plan->parsed()) {
      std::optional<EFI_GUID> stop;
      if (!stopFile.empty()) {
        try {
          stop = fvimage::parseGuid(stopFile);
        } catch (const std::runtime_error &e) {
          return usageError(std::string("--stop-file: ") + e.what());
        }
      }
      fvsim::Plan result;
      try {
        result = fvsim::makePlan(choice, stop, lists);
      } catch (const fvsim::values::Error &e) {
        return usageError(e.what()); // a list option's value
      }
      if (!svgPath.empty()) {
        writeText(svgPath, fvsim::planSvg(result));
      }
      std::cout << (json ? fvsim::planJson(result).dump(2) + "\n" : fvsim::planText(result));
      return kExitSound;
    }
    if (record->parsed()) {
      const std::optional<uint64_t> at = recordAddress;
      fvsim::requireRegularFile(recordPath, "record file");
      nlohmann::json decoded;
      try {
        decoded = fvsim::decodeRecordFile(fvimage::readBinary(recordPath), at);
      } catch (const std::runtime_error &e) {
        throw std::runtime_error(recordPath + ": " + e.what());
      }
      std::cout << (json ? decoded.dump(2) + "\n" : fvsim::recordText(decoded));
      return decoded["valid"].get<bool>() && decoded["savedPageCheck"]["usable"].get<bool>()
                 ? kExitSound
                 : kExitUnsound;
    }
    fvsim::ScenarioOptions options;
    options.cpu = fvsim::parseCpuMode(cpu);
    nlohmann::json scenario;
    if (run->parsed()) {
      fvsim::requireRegularFile(scenarioPath, "scenario file");
      std::ifstream in(scenarioPath);
      try {
        scenario = nlohmann::json::parse(in);
      } catch (const nlohmann::json::parse_error &e) {
        std::string what = e.what();
        throw std::runtime_error(scenarioPath +
                                 ": not valid JSON: " + what.substr(what.find("] ") + 2));
      }
      options.baseDir = std::filesystem::path(scenarioPath).parent_path();
    } else {
      scenario = fvsim::demoScenario();
    }
    if (!dumpDir.empty()) {
      options.dumpDir = dumpDir;
    }
    // Without --svg, which draws every boot at the end, each boot is printed
    // as soon as it is judged and then dropped, so that memory stays flat
    // however many boots run; the output is the same document.
    const bool stream = svgPath.empty() && options.cpu != fvsim::CpuMode::Parity;
    // Read before the scenario is checked: anything but an object's array counts as none.
    const size_t total =
        scenario.is_object() && scenario.contains("boots") && scenario["boots"].is_array()
            ? scenario["boots"].size()
            : 0;
    // A progress line on a terminal, for runs that take a while.
    const bool progress = isatty(STDERR_FILENO) != 0 &&
                          (total >= kProgressBoots || options.cpu == fvsim::CpuMode::Emulated);
    size_t printed = 0;
    auto warn = [](const nlohmann::json &b) {
      for (const nlohmann::json &w : b["warnings"]) {
        std::cerr << "fvshadow-sim: warning: boot " << b["boot"].get<unsigned>() << ": "
                  << w.get<std::string>() << "\n";
      }
    };
    if (stream) {
      options.onBoot = [&](const nlohmann::json &platform, const nlohmann::json &boot) {
        if (progress) {
          std::cerr << "\r\033[K";
        }
        warn(boot);
        if (json) {
          std::string text = boot.dump(2);
          std::string indented = "    ";
          for (char c : text) {
            indented += c;
            if (c == '\n') {
              indented += "    ";
            }
          }
          std::cout << (printed == 0 ? "{\n  \"boots\": [\n" : ",\n") << indented;
        } else {
          std::cout << (printed == 0 ? fvsim::reportHeaderText(platform) : "")
                    << fvsim::bootText(boot);
        }
        std::cout.flush();
        printed++;
        if (progress && printed < total) {
          std::cerr << "fvshadow-sim: boot " << printed + 1 << " of " << total << " ..."
                    << std::flush;
        }
      };
      if (progress) {
        std::cerr << "fvshadow-sim: boot 1 of " << total << " ..." << std::flush;
      }
    }
    nlohmann::json report;
    try {
      report = fvsim::runScenario(scenario, options);
    } catch (const fvsim::values::Error &e) {
      if (progress) {
        std::cerr << "\r\033[K";
      }
      throw std::runtime_error((run->parsed() ? scenarioPath : std::string("demo scenario")) +
                               ": " + e.what());
    }
    if (stream) {
      if (json) {
        // The rest of the document, "boots" being its first key.
        report.erase("boots");
        std::cout << "\n  ],\n" << report.dump(2).substr(2) << "\n";
      } else {
        std::cout << fvsim::reportFooterText(report["sound"].get<bool>());
      }
      return report["sound"].get<bool>() ? kExitSound : kExitUnsound;
    }
    // A warning reaches stderr too, so that --json output alone does not hide it.
    for (const nlohmann::json &b : report["boots"]) {
      warn(b);
    }
    if (!svgPath.empty()) {
      std::string svg;
      try {
        svg = fvsim::reportSvg(
            report, svgBootOption->count() != 0 ? std::optional<unsigned>(svgBoot) : std::nullopt);
      } catch (const std::runtime_error &e) {
        return usageError(e.what());
      }
      writeText(svgPath, svg);
    }
    std::cout << (json ? report.dump(2) + "\n" : fvsim::reportText(report));
    return report["sound"].get<bool>() ? kExitSound : kExitUnsound;
  } catch (const nlohmann::json::exception &e) {
    // A value the checks let through by mistake: still no parser message.
    std::cerr << "fvshadow-sim: " << (run->parsed() ? scenarioPath : std::string("input"))
              << ": a value of the wrong type (JSON error " << e.id << ")\n";
    return kExitBadInput;
  } catch (const std::exception &e) {
    std::cerr << "fvshadow-sim: " << e.what() << "\n";
    return kExitBadInput;
  }
}

} // namespace

// run() reports the tool's own errors; what reaches here was thrown while the
// command line was being set up or parsed (e.g. memory exhausted).
int main(int argc, char **argv) {
  // Without this handler such an exception would end the process through std::terminate, with no
  // message of the tool's own and no documented status.
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-sim: " << error.what() << "\n";
    return kExitBadInput;
  }
}
