// Independent judgement of what the module did: computed from the image (by
// the image tools' own parser), the copy rules and the simulator's memory,
// never from the module's own calls or code.
#include "judge/Judge.h"

#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/digest/CopyDigest.h"
#include "module/discovery/RomLayout.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace judge {

using fvimage::hex;
using nlohmann::json;

// The files of the FV at `fvBase` in the image, by an independent parser.
const fvimage::VolumeInfo *imageVolume(const FlashImage &image, uint32_t fvBase) {
  for (const fvimage::VolumeInfo &v : image.volumes) {
    if (image.base + v.offset == fvBase) {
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
uint64_t flashLowerBound(Course course, const HOB_ROM_IMAGE &record, const FlashImage &image,
                         bool layoutFromImage, const std::vector<EFI_GUID> &dispatched) {
  if (course == Course::Reuse) {
    uint64_t sum = 0;
    for (unsigned i = 0; i < std::min<unsigned>(record.FileCount, ROM_IMAGE_MAX_FILES); i++) {
      sum += RomImageFileSize(&record.File[i]);
    }
    return sum;
  }
  if (course != Course::Fresh) {
    return 0;
  }
  const GuidSet dispatchedSet(dispatched.begin(), dispatched.end());
  uint64_t bound = 0;
  if (layoutFromImage && !image.volumes.empty()) {
    // The boot FV's "ROML" block: AreaCount descriptors of up to 40 bytes.
    for (const fvimage::VolumeInfo &v : image.volumes) {
      for (const fvimage::FileInfo &f : v.files) {
        if (fvimage::sameGuid(f.name, gRomLayoutFileGuid) &&
            f.offset + 0x3C <= image.bytes.size()) {
          ROM_LAYOUT_BLOCK block;
          std::memcpy(&block, image.bytes.data() + f.offset + ROM_LAYOUT_BLOCK_OFFSET,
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
    const fvimage::VolumeInfo *v = imageVolume(image, e.FvBase);
    if (v == nullptr) {
      continue;
    }
    uint32_t span = v->headerLength;
    if (v->extHeaderOffset) {
      const uint8_t *fv = image.bytes.data() + v->offset;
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
json ramCopy(sim::Boot &boot, const ROM_IMAGE_FV_ENTRY &e, const FlashImage &image,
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
  } else if (const fvimage::VolumeInfo *v = imageVolume(image, e.FvBase)) {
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
    if (h.length < sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      continue;
    }
    auto hob = memory.read<EFI_HOB_MEMORY_ALLOCATION>(h.address);
    owned.emplace_back(hob.AllocDescriptor.MemoryBaseAddress,
                       hob.AllocDescriptor.MemoryBaseAddress + hob.AllocDescriptor.MemoryLength);
  }
  std::sort(owned.begin(), owned.end());
  uint64_t changed = 0;
  for (const sim::Memory::WrittenPage &page : memory.writtenPages()) {
    const uint8_t *now = memory.bytes(page.address, EFI_PAGE_SIZE);
    if (std::memcmp(now, page.before, EFI_PAGE_SIZE) == 0) {
      continue;
    }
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

// ---- the course ----

const char *courseName(Course course) {
  // In the order of Course.
  static const char *const kNames[] = {"nothing", "fresh", "reuse", "s3", "s3-no-record", "failed"};
  const auto i = static_cast<size_t>(course);
  return i < std::size(kNames) ? kNames[i] : "?";
}

Course courseOf(const CourseFacts &f) {
  if (f.faulted) {
    return Course::Failed;
  }
  const EFI_BOOT_MODE mode = f.modeAtMemoryDiscovered;
  if (!f.memoryDiscoveredRan || mode == BOOT_IN_RECOVERY_MODE || mode == BOOT_ON_FLASH_UPDATE) {
    return Course::Nothing;
  }
  if (mode == BOOT_ON_S3_RESUME) {
    return f.movedOntoSavedCopies ? Course::S3 : Course::S3NoRecord;
  }
  if (f.memoryDiscovered != EFI_SUCCESS || !f.record || f.record->SaveAddress == 0) {
    return Course::Failed;
  }
  return f.record->Reuse ? Course::Reuse : Course::Fresh;
}

std::optional<HOB_ROM_IMAGE> savedRecord(const sim::Memory &memory, uint64_t page) {
  if (page > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(page), ROM_IMAGE_RECORD_SIZE) ||
      memory.isFlash(static_cast<uint32_t>(page), ROM_IMAGE_RECORD_SIZE)) {
    return std::nullopt;
  }
  return memory.read<HOB_ROM_IMAGE>(static_cast<uint32_t>(page));
}

bool movedOntoSavedCopies(sim::Boot &boot, const HOB_ROM_IMAGE &saved) {
  sim::Memory &memory = boot.memory();
  std::vector<uint32_t> named;
  for (unsigned j = 0; j < std::min<unsigned>(boot.coreData().CoreFvCount, boot.coreFvCapacity());
       j++) {
    named.push_back(boot.coreFvEntry(j).FvHeader);
  }
  for (const sim::HobInfo &h : boot.hobsOfType(EFI_HOB_TYPE_FV)) {
    if (h.length >= sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      named.push_back(
          static_cast<uint32_t>(memory.read<EFI_HOB_FIRMWARE_VOLUME>(h.address).BaseAddress));
    }
  }
  for (uint32_t at : named) {
    if (memory.isFlash(at, 1)) {
      continue; // still the FV in flash, whatever the saved page claims lies there
    }
    for (unsigned i = 0; i < std::min<unsigned>(saved.FvCount, ROM_IMAGE_MAX_FVS); i++) {
      if (saved.Fv[i].Copied && at == saved.Fv[i].RamBase) {
        return true;
      }
    }
  }
  return false;
}

// ---- what points at the copies ----

std::vector<std::string> pointerProblems(sim::Boot &boot,
                                         const std::vector<ROM_IMAGE_FV_ENTRY> &copies,
                                         const FlashImage &image,
                                         const std::vector<EFI_GUID> &dispatched) {
  sim::Memory &memory = boot.memory();
  std::vector<std::string> fail;
  // RamBase -> why the copy there fails ramCopy ("" when it holds).
  std::map<uint32_t, std::string> judged;
  auto validCopy = [&](uint32_t address, std::string &problem) {
    auto it = judged.find(address);
    if (it == judged.end()) {
      std::string why = "no record describes a copy there";
      for (const ROM_IMAGE_FV_ENTRY &e : copies) {
        if (e.RamBase != address) {
          continue;
        }
        json row = ramCopy(boot, e, image, dispatched);
        if (row["valid"].get<bool>()) {
          why.clear();
          break;
        }
        why = row.value("problem", std::string("invalid"));
      }
      it = judged.emplace(address, why).first;
    }
    problem = it->second;
    return problem.empty();
  };
  // Every location names flash or a copy the independent check accepts.
  auto location = [&](const std::string &what, uint64_t address) {
    if (address <= 0xFFFFFFFFu && memory.isFlash(static_cast<uint32_t>(address), 1)) {
      return;
    }
    std::string problem;
    if (address > 0xFFFFFFFFu || !validCopy(static_cast<uint32_t>(address), problem)) {
      fail.push_back(what + " names " + hex(address) + ": " + problem);
    }
  };
  const unsigned count = std::min<unsigned>(boot.coreData().CoreFvCount, boot.coreFvCapacity());
  for (unsigned j = 0; j < count; j++) {
    const sim::CoreFvEntryRef e = boot.coreFvEntry(j);
    location("core FV " + std::to_string(j) + " FvHeader", e.FvHeader);
    location("core FV " + std::to_string(j) + " FvHandle", e.FvHandle);
  }
  for (const sim::HobInfo &h : boot.hobsOfType(EFI_HOB_TYPE_FV)) {
    if (h.length >= sizeof(EFI_HOB_FIRMWARE_VOLUME)) {
      location("FV HOB", memory.read<EFI_HOB_FIRMWARE_VOLUME>(h.address).BaseAddress);
    }
  }
  for (uint32_t ppi : boot.locateAll(gEfiPeiFirmwareVolumeInfoPpiGuid)) {
    if (memory.contains(ppi, sizeof(EFI_PEI_FIRMWARE_VOLUME_INFO_PPI))) {
      location("FV-info PPI", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                  memory.read<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>(ppi).FvInfo)));
    }
  }

  // Every core handle names an intact file header: in flash a header whose
  // checksum holds inside its FV, in a copy the header flash has there.
  auto handles = [&](const std::string &what, uint32_t fvHeader,
                     const std::vector<uint32_t> &list) {
    const ROM_IMAGE_FV_ENTRY *copy = nullptr;
    for (const ROM_IMAGE_FV_ENTRY &e : copies) {
      if (e.RamBase == fvHeader && !memory.isFlash(fvHeader, 1) && judged.count(fvHeader) != 0 &&
          judged[fvHeader].empty()) {
        copy = &e;
      }
    }
    // A handle left in flash (past the copy's UsedSize) must name an intact
    // header inside the FV it belongs to.
    const uint32_t flashFv = copy != nullptr ? copy->FvBase : fvHeader;
    for (uint32_t handle : list) {
      bool intact = false;
      if (memory.isFlash(handle, sizeof(EFI_FFS_FILE_HEADER)) &&
          memory.isFlash(flashFv, sizeof(EFI_FIRMWARE_VOLUME_HEADER))) {
        uint64_t fvLength = memory.read<EFI_FIRMWARE_VOLUME_HEADER>(flashFv).FvLength;
        // FvLength is flash's word: compared as an offset, so that a length
        // near 2^64 cannot wrap.
        intact = handle >= flashFv &&
                 uint64_t{handle - flashFv} + sizeof(EFI_FFS_FILE_HEADER) <= fvLength &&
                 fvimage::ffsHeaderChecksumValid(memory.read<EFI_FFS_FILE_HEADER>(handle));
      } else if (copy != nullptr) {
        uint64_t offset = uint64_t{handle} - copy->RamBase;
        intact = handle >= copy->RamBase && offset + sizeof(EFI_FFS_FILE_HEADER) <= copy->FvSize &&
                 memory.contains(handle, sizeof(EFI_FFS_FILE_HEADER)) &&
                 memory.contains(copy->FvBase + static_cast<uint32_t>(offset),
                                 sizeof(EFI_FFS_FILE_HEADER));
        if (intact) {
          auto ram = memory.read<EFI_FFS_FILE_HEADER>(handle);
          auto flash =
              memory.read<EFI_FFS_FILE_HEADER>(copy->FvBase + static_cast<uint32_t>(offset));
          intact = fvimage::sameGuid(ram.Name, flash.Name) && ram.Type == flash.Type &&
                   PiSize24(ram.Size) == PiSize24(flash.Size) &&
                   fvimage::ffsHeaderChecksumValid(ram);
        }
      }
      if (!intact) {
        fail.push_back(what + " handle " + hex(handle) + " names no intact file header");
      }
    }
  };
  for (unsigned j = 0; j < count; j++) {
    handles("core FV " + std::to_string(j), boot.coreFvEntry(j).FvHeader, boot.fvFileHandles(j));
  }
  const uint32_t current = boot.coreData().CoreCurrentFvIndex;
  if (current < count) {
    handles("current FV", boot.coreFvEntry(current).FvHeader, boot.currentFvFileHandles());
  }
  return fail;
}

// ---- a reported boot ----

json soundnessProblems(const json &report, bool failureExpected) {
  json problems = json::array();
  if (report["course"] == "failed" && !failureExpected) {
    problems.push_back("the boot failed: " + report["why"].get<std::string>());
  }
  // A copy counts when the boot took it as made or points anything at it; one
  // never made and never used leaves its FV in flash, which is sound.
  auto used = [&](const json &copy) {
    const json &ram = copy["RamBase"];
    if (copy["Copied"] == 1) {
      return true;
    }
    for (const json &e : report["coreFvTable"]) {
      if (e["FvHeader"] == ram) {
        return true;
      }
    }
    for (const json &h : report["fvHobs"]) {
      if (h["BaseAddress"] == ram) {
        return true;
      }
    }
    for (const json &p : report["fvInfoPpis"]) {
      if (p["FvInfo"] == ram) {
        return true;
      }
    }
    return false;
  };
  for (const json &copy : report["ramCopies"]) {
    if (!copy["valid"].get<bool>() && used(copy)) {
      problems.push_back("RAM copy of the FV at " + copy["FvBase"].get<std::string>() +
                         " is not valid: " + copy.value("problem", std::string("?")));
    }
  }
  if (!report["strayWrites"].empty()) {
    problems.push_back(std::to_string(report["strayWrites"].size()) +
                       " copies or fills outside reserved memory");
  }
  if (report["unownedWrites"].get<uint64_t>() != 0) {
    problems.push_back(std::to_string(report["unownedWrites"].get<uint64_t>()) +
                       " bytes changed outside reserved memory");
  }
  const uint64_t copied = report["flashBytesCopied"].get<uint64_t>();
  const uint64_t bound = report["flashBytesLowerBound"].get<uint64_t>();
  if (copied < bound) {
    problems.push_back("read " + std::to_string(copied) +
                       " bytes from flash, fewer than the copies need (" + std::to_string(bound) +
                       ")");
  }
  return problems;
}

} // namespace judge
