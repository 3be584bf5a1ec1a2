#include "SavedCheck.h"

#include "Platform.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "module/foundation/CoreFvCheck.h"
#include "module/foundation/PeiFoundation.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace fvsim {

using nlohmann::json;

namespace {

struct CheckName {
  const char *key;
  const char *reason;
};

CheckName checkName(SAVED_PAGE_CHECK check) {
  switch (check) {
  case SAVED_PAGE_USABLE:
    return {"usable", "usable"};
  case SAVED_PAGE_ADDRESS:
    return {"address", "the variable names no page of system memory, or SaveAddress is not it"};
  case SAVED_PAGE_NAME:
    return {"name", "Name is not the record's GUID"};
  case SAVED_PAGE_COUNTS:
    return {"counts", "FvCount is 0 or a count exceeds its array"};
  case SAVED_PAGE_FV_FIELDS:
    return {"fvFields", "its sizes, spans, Copied or CopyMode are inconsistent"};
  case SAVED_PAGE_FILE_ENTRY:
    return {"fileEntry", "a refresh file lies outside its FV"};
  case SAVED_PAGE_BOOK:
    return {"book", "the book after the record is missing or inconsistent"};
  case SAVED_PAGE_STOP_FILE:
    return {"stopFile", "the copy-limit PPI names another stop file than the copies were made "
                        "under, or they were made under none"};
  case SAVED_PAGE_FLASH_CHANGED:
    return {"flashChanged", "the FV header or a file header in flash differs from the "
                            "fingerprint the copy was made with"};
  case SAVED_PAGE_FV_ALIGNMENT:
    return {"fvAlignment", "FvBase is not 8-byte aligned"};
  case SAVED_PAGE_RAM_ALIGNMENT:
    return {"ramAlignment", "RamBase is not page aligned"};
  case SAVED_PAGE_RAM_NOT_MEMORY:
    return {"ramNotMemory", "the copy is not inside system memory of a resource descriptor HOB"};
  case SAVED_PAGE_RAM_OVERLAP:
    return {"ramOverlap", "the copy overlaps a listed FV's flash, another copy or the save page"};
  case SAVED_PAGE_COPY_MODE:
    return {"copyMode", "CopyMode is not the one this boot gives the FV"};
  case SAVED_PAGE_TAIL:
    return {"tail", "the copy is not erased from UsedSize to FvSize"};
  case SAVED_PAGE_FV_NOT_IN_LAYOUT:
    return {"fvNotInLayout", "the FV lies in no area of the ROM layout"};
  case SAVED_PAGE_FV_HEADER:
    return {"fvHeader", "no well-formed FV header of at most FvSize at FvBase"};
  case SAVED_PAGE_COPY_HEADER:
    return {"copyHeader", "the copy does not start with the FV header in flash"};
  case SAVED_PAGE_PEIM_REDUCED:
    return {"peimReduced", "a PEIM this boot has not dispatched is only a header in the copy"};
  }
  return {"unknown", "unknown check"};
}

// The bytes of flash the module's check of the saved page reads where they lie, each
// counted once, worked out from flash, the page and the boot's state read by
// read as the check goes, up to the check that gave the verdict: the "ROML"
// block in the boot FV when no layout HOB exists (the file's size, the
// volume's length, the block's header, the descriptors up to the area that
// holds the FV), each FV header's fields and its comparison with the copy,
// the headers of the core's FVs, and the headers each FV's fingerprint covers.
// Under the emulated CPU it equals the bytes the module's code reads from
// flash during the check (Emulated.SavedPageCheckReadsTheFlashItReports).
class CheckReads {
public:
  CheckReads(sim::Boot &boot, uint32_t page) : boot_(boot), mem_(boot.memory()), page_(page) {
    if (const sim::Region *flash = mem_.region(sim::RegionKind::Flash)) {
      flashBase_ = flash->base;
      read_.assign(flash->size, false);
    }
  }

