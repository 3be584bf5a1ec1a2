// Independent judgement of what the module did: computed from the image (by
// the image tools' own parser), the copy rules and the simulator's memory,
// never from the module's own calls or code.
#include "Judge.h"

#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/digest/CopyDigest.h"
#include "module/discovery/RomLayout.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace fvsim {

using nlohmann::json;

// The files of the FV at `fvBase` in the image, by an independent parser.
const fvimage::VolumeInfo *imageVolume(const std::vector<fvimage::VolumeInfo> &volumes,
                                       const LoadedPlatform &platform, uint32_t fvBase) {
  for (const fvimage::VolumeInfo &v : volumes) {
    if (platform.base + v.offset == fvBase) {
      return &v;
    }
  }
  return nullptr;
}

bool fileValid(const fvimage::FileInfo &f, const fvimage::VolumeInfo &v) {
  uint8_t state = v.erasePolarity ? static_cast<uint8_t>(~f.state) : f.state;
  for (uint8_t bit = 0x80; bit != 0; bit >>= 1) {
    if (state & bit) {
      return bit == EFI_FILE_DATA_VALID;
    }
  }
  return false;
}

namespace {

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const {
    return std::memcmp(&a, &b, sizeof a) < 0;
  }
};
// Looked up once per file: a set keeps a judgement linear in the files.
using GuidSet = std::set<EFI_GUID, GuidLess>;

// Only the SEC core and a dispatched PEIM are left to their header: no later
// phase loads them again. Every other file is copied whole.
bool copiedWhole(const fvimage::FileInfo &f, const GuidSet &dispatched) {
  switch (f.type) {
  case EFI_FV_FILETYPE_SECURITY_CORE:
    return false;
  case EFI_FV_FILETYPE_PEIM:
    return dispatched.count(f.name) == 0;
  default:
    return true;
  }
}

// All bytes are 0xFF; compared a page at a time, since copies are large.
bool Erased(const uint8_t *bytes, uint32_t length) {
  static const std::vector<uint8_t> erased(EFI_PAGE_SIZE, 0xFF);
  for (uint32_t at = 0; at < length; at += EFI_PAGE_SIZE) {
    if (std::memcmp(bytes + at, erased.data(), std::min<uint32_t>(EFI_PAGE_SIZE, length - at)) !=
        0) {
      return false;
    }
  }
  return true;
}

} // namespace

