// fvimage: build a flash image from a JSON description, list the firmware
// volumes and files of an image, or add a PEIM to an image's compressed PEI FV.
#include "fvimage/FvImage.h"
#include "fvimage/InsertPeim.h"
#include "fvshadow/Version.h"
#include "tools/common/CommandLine.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace {

// Runs the command line tool: one subcommand builds an image, writes it and prints its listing,
// the other reads an image and prints it as text or JSON. Control passes from main to run, which
// parses the arguments, does the work through the fvimage library and turns exceptions into a
// message and exit code 1. For a listing, the base address must be settled and checked before
// output, because the printed addresses are that base plus an offset.
nlohmann::json ToJson(const std::vector<fvimage::VolumeInfo> &volumes, uint32_t base) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto &v : volumes) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto &f : v.files) {
      // The state is the stored byte, not corrected for erase polarity, while the text listing
      // decodes it. Numbers appear in decimal: base 0xFF000000 plus offset 0x1000 prints as
      // 4278194176.
      files.push_back({{"id", f.id},
                       {"type", fvimage::fileTypeName(f.type)},
                       {"address", uint64_t{base} + f.offset},
                       {"offset", f.offset},
                       {"size", f.size},
                       {"attributes", f.attributes},
                       {"state", f.state},
                       {"pad", f.pad}});
    }
    out.push_back({{"id", v.id},
                   {"address", uint64_t{base} + v.offset},
                   {"offset", v.offset},
                   {"length", v.length},
                   {"headerLength", v.headerLength},
                   {"attributes", v.attributes},
                   {"extHeaderOffset", v.extHeaderOffset},
                   {"usedSize", v.usedSize},
                   {"files", files},
                   {"problems", v.problems}});
  }
  return out;
}

uint32_t Address32(const std::string &option, const std::string &text) {
  const std::optional<uint64_t> value = toolcli::wholeNumber(text);
  if (!value || *value > 0xFFFFFFFFull) {
    throw std::runtime_error(option + " '" + text + "' is not a 32-bit address");
  }
  return static_cast<uint32_t>(*value);
}