  uint64_t count(const SAVED_PAGE_VERDICT &verdict) {
    const SAVED_PAGE_CHECK check = verdict.Check;
    const bool perFv = check == SAVED_PAGE_FV_NOT_IN_LAYOUT || check == SAVED_PAGE_FV_HEADER ||
                       check == SAVED_PAGE_COPY_HEADER || check == SAVED_PAGE_COPY_MODE ||
                       check == SAVED_PAGE_TAIL || check == SAVED_PAGE_FLASH_CHANGED;
    const bool allFvs = check == SAVED_PAGE_PEIM_REDUCED || check == SAVED_PAGE_USABLE;
    if (!perFv && !allFvs) {
      return 0; // refused on the page alone
    }
    const auto saved = mem_.read<HOB_ROM_IMAGE>(page_);
    for (uint32_t i = 0; i < saved.FvCount; i++) {
      const bool stops = perFv && i == verdict.Index;
      fv(saved.Fv[i], stops ? check : SAVED_PAGE_USABLE);
      if (stops) {
        return total_;
      }
    }
    return total_;
  }

private:
  // Marks n bytes at `at` read and returns them as a little-endian value.
  uint64_t read(uint64_t at, unsigned n) {
    uint64_t value = 0;
    for (unsigned i = 0; i < n; i++) {
      const uint64_t a = at + i;
      if (a >= flashBase_ && a - flashBase_ < read_.size()) {
        if (!read_[a - flashBase_]) {
          read_[a - flashBase_] = true;
          total_++;
        }
        value |= uint64_t{mem_.read<uint8_t>(static_cast<uint32_t>(a))} << (8 * i);
      } else if (a < 0x100000000ull && mem_.contains(static_cast<uint32_t>(a), 1)) {
        value |= uint64_t{mem_.read<uint8_t>(static_cast<uint32_t>(a))} << (8 * i);
      }
    }
    return value;
  }
  // Flash and copy compared byte by byte up to the first difference.
  bool same(uint64_t flash, uint64_t copy, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) {
      const uint64_t c = copy + i;
      if (c >= 0x100000000ull || !mem_.contains(static_cast<uint32_t>(c), 1) ||
          read(flash + i, 1) != mem_.read<uint8_t>(static_cast<uint32_t>(c))) {
        return false;
      }
    }
    return true;
  }

  // Whether [base, base + size) lies in an area of the ROM layout block.
  bool inLayoutBlock(uint64_t base, uint64_t size) {
    const EFI_PEI_SERVICES **services = boot_.services();
    EFI_PEI_FV_HANDLE volume = nullptr;
    EFI_PEI_FILE_HANDLE file = nullptr;
    boot_.unobserved([&] {
      if (EFI_ERROR((*services)->FfsFindNextVolume(services, 0, &volume)) || volume == nullptr ||
          EFI_ERROR((*services)->FfsFindFileByName(&gRomLayoutFileGuid, volume, &file))) {
        file = nullptr;
      }
    });
    if (file == nullptr) {
      return false;
    }
    const uint64_t fileAt = reinterpret_cast<uintptr_t>(file);
    const uint64_t fvAt = reinterpret_cast<uintptr_t>(volume);
    const uint64_t fileSize = read(fileAt + PI_OFFSET_OF(EFI_FFS_FILE_HEADER, Size), 3);
    const uint64_t fvLength = read(fvAt + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8);
    if (fileAt < fvAt || fileAt - fvAt > fvLength || fileSize > fvLength - (fileAt - fvAt) ||
        fileSize < ROM_LAYOUT_BLOCK_OFFSET + sizeof(ROM_LAYOUT_BLOCK)) {
      return false;
    }
    const uint64_t block = fileAt + ROM_LAYOUT_BLOCK_OFFSET;
    if (read(block, 4) != ROM_LAYOUT_SIGNATURE) {
      return false;
    }
    const uint64_t descriptorSize = read(block + PI_OFFSET_OF(ROM_LAYOUT_BLOCK, DescriptorSize), 4);
    const uint64_t areaCount = read(block + PI_OFFSET_OF(ROM_LAYOUT_BLOCK, AreaCount), 4);
    // A layout HOB's 16-bit length bounds the areas a block may hold.
    if (areaCount > (0xFFFFu - ROM_LAYOUT_FIRST_SLOT) / ROM_LAYOUT_SLOT_SIZE ||
        sizeof(ROM_LAYOUT_BLOCK) + areaCount * descriptorSize >
            fileSize - ROM_LAYOUT_BLOCK_OFFSET ||
        descriptorSize < PI_OFFSET_OF(ROM_LAYOUT_AREA, Size) + sizeof(UINT32)) {
      return false;
    }
    for (uint64_t k = 0; k < areaCount; k++) {
      const uint64_t area = block + sizeof(ROM_LAYOUT_BLOCK) + k * descriptorSize;
      const uint64_t address = read(area + PI_OFFSET_OF(ROM_LAYOUT_AREA, Address), 8);
      const uint64_t areaSize = read(area + PI_OFFSET_OF(ROM_LAYOUT_AREA, Size), 4);
      if (base >= address && base - address <= areaSize && size <= areaSize - (base - address)) {
        return true;
      }
    }
    return false;
  }

