// fvshadow-sim: runs the fvshadow module on a simulated platform and reports
// what it does to the flash image.
#include "Plan.h"

#include "fvimage/FvImage.h"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char **argv) {
  CLI::App app{"Runs the fvshadow PEI module on a simulated platform"};
  app.require_subcommand(1);

  fvsim::PlatformSpec spec;
  std::string base, bootFv, stopFile, layout = "image";
  bool json = false;

  CLI::App *plan = app.add_subcommand("plan", "What a boot at memory discovery would shadow");
  plan->add_option("IMAGE", spec.image, "flash image, description (.json) or 'sample'")
      ->required();
  plan->add_option("--base", base, "flash address of the image's first byte");
  plan->add_option("--boot-fv", bootFv, "offset of the boot FV in the image");
  plan->add_option("--stop-file", stopFile, "GUID of the stop file named by the copy-limit PPI");
  plan->add_option("--layout", layout, "where the ROM layout comes from")
      ->check(CLI::IsMember({"image", "synthesize"}));
  plan->add_flag("--json", json, "machine-readable output");

  CLI11_PARSE(app, argc, argv);
  try {
    if (!base.empty()) {
      spec.base = static_cast<uint32_t>(fvsim::parseNumber(base, "--base"));
    }
    if (!bootFv.empty()) {
      spec.bootFv = static_cast<uint32_t>(fvsim::parseNumber(bootFv, "--boot-fv"));
    }
    spec.layout = layout == "synthesize" ? fvsim::LayoutSource::Synthesize
                                         : fvsim::LayoutSource::Image;
    if (plan->parsed()) {
      std::optional<EFI_GUID> stop;
      if (!stopFile.empty()) {
        stop = fvimage::parseGuid(stopFile);
      }
      fvsim::Plan result = fvsim::makePlan(spec, stop);
      std::cout << (json ? fvsim::planJson(result).dump(2) + "\n" : fvsim::planText(result));
    }
  } catch (const std::exception &e) {
    std::cerr << "fvshadow-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