// What a boot must read from flash, from the image and the copy rules alone.
uint64_t flashLowerBound(const std::string &course, const HOB_ROM_IMAGE &record,
                         const LoadedPlatform &platform,
                         const std::vector<fvimage::VolumeInfo> &volumes, bool layoutFromImage,
                         const std::vector<EFI_GUID> &dispatched) {
  if (course == "reuse") {
    uint64_t sum = 0;
    for (unsigned i = 0; i < std::min<unsigned>(record.FileCount, ROM_IMAGE_MAX_FILES); i++) {
      sum += RomImageFileSize(&record.File[i]);
    }
    return sum;
  }
  if (course != "fresh") {
    return 0;
  }
  const GuidSet dispatchedSet(dispatched.begin(), dispatched.end());
  uint64_t bound = 0;
  if (layoutFromImage && !volumes.empty()) {
    // The boot FV's "ROML" block: AreaCount descriptors of up to 40 bytes.
    for (const fvimage::VolumeInfo &v : volumes) {
      for (const fvimage::FileInfo &f : v.files) {
        if (fvimage::sameGuid(f.name, gRomLayoutFileGuid) &&
            f.offset + 0x3C <= platform.bytes.size()) {
          ROM_LAYOUT_BLOCK block;
          std::memcpy(&block, platform.bytes.data() + f.offset + ROM_LAYOUT_BLOCK_OFFSET,
                      sizeof block);
          bound = uint64_t{block.AreaCount} * std::min<uint32_t>(block.DescriptorSize, 40);
          break;
        }
      }
      if (bound != 0) {
        break;
      }
    }
  }
  for (unsigned i = 0; i < std::min<unsigned>(record.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    const ROM_IMAGE_FV_ENTRY &e = record.Fv[i];
    if (e.CopyMode == 0) {
      bound += e.UsedSize;
      continue;
    }
    const fvimage::VolumeInfo *v = imageVolume(volumes, platform, e.FvBase);
    if (v == nullptr) {
      continue;
    }
    uint32_t span = v->headerLength;
    if (v->extHeaderOffset) {
      const uint8_t *fv = platform.bytes.data() + v->offset;
      uint32_t extSize = 0;
      std::memcpy(&extSize, fv + v->extHeaderOffset + 16, 4);
      span = v->extHeaderOffset + extSize;
    }
    bound += span;
    for (const fvimage::FileInfo &f : v->files) {
      uint32_t offset = f.offset - v->offset;
      if (offset >= e.UsedSize) {
        break;
      }
      bool whole = !f.pad && fileValid(f, *v) && copiedWhole(f, dispatchedSet);
      // A whole file with its alignment tail: the next header starts on the
      // 8-byte boundary, and the copy keeps the bytes between as flash has them.
      bound += whole
                   ? std::min<uint64_t>((uint64_t{f.size} + 7) & ~uint64_t{7}, e.UsedSize - offset)
                   : 24;
    }
  }
  return bound;
}

// A RAM copy is valid when every file the core lists sits at its flash offset
// with an intact header, every file copied whole equals flash, the span of a
// file left to its header holds only erased or flash bytes past it, and the
// bytes from UsedSize to FvSize are erased.
json ramCopy(sim::Boot &boot, const ROM_IMAGE_FV_ENTRY &e, const LoadedPlatform &platform,
             const std::vector<fvimage::VolumeInfo> &volumes,
             const std::vector<EFI_GUID> &dispatched) {
  json row = {{"FvBase", e.FvBase},     {"RamBase", e.RamBase},   {"FvSize", e.FvSize},
              {"UsedSize", e.UsedSize}, {"CopyMode", e.CopyMode}, {"Copied", e.Copied}};
  sim::Memory &memory = boot.memory();
  if (e.RamBase == 0 || !e.Copied || !memory.contains(e.RamBase, e.FvSize) ||
      !memory.contains(e.FvBase, e.FvSize) || e.UsedSize > e.FvSize) {
    row["valid"] = false;
    row["problem"] = "no RAM copy";
    return row;
  }
  std::vector<std::string> problems;
  const uint8_t *ram = memory.bytes(e.RamBase, e.FvSize);
  const uint8_t *flash = memory.bytes(e.FvBase, e.FvSize);
  if (!Erased(ram + e.UsedSize, e.FvSize - e.UsedSize)) {
    problems.push_back("bytes past UsedSize are not erased");
  }
  if (e.CopyMode == 0) {
    if (std::memcmp(ram, flash, e.UsedSize) != 0) {
      problems.push_back("whole copy differs from flash");
    }
  } else if (const fvimage::VolumeInfo *v = imageVolume(volumes, platform, e.FvBase)) {
    const GuidSet dispatchedSet(dispatched.begin(), dispatched.end());
    for (const fvimage::FileInfo &f : v->files) {
      uint32_t offset = f.offset - v->offset;
      if (offset >= e.UsedSize) {
        continue;
      }
      if (f.pad || !fileValid(f, *v) || !copiedWhole(f, dispatchedSet)) {
        // A header alone: the rest of its span holds nothing of an earlier
        // boot or the OS, only erased bytes or bytes as flash has them.
        const uint64_t end =
            std::min<uint64_t>(offset + ((uint64_t{f.size} + 7) & ~uint64_t{7}), e.UsedSize);
        for (uint64_t at = offset + 24; at < end; at++) {
          if (ram[at] != 0xFF && ram[at] != flash[at]) {
            problems.push_back("file " + fvimage::formatGuid(f.name) +
                               " copied as a header holds other bytes past it");
            break;
          }
        }
        continue;
      }
      uint32_t length = std::min<uint32_t>(f.size, e.UsedSize - offset);
      if (std::memcmp(ram + offset, flash + offset, length) != 0) {
        problems.push_back("file " + fvimage::formatGuid(f.name) + " differs from flash");
      }
    }
  }
  // Files the core lists for this FV: those in the used part now point into
  // the copy, those past it (the copy holds only erased bytes there) still
  // name the file in flash.
  for (unsigned j = 0; j < std::min(boot.coreFvCapacity(), 12u); j++) {
    if (j >= boot.coreData().CoreFvCount || boot.coreFvEntry(j).FvHeader != e.RamBase) {
      continue;
    }
    for (uint32_t handle : boot.fvFileHandles(j)) {
      uint32_t offset = handle - e.RamBase;
      uint32_t flashOffset = handle - e.FvBase;
      if (flashOffset >= e.UsedSize && flashOffset < e.FvSize) {
        continue;
      }
      if (offset >= e.UsedSize || e.UsedSize - offset < 24) {
        problems.push_back("core handle " + hex(handle, 8) + " outside the copy's used part");
        continue;
      }
      EFI_FFS_FILE_HEADER copy, original;
      std::memcpy(&copy, ram + offset, sizeof copy);
      std::memcpy(&original, flash + offset, sizeof original);
      if (!fvimage::sameGuid(copy.Name, original.Name) || copy.Type != original.Type ||
          PiSize24(copy.Size) != PiSize24(original.Size) ||
          !fvimage::ffsHeaderChecksumValid(copy)) {
        problems.push_back("file at " + hex(handle, 8) + " has no intact header");
      }
    }
  }
  row["valid"] = problems.empty();
  if (!problems.empty()) {
    row["problem"] = problems.front();
  }
  return row;
}

// Bytes of permanent memory that changed during the boot outside every range
// a memory-allocation HOB reserves: writes into memory the boot does not own.
// Only pages the write audit saw written can differ from their content at
// the boot's start.
uint64_t unownedWrites(sim::Boot &boot) {
  sim::Memory &memory = boot.memory();
  std::vector<std::pair<uint64_t, uint64_t>> owned;
  for (const sim::HobInfo &h : boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
    auto hob = memory.read<EFI_HOB_MEMORY_ALLOCATION>(h.address);
    owned.emplace_back(hob.AllocDescriptor.MemoryBaseAddress,
                       hob.AllocDescriptor.MemoryBaseAddress + hob.AllocDescriptor.MemoryLength);
  }
  std::sort(owned.begin(), owned.end());
  uint64_t changed = 0;
  for (const sim::Memory::WrittenPage &page : memory.writtenPages()) {
    const uint8_t *now = memory.bytes(page.address, EFI_PAGE_SIZE);
    auto count = [&](uint64_t from, uint64_t to) {
      for (uint64_t i = from - page.address; i < to - page.address; i++) {
        changed += now[i] != page.before[i];
      }
    };
    uint64_t at = page.address;
    const uint64_t end = at + EFI_PAGE_SIZE;
    for (const auto &[start, stop] : owned) {
      if (stop <= at || start >= end) {
        continue;
      }
      count(at, std::max(at, start));
      at = std::max(at, std::min(stop, end));
    }
    count(at, end);
  }
  return changed;
}

json digestCheck(const sim::Memory &memory, uint32_t page,
                 const std::optional<std::vector<uint8_t>> &variable, bool variableLocked) {
  HOB_ROM_IMAGE saved;
  ROM_IMAGE_BOOK book;
  std::memcpy(&saved, memory.bytes(page, sizeof saved), sizeof saved);
  std::memcpy(&book, memory.bytes(page + ROM_IMAGE_BOOK_OFFSET, sizeof book), sizeof book);
  std::string state = variableLocked ? "missing" : "absent";
  json pageDigest = nullptr;
  if (variable) {
    state = "unusable";
    ROM_IMAGE_DIGEST_VARIABLE v;
    if (variable->size() == sizeof v) {
      std::memcpy(&v, variable->data(), sizeof v);
      if (v.SaveAddress == page) {
        state = "present";
        SHA256_DIGEST now;
        ComputeSha256(memory.bytes(page, ROM_IMAGE_SAVED_SIZE), ROM_IMAGE_SAVED_SIZE, &now);
        pageDigest = std::memcmp(&now, &v.PageDigest, sizeof now) == 0 ? "match" : "differs";
      }
    }
  }
  bool match = (state == "present" && pageDigest == "match") || state == "absent";
  json fvs = json::array();
  for (unsigned i = 0; i < std::min<unsigned>(saved.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    const ROM_IMAGE_FV_ENTRY &fv = saved.Fv[i];
    json row = {{"FvBase", fv.FvBase}, {"RamBase", fv.RamBase}};
    if (!memory.contains(fv.RamBase, fv.FvSize)) {
      row["page"] = "copy outside memory";
      match = false;
      fvs.push_back(row);
      continue;
    }
    SHA256_DIGEST digest;
    bool digestible =
        DigestFvBytes(memory.bytes(fv.RamBase, fv.FvSize), fv.FvSize, fv.UsedSize, &digest);
    bool pageMatch = digestible && std::memcmp(&digest, &book.Fv[i].Digest, sizeof digest) == 0;
    row["page"] = pageMatch ? "match" : "differs";
    match = match && pageMatch;
    fvs.push_back(row);
  }
  return {{"match", match},
          {"against",
           state == "present" ? "the saved page and \"HobRomImageDigest\"" : "the saved page"},
          {"variable", state},
          {"pageDigest", pageDigest},
          {"fvs", fvs}};
}

} // namespace fvsim