  // The reads of one FV's checks, up to `stop` (SAVED_PAGE_USABLE: all).
  void fv(const ROM_IMAGE_FV_ENTRY &entry, SAVED_PAGE_CHECK stop) {
    const bool hob = boot_.findGuidHob(gRomLayoutHobGuid).has_value();
    if (!hob) {
      (void)inLayoutBlock(entry.FvBase, entry.FvSize);
    }
    if (stop == SAVED_PAGE_FV_NOT_IN_LAYOUT) {
      return;
    }
    const uint64_t base = entry.FvBase;
    if (!headerFields(base, entry.FvSize) || stop == SAVED_PAGE_FV_HEADER) {
      return;
    }
    const uint64_t headerLength =
        read(base + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
    if (!same(base, entry.RamBase, static_cast<uint32_t>(headerLength)) ||
        stop == SAVED_PAGE_COPY_HEADER) {
      return;
    }
    coreHeaders(); // CopyModeOf checks the core's data first
    if (stop == SAVED_PAGE_COPY_MODE || stop == SAVED_PAGE_TAIL) {
      return;
    }
    fingerprint(entry);
  }

  // The fields IsFvHeaderWellFormed reads of the header at base, as far as
  // they are well formed for an area of `area` bytes: the header span
  // (through the extension header) when they are, else nullopt.
  std::optional<uint64_t> headerFields(uint64_t base, uint64_t area) {
    if (base == 0 || base % 8 != 0 || area < sizeof(EFI_FIRMWARE_VOLUME_HEADER) ||
        read(base + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4) != EFI_FVH_SIGNATURE) {
      return std::nullopt;
    }
    const uint64_t headerLength =
        read(base + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), 2);
    if (headerLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || headerLength > area ||
        read(base + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), 8) > area) {
      return std::nullopt;
    }
    const uint64_t extOffset =
        read(base + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), 2);
    if (extOffset == 0) {
      return headerLength;
    }
    if (extOffset > area || area - extOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      return std::nullopt;
    }
    const uint64_t extSize =
        read(base + extOffset + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize), 4);
    if (extSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) || extSize > area - extOffset) {
      return std::nullopt;
    }
    return extOffset + extSize;
  }

  // The header of every FV in the core's table, as CheckCoreFvData reads it.
  void coreHeaders() {
    const unsigned count =
        std::min<unsigned>(boot_.coreData().CoreFvCount, CORE_FV_TABLE_SCAN_LIMIT);
    for (unsigned j = 0; j < count && j < boot_.coreFvCapacity(); j++) {
      const uint32_t header = boot_.coreFvEntry(j).FvHeader;
      if (header != 0) {
        (void)headerFields(header, 0x100000000ull - header);
      }
    }
  }

  // FingerprintFlashFv's reads: the header span, then each file header from
  // the first 8-byte boundary after it while one fits in FvSize, stepping by
  // occupied sizes, up to the first header at or past UsedSize.
  void fingerprint(const ROM_IMAGE_FV_ENTRY &entry) {
    const uint64_t base = entry.FvBase;
    const std::optional<uint64_t> span = headerFields(base, entry.FvSize);
    if (!span) {
      return;
    }
    for (uint64_t i = 0; i < *span; i++) {
      (void)read(base + i, 1);
    }
    for (uint64_t offset = (*span + 7) & ~7ull;
         offset + sizeof(EFI_FFS_FILE_HEADER) <= entry.FvSize;) {
      for (uint64_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER); i++) {
        (void)read(base + offset + i, 1);
      }
      const uint64_t size = read(base + offset + PI_OFFSET_OF(EFI_FFS_FILE_HEADER, Size), 3);
      const uint64_t occupied = (size + 7) & ~7ull;
      if (offset >= entry.UsedSize || occupied < sizeof(EFI_FFS_FILE_HEADER) ||
          occupied > entry.FvSize - offset) {
        break;
      }
      offset += occupied;
    }
  }

  sim::Boot &boot_;
  sim::Memory &mem_;
  uint32_t page_;
  uint32_t flashBase_ = 0;
  std::vector<bool> read_;
  uint64_t total_ = 0;
};

} // namespace

