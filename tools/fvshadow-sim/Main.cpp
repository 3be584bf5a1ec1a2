// fvshadow-sim: runs the fvshadow module on a simulated platform and reports
// what it does to the flash image.
#include "Plan.h"
#include "Scenario.h"

#include "fvimage/FvImage.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace {

int run(int argc, char **argv) {
  CLI::App app{"Runs the fvshadow PEI module on a simulated platform"};
  app.require_subcommand(1);

  fvsim::PlatformChoice choice;
  std::string base, bootFv, stopFile, layout = "image";
  bool json = false;

  CLI::App *plan = app.add_subcommand("plan", "What a boot at memory discovery would shadow");
  plan->add_option("IMAGE", choice.image, "flash image, description (.json) or 'sample'")
      ->required();
  plan->add_option("--base", base, "flash address of the image's first byte");
  plan->add_option("--boot-fv", bootFv, "offset of the boot FV in the image");
  plan->add_option("--stop-file", stopFile, "GUID of the stop file named by the copy-limit PPI");
  plan->add_option("--layout", layout, "where the ROM layout comes from")
      ->check(CLI::IsMember({"image", "synthesize"}));
  plan->add_flag("--json", json, "machine-readable output");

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

  CLI11_PARSE(app, argc, argv);
  try {
    if (!base.empty()) {
      choice.base = static_cast<uint32_t>(fvsim::parseNumber(base, "--base"));
    }
    if (!bootFv.empty()) {
      choice.bootFv = static_cast<uint32_t>(fvsim::parseNumber(bootFv, "--boot-fv"));
    }
    choice.layout =
        layout == "synthesize" ? fvsim::LayoutSource::Synthesize : fvsim::LayoutSource::Image;
    if (plan->parsed()) {
      std::optional<EFI_GUID> stop;
      if (!stopFile.empty()) {
        stop = fvimage::parseGuid(stopFile);
      }
      fvsim::Plan result = fvsim::makePlan(choice, stop);
      std::cout << (json ? fvsim::planJson(result).dump(2) + "\n" : fvsim::planText(result));
    } else {
      fvsim::ScenarioOptions options;
      options.cpu = fvsim::parseCpuMode(cpu);
      nlohmann::json scenario;
      if (run->parsed()) {
        scenario = nlohmann::json::parse(fvimage::readBinary(scenarioPath));
        options.baseDir = std::filesystem::path(scenarioPath).parent_path();
      } else {
        scenario = fvsim::demoScenario();
      }
      if (!dumpDir.empty()) {
        options.dumpDir = dumpDir;
      }
      nlohmann::json report = fvsim::runScenario(scenario, options);
      std::cout << (json ? report.dump(2) + "\n" : fvsim::reportText(report));
    }
  } catch (const std::exception &e) {
    std::cerr << "fvshadow-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

} // namespace

// run() reports the tool's own errors; what reaches here was thrown while the
// command line was being set up or parsed (e.g. memory exhausted).
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-sim: " << error.what() << "\n";
    return 1;
  }
}
