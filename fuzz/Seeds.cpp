// Writes the seed corpora of the fuzz targets (one directory per target) from
// volumes built by fvimage: the rig's platform, the test fixtures and, when
// this machine has them, the OVMF volumes.
//
//   fuzz_seeds OUTDIR
#include "Rig.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "support/OvmfVolumes.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void Write(const fs::path &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> With(uint8_t first, const uint8_t *bytes, size_t length) {
  std::vector<uint8_t> out{first};
  out.insert(out.end(), bytes, bytes + length);
  return out;
}

// Seeds stay small: mutating a large input is slow and rarely pays.
constexpr size_t kMaxSeed = 0x20000;

// An FV's bytes up to the end of its last file (the rest is erased anyway),
// at most kMaxSeed of them.
std::vector<uint8_t> Used(const std::vector<uint8_t> &image, const fvimage::VolumeInfo &v) {
  size_t used = std::min<size_t>({std::max(v.usedSize, v.headerLength), v.length, kMaxSeed});
  const uint8_t *start = image.data() + v.offset;
  return {start, start + used};
}

void Patch(std::vector<uint8_t> &input, uint32_t offset, const std::vector<uint8_t> &bytes) {
  for (size_t at = 0; at < bytes.size(); at += 0xFFFF) {
    uint32_t o = offset + static_cast<uint32_t>(at);
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(0xFFFF, bytes.size() - at));
    input.insert(input.end(), reinterpret_cast<uint8_t *>(&o), reinterpret_cast<uint8_t *>(&o) + 4);
    input.insert(input.end(), reinterpret_cast<uint8_t *>(&n), reinterpret_cast<uint8_t *>(&n) + 2);
    input.insert(input.end(), bytes.data() + at, bytes.data() + at + n);
  }
}

} // namespace

namespace {

int WriteSeeds(const std::filesystem::path &out);

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  try {
    return WriteSeeds(argv[1]);
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
    return 1;
  }
}

namespace {

int WriteSeeds(const std::filesystem::path &out) {
  rig::Rig &r = rig::Rig::get();
  const fvimage::Image &platform = r.image();

  // Volumes from every image at hand, by name.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> volumes;
  for (const fvimage::VolumeInfo &v : platform.volumes) {
    volumes.emplace_back("rig-" + v.id, Used(platform.bytes, v));
  }
  // The tools' every-kind fixture, without its prebuilt file (made by its test).
  nlohmann::json description = nlohmann::json::parse(
      std::ifstream(fs::path(FVSHADOW_SOURCE_DIR) / "tests/tools/data/kinds.json"));
  for (nlohmann::json &v : description["volumes"]) {
    nlohmann::json files = nlohmann::json::array();
    for (const nlohmann::json &f : v["files"]) {
      if (!f.contains("ffs")) {
        files.push_back(f);
      }
    }
    v["files"] = files;
  }
  fvimage::Image kinds = fvimage::build(description);
  for (const fvimage::VolumeInfo &v : kinds.volumes) {
    volumes.emplace_back("kinds-" + v.id, Used(kinds.bytes, v));
  }
  if (ovmf::unavailableReason().empty()) {
    ovmf::Volumes o = ovmf::load();
    o.pei.resize(std::min(o.pei.size(), kMaxSeed));
    o.sec.resize(std::min(o.sec.size(), kMaxSeed));
    volumes.emplace_back("ovmf-pei", o.pei);
    volumes.emplace_back("ovmf-sec", o.sec);
  } else {
    (void)std::fprintf(stderr, "no OVMF seeds: %s\n", ovmf::unavailableReason().c_str());
  }

  // roml: the platform's block in flash, and the layout HOB a boot builds from it.
  const fvimage::FileInfo &layout = *platform.file(gRomLayoutFileGuid);
  const uint8_t *block = platform.bytes.data() + layout.offset + ROM_LAYOUT_BLOCK_OFFSET;
  Write(out / "roml", "rig-block", With(0, block, layout.size - ROM_LAYOUT_BLOCK_OFFSET));
  for (const fvimage::VolumeInfo &v : kinds.volumes) {
    for (const fvimage::FileInfo &f : v.files) {
      if (fvimage::sameGuid(f.name, gRomLayoutFileGuid) && f.size > ROM_LAYOUT_BLOCK_OFFSET) {
        Write(out / "roml", "kinds-block",
              With(0, kinds.bytes.data() + f.offset + ROM_LAYOUT_BLOCK_OFFSET,
                   f.size - ROM_LAYOUT_BLOCK_OFFSET));
      }
    }
  }
  r.clear();
  (void)r.boot(rig::Kind::Fresh);
  if (sim::Boot *boot = r.machine().currentBoot()) {
    if (std::optional<uint32_t> hob = boot->findGuidHob(gRomLayoutHobGuid)) {
      uint16_t length = boot->memory().read16(*hob + 2);
      std::vector<uint8_t> body = boot->memory().readBytes(*hob + 24, length - 24u);
      Write(out / "roml", "rig-hob", With(1, body.data(), body.size()));
    }
  }

  // fv: every volume into both slots, as it is and with its checksums repaired.
  for (const auto &[name, bytes] : volumes) {
    Write(out / "fv", name + "-fbf", With(0, bytes.data(), bytes.size()));
    Write(out / "fv", name + "-whole", With(3, bytes.data(), bytes.size()));
  }

  // saved: the page a complete fresh boot saved, and its record alone.
  r.between();
  if (std::optional<uint64_t> page = r.savedAddress()) {
    std::vector<uint8_t> bytes =
        r.machine().memory().readBytes(static_cast<uint32_t>(*page), EFI_PAGE_SIZE);
    while (bytes.size() > ROM_IMAGE_RECORD_SIZE && bytes.back() == 0) {
      bytes.pop_back();
    }
    Write(out / "saved", "rig-page", bytes);
    bytes.resize(ROM_IMAGE_RECORD_SIZE);
    Write(out / "saved", "rig-record", bytes);
  }

  // chain: the platform as it is, and each volume in place of the file-by-file FV.
  Write(out / "chain", "rig", {0});
  const fvimage::VolumeInfo &main = *platform.volume("main");
  for (const auto &[name, bytes] : volumes) {
    std::vector<uint8_t> input{1};
    std::vector<uint8_t> slot(bytes.data(),
                              bytes.data() + std::min<size_t>(bytes.size(), main.length));
    Patch(input, main.offset, slot);
    Write(out / "chain", name + "-in-main", input);
  }
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}

} // namespace