void observeSavedPageCheck(sim::BootOptions &options, uint64_t variable,
                           std::optional<SavedPageCheck> *check) {
  options.beforeMemoryDiscovered = [variable, check](sim::Boot &boot) {
    SavedPageCheck c{};
    boot.unobserved([&] {
      const BOOLEAN coreUsable = CheckCoreFvData(boot.services(), nullptr) == CORE_VIEW_USABLE;
      c.verdict = CheckSavedPage(boot.services(), variable, coreUsable);
    });
    c.flashBytesReadInPlace = CheckReads(boot, static_cast<uint32_t>(variable)).count(c.verdict);
    if (c.verdict.Index != 0xFF && c.verdict.Check != SAVED_PAGE_FILE_ENTRY &&
        variable < 0x100000000ull) {
      uint32_t at = static_cast<uint32_t>(variable) + PI_OFFSET_OF(HOB_ROM_IMAGE, Fv) +
                    c.verdict.Index * static_cast<uint32_t>(sizeof(ROM_IMAGE_FV_ENTRY));
      if (boot.memory().contains(at, 4)) {
        c.fvBase = boot.memory().read32(at);
      }
    }
    *check = c;
  };
}

json savedVerdictJson(const SAVED_PAGE_VERDICT &verdict) {
  CheckName name = checkName(verdict.Check);
  json check = {{"usable", verdict.Check == SAVED_PAGE_USABLE},
                {"check", name.key},
                {"reason", name.reason},
                {"fv", nullptr},
                {"file", nullptr}};
  if (verdict.Index != 0xFF) {
    check[verdict.Check == SAVED_PAGE_FILE_ENTRY ? "file" : "fv"] = verdict.Index;
  }
  return check;
}

json savedPageCheckJson(const SavedPageCheck &c) {
  json check = savedVerdictJson(c.verdict);
  check["flashBytesReadInPlace"] = c.flashBytesReadInPlace;
  if (c.fvBase) {
    check["fvBase"] = *c.fvBase;
  }
  return check;
}

std::string savedPageRefusal(const json &check) {
  std::string text;
  if (check["fv"].is_number()) {
    text = "FV " + std::to_string(check["fv"].get<unsigned>());
    if (check.contains("fvBase")) {
      text += " at " + address(addressValue(check["fvBase"]));
    }
    text += ": ";
  } else if (check["file"].is_number()) {
    text = "file " + std::to_string(check["file"].get<unsigned>()) + ": ";
  }
  return text + check["reason"].get<std::string>();
}

} // namespace fvsim
