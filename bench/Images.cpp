/*
 * Describes flash images and boot scenarios as JSON and turns the image descriptions into files.
 * largeImage and bootFvImage assemble their descriptions from the same small helpers, writeImage
 * builds the bytes and saves them, and the path it returns goes into freshBoot to make a scenario.
 * Nothing is kept between calls; the one outside input is the sample description, read again for
 * each boot volume.
 */
#include "Images.h"

#include "fvimage/FvImage.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace bench {

using nlohmann::json;

namespace {

// The module's FFS file as the sample platform places it (rebased to run in
// place), taken from the sample description of this build.
json moduleFile() {
  // A file that cannot be opened is not checked for here: the parse of the empty stream throws.
  std::ifstream in(FVSHADOW_SAMPLE_DESCRIPTION);
  json sample = json::parse(in);
  for (const json &volume : sample["volumes"]) {
    for (const json &file : volume["files"]) {
      if (file.contains("ffs")) {
        return file;
      }
    }
  }
  throw std::runtime_error("no module file in " FVSHADOW_SAMPLE_DESCRIPTION);
}

// The same arguments give the same GUID, and callers keep files apart by group: 0xB1000000 with n
// = 10 gives B1000000-0000-4000-8000-00000000000A. The text is 36 characters, so it fits the
// buffer with its terminator.
std::string guid(uint32_t group, uint32_t n) {
  char text[40];
  (void)std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", group, n);
  return text;
}

json file(const char *type, const std::string &name, uint32_t bodySize) {
  return {{"type", type}, {"name", name}, {"bodySize", bodySize}};
}

// PEI core, the module, PEIMs, the "ROML" file, SEC core and volume top file.
json bootFiles(unsigned peims, uint32_t peimBody) {
  json files = json::array({file("PEI_CORE", guid(0xB0000000u, 1), 0x7800), moduleFile()});
  for (unsigned i = 0; i < peims; i++) {
    files.push_back(file("PEIM", guid(0xB1000000u, i), peimBody));
  }
  files.push_back({{"type", "ROM_LAYOUT"}});
  files.push_back(file("SEC_CORE", guid(0xB0000000u, 2), 0x3000));
  json top = file("RAW", guid(0xB0000000u, 3), 0x7E8);
  top["atEnd"] = true;
  files.push_back(top);
  return files;
}

// The name must match the "id" of a volume in the same description.
json area(const char *volume) { return {{"volume", volume}, {"type", 0}, {"attributes", "0x02"}}; }

} // namespace

json largeImage() {
  json dxe = json::array();
  // The bodies take 200 * 0x10000 = 0xC80000 of the volume's 0xD80000 bytes; the rest leaves room
  // for headers.
  for (unsigned i = 0; i < 200; i++) {
    dxe.push_back(file("DRIVER", guid(0xD0000000u, i), 0x10000));
  }
  json main = json::array();
  for (unsigned i = 0; i < 40; i++) {
    main.push_back(file("PEIM", guid(0xA0000000u, i), 0x2000));
  }
  // The volumes lie back to back up to the end of the flash: 0x100000 + 0xD80000 = 0xE80000, +
  // 0x80000 = 0xF00000, + 0x100000 = 0x1000000. A changed length moves every offset after it.
  return {
      {"base", "0xFF000000"},
      {"size", "0x1000000"},
      {"volumes",
       json::array(
           {{{"id", "dxe"},
             {"offset", "0x100000"},
             {"length", "0xD80000"},
             {"alignment", 16},
             {"files", dxe}},
            {{"id", "main"}, {"offset", "0xE80000"}, {"length", "0x80000"}, {"files", main}},
            {{"id", "boot"},
             {"offset", "0xF00000"},
             {"length", "0x100000"},
             {"alignment", 16},
             {"files", bootFiles(90, 0x2000)}}})},
      {"romLayout",
       {{"volume", "boot"},
        {"headerWord", "0x1"},
        {"areas",
         json::array(
             {{{"address", "0xFF000000"}, {"size", "0x40000"}, {"type", 1}, {"attributes", "0x02"}},
              area("main"),
              area("dxe"),
              area("boot")})}}}};
}

json bootFvImage(unsigned peims) {
  // 256-byte bodies take 0x120 bytes each with header and section.
  uint32_t length = (peims * 0x120u + 0x30000u + 0xFFFFu) & ~0xFFFFu;
  // The flash must end at 4 GiB, so the base follows from the length: 100 PEIMs need 0x7080 +
  // 0x30000 = 0x37080, rounded up to 0x40000, which puts the base at 0xFFFC0000. The constant is
  // 64-bit because 4 GiB does not fit in 32 bits.
  return {{"base", 0x100000000ull - length},
          {"size", length},
          {"volumes", json::array({{{"id", "boot"},
                                    {"offset", 0},
                                    {"length", length},
                                    {"alignment", 16},
                                    {"files", bootFiles(peims, 0x100)}}})},
          {"romLayout", {{"volume", "boot"}, {"headerWord", "0x1"}, {"areas", {area("boot")}}}}};
}

std::filesystem::path writeImage(const json &description, const std::filesystem::path &dir,
                                 const std::string &name) {
  fvimage::Image image = fvimage::build(description);
  std::filesystem::path path = dir / (name + ".fd");
  fvimage::writeBinary(path, image.bytes);
  return path;
}

json freshBoot(const std::string &image, uint32_t memory, const std::string &layout) {
  // "boots" must stay an array, since FlashReads appends an S3 boot to it.
  return {{"image", image},
          {"layout", layout},
          {"memory", {{"base", "0x80000000"}, {"size", memory}}},
          {"boots", json::array({{{"mode", "FULL"}}})}};
}

} // namespace bench
