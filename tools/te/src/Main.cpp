// fvshadow-te: PE32 -> TE conversion, the PEIM packager and the image checks
// of the firmware build. Numbers take a 0x prefix for hex.
#include "fvshadow/Version.h"
#include "te/PeimFile.h"
#include "te/TeImage.h"

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace {

// Reads the whole file and has inspectTe validate it before the first line is printed, so a
// malformed image gives no partial listing. The exception goes to the handler in run().
void printInfo(const std::string &path) {
  std::vector<uint8_t> bytes = te::readFile(path);
  te::TeInfo info = te::inspectTe(bytes);
  const EFI_TE_IMAGE_HEADER &h = info.header;
  std::printf("TE image %s: %zu bytes (0x%zX)\n", path.c_str(), info.size, info.size);
  std::printf("  Machine 0x%04X  Subsystem %u  StrippedSize 0x%X  AddressOfEntryPoint 0x%X  "
              "BaseOfCode 0x%X  ImageBase 0x%" PRIX64 "\n",
              h.Machine, h.Subsystem, h.StrippedSize, h.AddressOfEntryPoint, h.BaseOfCode,
              static_cast<uint64_t>(h.ImageBase));
  std::printf("  %u sections:\n", h.NumberOfSections);
  for (const auto &section : info.sections) {
    std::printf("    %-8s RVA 0x%05X  virtual 0x%05X  raw 0x%05X (%u bytes)  flags 0x%08X\n",
                section.name.c_str(), section.virtualAddress, section.virtualSize, section.rawSize,
                section.rawSize, section.characteristics);
  }
  // Counts the HIGHLOW entries only. inspectTe passes over other relocation types without an
  // error, so this number can be lower than the number of entries in the table.
  std::printf("  base relocations: %zu HIGHLOW words\n", info.highLowOffsets.size());
}

// Returns the exit code of the process: 0 on success, 1 when an operation throws or check-xip
// finds problems. CLI11_PARSE can return earlier with a code of its own.
int run(int argc, char **argv) {
  CLI::App app{"fvshadow-te: TE images and the module's FFS PEIM file"};
  // Exactly one subcommand must be given, so one branch of the chain below runs.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("fvshadow-te ") + FVSHADOW_VERSION + " (commit " +
                                        FVSHADOW_COMMIT + ")");
  // The subcommands share these variables. CLI11 stores references to them and fills them during
  // the parse, so they must stay alive until it is done. One subcommand runs per call, so the
  // sharing causes no clash.
  std::string input, output, guidText;
  uint32_t address = 0;
  int erasePolarity = 1;

  auto *convert = app.add_subcommand("convert", "PE32 -> TE, optionally rebased for XIP");
  convert->add_option("input", input, "PE32 image")->required();
  convert->add_option("-o,--output", output, "TE image")->required();
  // The option pointer is kept so that the code can tell an absent option from an address of 0,
  // which is a valid request to rebase.
  auto *xip = convert->add_option("--xip-address", address,
                                  "flash address of the TE header: rebase for execute in place");

  auto *peim = app.add_subcommand("peim", "package a TE image as an FFS PEIM file");
  peim->add_option("input", input, "TE image")->required();
  peim->add_option("-o,--output", output, "FFS file")->required();
  peim->add_option("--guid", guidText, "file name (default: the module's own)");
  // The range check rejects other numbers during the parse, so the later conversion to bool sees
  // only 0 or 1.
  peim->add_option("--erase-polarity", erasePolarity, "erase polarity of the target FV")
      ->check(CLI::Range(0, 1));

  auto *rebase = app.add_subcommand("rebase-peim", "rebase the TE image of a PEIM file for XIP");
  rebase->add_option("input", input, "FFS file")->required();
  rebase->add_option("-o,--output", output, "FFS file")->required();
  rebase->add_option("--file-address", address, "flash address of the FFS file header")->required();

  auto *pad = app.add_subcommand("pad-reloc", "round .reloc's virtual size up to its raw size");
  pad->add_option("input", input, "PE32 image")->required();
  pad->add_option("-o,--output", output, "PE32 image")->required();

  auto *check = app.add_subcommand("check-xip", "fail on writable or size-mismatched sections");
  check->add_option("input", input, "PE32 image")->required();

  auto *info = app.add_subcommand("info", "print a TE image's header and sections");
  info->add_option("input", input, "TE image")->required();

  // The macro contains a return: a parse error, --help or --version leaves run() here, before any
  // file is touched.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*convert) {
      std::vector<uint8_t> pe = te::readFile(input);
      // The conversion is an argument of writeFile, so it finishes before the output is opened. If
      // it throws, an existing output file is left as it was.
      te::writeFile(output, *xip ? te::convertPeToTe(pe, address) : te::convertPeToTe(pe));
    } else if (*peim) {
      te::PeimFileOptions options;
      // With no --guid, options.name keeps the default that PeimFileOptions gives it.
      if (!guidText.empty()) {
        options.name = te::parseGuid(guidText);
      }
      options.erasePolarity = erasePolarity != 0;
      te::writeFile(output, te::buildPeimFile(te::readFile(input), options));
    } else if (*rebase) {
      std::vector<uint8_t> ffs = te::readFile(input);
      te::rebasePeimFile(ffs, address);
      // The image is changed in memory and written only after the rebase has succeeded, so input
      // and output may name the same file.
      te::writeFile(output, ffs);
    } else if (*pad) {
      std::vector<uint8_t> pe = te::readFile(input);
      (void)te::padRelocSection(pe);
      // Written even when padRelocSection changed nothing, so a build step can rely on the output
      // being there after success.
      te::writeFile(output, pe);
    } else if (*check) {
      std::vector<std::string> problems = te::checkExecuteInPlace(te::readFile(input));
      for (const auto &problem : problems) {
        std::cerr << input << ": " << problem << "\n";
      }
      // All problems are listed on stderr before the exit code is chosen, so one run shows
      // everything there is to correct.
      return problems.empty() ? 0 : 1;
    } else if (*info) {
      printInfo(input);
    }
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-te: " << input << ": " << error.what() << "\n";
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
    std::cerr << "fvshadow-te: " << error.what() << "\n";
    return 1;
  }
}