nlohmann::json ReadJson(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception &e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

nlohmann::json ToJson(const fvimage::InsertResult &r, uint32_t fvAddress) {
  nlohmann::json out = {{"peimOffset", r.peimOffset},
                        {"peimAddress", uint64_t{fvAddress} + r.peimOffset},
                        {"peimSize", r.peimSize},
                        {"imageBase", r.imageBase},
                        {"aprioriCount", r.aprioriCount},
                        {"compressedSize", r.compressedSize},
                        {"oldCompressedSize", r.oldCompressedSize}};
  if (r.romLayoutOffset != 0) {
    out["romLayoutOffset"] = r.romLayoutOffset;
    out["romLayoutAddress"] = uint64_t{fvAddress} + r.romLayoutOffset;
  }
  return out;
}

std::string ToText(const fvimage::InsertResult &r, uint32_t fvAddress) {
  std::string out =
      fvimage::format("PEIM     at PEI FV +0x%06X (%s), 0x%X bytes, TE ImageBase %s\n",
                      r.peimOffset, fvimage::hex(fvAddress + r.peimOffset, 8).c_str(), r.peimSize,
                      fvimage::hex(r.imageBase, 8).c_str());
  if (r.aprioriCount != 0) {
    out += fvimage::format("apriori  %u entries, the PEIM last\n", r.aprioriCount);
  }
  if (r.romLayoutOffset != 0) {
    out += fvimage::format("layout   at PEI FV +0x%06X (%s)\n", r.romLayoutOffset,
                           fvimage::hex(fvAddress + r.romLayoutOffset, 8).c_str());
  }
  out += fvimage::format("LZMA     0x%X bytes, were 0x%X\n", r.compressedSize, r.oldCompressedSize);
  return out;
}

int run(int argc, char **argv) {
  CLI::App app{"fvimage: build and list flash images of PI firmware volumes", "fvimage"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("fvimage ") + FVSHADOW_VERSION + " (commit " +
                                        FVSHADOW_COMMIT + ")");

  auto *buildCmd = app.add_subcommand("build", "Build an image from a JSON description");
  std::string description;
  std::string output;
  bool quiet = false;
  buildCmd->add_option("DESCRIPTION", description, "JSON description")->required();
  buildCmd->add_option("-o,--output", output, "Image file to write")->required();
  buildCmd->add_flag("-q,--quiet", quiet, "Do not print the listing");

  auto *listCmd = app.add_subcommand("list", "List the FVs and files of an image");
  std::string imagePath;
  std::string baseText;
  bool asJson = false;
  listCmd->add_option("IMAGE", imagePath, "Image file")->required();
  listCmd->add_option("--base", baseText,
                      "Flash address of the image's first byte (default: it ends at 4 GiB)");
  listCmd->add_flag("--json", asJson, "Print JSON");

  auto *insertCmd = app.add_subcommand(
      "insert-peim", "Add a PEIM to the LZMA-compressed PEI FV of an image (OVMF IA32 style)");
  std::string ffsPath;
  std::string fvAddressText = "0x820000";
  std::string romLayoutPath;
  std::string peiFvOut;
  bool apriori = false;
  uint32_t preset = 6;
  insertCmd->add_option("IMAGE", imagePath, "Image file")->required();
  insertCmd->add_option("--ffs", ffsPath, "The PEIM's FFS file")->required();
  insertCmd->add_option("-o,--output", output, "Image file to write")->required();
  insertCmd->add_option("--fv-address", fvAddressText,
                        "Address the PEI FV runs at; the PEIM is rebased for it (default "
                        "0x820000, where OVMF IA32 copies it)");
  insertCmd->add_flag("--apriori", apriori, "List the PEIM last in the PEI apriori file");
  insertCmd->add_option("--rom-layout", romLayoutPath,
                        "JSON file holding a description's romLayout (see 'build'); its areas "
                        "may name the volume \"pei\". Adds the ROM layout file after the PEIM");
  insertCmd->add_option("--lzma-preset", preset, "LZMA match finder preset 0-9 (default 6)");
  insertCmd->add_option("--pei-fv", peiFvOut, "Also write the patched PEI FV to this file");
  insertCmd->add_flag("--json", asJson, "Print JSON");
  insertCmd->add_flag("-q,--quiet", quiet, "Print nothing");

  app.footer("Exit status:\n  0  done\n  2  usage error: unknown command or option, bad option "
             "value\n  3  a description or image that cannot be used (not firmware: no FV)\n");
  if (std::optional<std::string> unknown = toolcli::unknownWord(app, argc, argv)) {
    return toolcli::usageError("fvimage", *unknown);
  }
  if (std::optional<int> exit =
          toolcli::parseOrExit(app, "fvimage", [&] { app.parse(argc, argv); })) {
    return *exit;
  }
  uint64_t base = 0;
  if (!baseText.empty()) {
    const std::optional<uint64_t> value = toolcli::wholeNumber(baseText);
    if (!value || *value > 0xFFFFFFFFull) {
      return toolcli::usageError("fvimage", "--base: '" + baseText + "' is not a 32-bit address");
    }
    base = *value;
  }

  try {
    if (*buildCmd) {
      const fvimage::Image image = fvimage::buildFile(description);
      fvimage::writeBinary(output, image.bytes);
      if (!quiet) {
        std::cout << fvimage::list(image);
      }
      return 0;
    }
    if (*insertCmd) {
      fvimage::InsertOptions options;
      options.fvAddress = Address32("--fv-address", fvAddressText);
      options.peim = fvimage::readBinary(ffsPath);
      options.apriori = apriori;
      options.lzmaPreset = preset;
      if (!romLayoutPath.empty()) {
        options.romLayout = ReadJson(romLayoutPath);
      }
      const fvimage::InsertResult result =
          fvimage::insertPeim(fvimage::readBinary(imagePath), options);
      fvimage::writeBinary(output, result.image);
      if (!peiFvOut.empty()) {
        fvimage::writeBinary(peiFvOut, result.peiFv);
      }
      if (asJson) {
        std::cout << ToJson(result, options.fvAddress).dump(2) << "\n";
      } else if (!quiet) {
        std::cout << ToText(result, options.fvAddress);
      }
      return 0;
    }
    const auto bytes = fvimage::readBinary(imagePath);
    if (baseText.empty()) {
      base = 0x100000000ull - bytes.size();
    }
    if (bytes.size() > 0x100000000ull - base) {
      throw std::runtime_error(imagePath + ": " + fvimage::hex(bytes.size()) +
                               " bytes do not fit below 4 GiB at --base " + fvimage::hex(base));
    }
    const std::vector<fvimage::VolumeInfo> volumes = fvimage::scan(bytes);
    if (volumes.empty()) {
      throw std::runtime_error(imagePath + ": not firmware: no firmware volume (no \"_FVH\" "
                                           "header on an 8-byte boundary)");
    }
    if (asJson) {
      std::cout << ToJson(volumes, static_cast<uint32_t>(base)).dump(2) << "\n";
    } else {
      std::cout << fvimage::list(bytes, static_cast<uint32_t>(base));
    }
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "fvimage: " << e.what() << "\n";
    return toolcli::kExitBadInput;
  }
}

} // namespace

// run() reports the tool's own errors; what reaches here was thrown while the
// command line was being set up or parsed (e.g. memory exhausted).
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "fvimage: " << error.what() << "\n";
    return toolcli::kExitBadInput;
  }
}
