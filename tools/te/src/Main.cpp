// fvshadow-te: PE32 -> TE conversion, the PEIM packager and the image checks
// of the firmware build. Numbers take a 0x prefix for hex.
#include "fvshadow/Version.h"
#include "te/PeimFile.h"
#include "te/TeImage.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace {

// The 24-bit Size of an FFS file header that spans the whole file: what a
// PEIM file handed to `info` in place of its TE image looks like.
bool looksLikeFfsFile(const std::vector<uint8_t> &bytes) {
  if (bytes.size() < sizeof(EFI_FFS_FILE_HEADER)) {
    return false;
  }
  const uint32_t size = bytes[20] | (bytes[21] << 8) | (bytes[22] << 16);
  return size == bytes.size();
}

void printInfo(const std::string &path) {
  std::vector<uint8_t> bytes = te::readFile(path);
  te::TeInfo info;
  try {
    info = te::inspectTe(bytes);
  } catch (const te::Error &e) {
    if (e.fault() == te::Fault::NotTe && looksLikeFfsFile(bytes)) {
      throw te::Error(te::Fault::NotTe,
                      std::string(e.what()) +
                          ": this is an FFS file; 'info' reads the TE image inside it (extract "
                          "the TE section's body, or use fvshadow.te)");
    }
    throw;
  }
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
  std::printf("  base relocations: %zu HIGHLOW words\n", info.highLowOffsets.size());
}

// A 32-bit flash address on alignment bytes, or a usage error naming the option.
uint32_t flashAddress(const std::string &option, const std::string &text, uint32_t alignment,
                      const char *what) {
  const std::optional<uint64_t> number = toolcli::wholeNumber(text);
  if (!number) {
    throw CLI::ValidationError(option + ": '" + text + "' is not a number");
  }
  const uint64_t value = *number;
  if (value > 0xFFFFFFFFull) {
    throw CLI::ValidationError(option + ": " + text + " does not fit 32 bits");
  }
  if (value % alignment != 0) {
    throw CLI::ValidationError(option + ": " + text + " is not a multiple of " +
                               std::to_string(alignment) + " (" + what + ")");
  }
  return static_cast<uint32_t>(value);
}

int run(int argc, char **argv) {
  CLI::App app{"fvshadow-te: TE images and the module's FFS PEIM file", "fvshadow-te"};
  app.require_subcommand(1);
  app.footer("Numbers take a 0x prefix for hex.\n\nExit status:\n  0  done\n  1  check-xip: the "
             "image has a writable or size-mismatched section\n  2  usage error: unknown "
             "command or option, bad option value (an address above 32 bits or off its "
             "alignment)\n  3  an input that cannot be used (not a PE32, TE or FFS PEIM file "
             "this tool reads), or an output that cannot be written\n");
  app.set_version_flag("--version", std::string("fvshadow-te ") + FVSHADOW_VERSION + " (commit " +
                                        FVSHADOW_COMMIT + ")");
  std::string input, output, guidText, addressText;
  uint32_t address = 0;
  int erasePolarity = 1;

  auto *convert = app.add_subcommand("convert", "PE32 -> TE, optionally rebased for XIP");
  convert->add_option("input", input, "PE32 image")->required();
  convert->add_option("-o,--output", output, "TE image")->required();
  auto *xip = convert->add_option("--xip-address", addressText,
                                  "flash address of the TE header: rebase for execute in place");

  auto *peim = app.add_subcommand("peim", "package a TE image as an FFS PEIM file");
  peim->add_option("input", input, "TE image")->required();
  peim->add_option("-o,--output", output, "FFS file")->required();
  peim->add_option("--guid", guidText, "file name (default: the module's own)");
  peim->add_option("--erase-polarity", erasePolarity, "erase polarity of the target FV")
      ->check(CLI::Range(0, 1));

  auto *rebase = app.add_subcommand("rebase-peim", "rebase the TE image of a PEIM file for XIP");
  rebase->add_option("input", input, "FFS file")->required();
  rebase->add_option("-o,--output", output, "FFS file")->required();
  rebase->add_option("--file-address", addressText, "flash address of the FFS file header")
      ->required();

  auto *pad = app.add_subcommand("pad-reloc", "round .reloc's virtual size up to its raw size");
  pad->add_option("input", input, "PE32 image")->required();
  pad->add_option("-o,--output", output, "PE32 image")->required();

  auto *check = app.add_subcommand("check-xip", "fail on writable or size-mismatched sections");
  check->add_option("input", input, "PE32 image")->required();

  auto *info = app.add_subcommand("info", "print a TE image's header and sections");
  info->add_option("input", input, "TE image")->required();

  if (std::optional<std::string> unknown = toolcli::unknownWord(app, argc, argv)) {
    return toolcli::usageError("fvshadow-te", *unknown);
  }
  if (std::optional<int> exit = toolcli::parseOrExit(app, "fvshadow-te", [&] {
        app.parse(argc, argv);
        if (*xip) {
          address = flashAddress("--xip-address", addressText, 4, "a TE header in an FFS section");
        } else if (*rebase) {
          address = flashAddress("--file-address", addressText, 8, "an FFS file lies on 8 bytes");
        }
      })) {
    return *exit;
  }
  try {
    if (*convert) {
      std::vector<uint8_t> pe = te::readFile(input);
      te::writeFile(output, *xip ? te::convertPeToTe(pe, address) : te::convertPeToTe(pe));
    } else if (*peim) {
      te::PeimFileOptions options;
      if (!guidText.empty()) {
        options.name = te::parseGuid(guidText);
      }
      options.erasePolarity = erasePolarity != 0;
      te::writeFile(output, te::buildPeimFile(te::readFile(input), options));
    } else if (*rebase) {
      std::vector<uint8_t> ffs = te::readFile(input);
      te::rebasePeimFile(ffs, address);
      te::writeFile(output, ffs);
    } else if (*pad) {
      std::vector<uint8_t> pe = te::readFile(input);
      (void)te::padRelocSection(pe);
      te::writeFile(output, pe);
    } else if (*check) {
      std::vector<std::string> problems = te::checkExecuteInPlace(te::readFile(input));
      for (const auto &problem : problems) {
        std::cerr << "fvshadow-te: " << input << ": " << problem << "\n";
      }
      return problems.empty() ? toolcli::kExitSuccess : toolcli::kExitFailed;
    } else if (*info) {
      printInfo(input);
    }
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-te: " << input << ": " << error.what() << "\n";
    return toolcli::kExitBadInput;
  }
  return toolcli::kExitSuccess;
}

} // namespace

// run() reports the tool's own errors; what reaches here was thrown while the
// command line was being set up or parsed (e.g. memory exhausted).
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-te: " << error.what() << "\n";
    return toolcli::kExitBadInput;
  }
}
