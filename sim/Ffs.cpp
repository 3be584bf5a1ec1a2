// The firmware file system as a PEI foundation walks it: FV header checks,
// file alignment, erase polarity, file states, pad files and free space.
// Every read stays inside the FV (and inside its mapped region).
#include "Internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

[[noreturn]] void Fatal(const std::string &message) {
  // Aborting either way: a message that cannot be written changes nothing.
  // stderr is unbuffered, so the line is out before abort().
  (void)std::fprintf(stderr, "sim: %s\n", message.c_str());
  std::abort();
}

namespace {

uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

// A plausible FV header in `bytes` at `offset` (signature, lengths that fit).
bool PlausibleFv(std::span<const uint8_t> bytes, size_t offset, uint64_t *length) {
  uint32_t signature;
  if (bytes.size() - offset < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return false;
  }
  std::memcpy(&signature,
              bytes.data() + offset + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature),
              sizeof signature);
  if (signature != EFI_FVH_SIGNATURE) {
    return false;
  }
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, bytes.data() + offset, sizeof h);
  if (h.Signature != EFI_FVH_SIGNATURE || h.HeaderLength < sizeof h ||
      h.FvLength < h.HeaderLength || h.FvLength > bytes.size() - offset) {
    return false;
  }
  *length = h.FvLength;
  return true;
}

enum class State {
  Construction,
  HeaderValid,
  DataValid,
  MarkedForUpdate,
  Deleted,
  Invalid,
  Unknown
};

State FileState(uint8_t stored, bool erasePolarity) {
  uint8_t state = erasePolarity ? static_cast<uint8_t>(~stored) : stored;
  uint8_t highest = 0x80;
  while (highest != 0 && (state & highest) == 0) {
    highest >>= 1;
  }
  switch (highest) {
  case EFI_FILE_HEADER_CONSTRUCTION:
    return State::Construction;
  case EFI_FILE_HEADER_VALID:
    return State::HeaderValid;
  case EFI_FILE_DATA_VALID:
    return State::DataValid;
  case EFI_FILE_MARKED_FOR_UPDATE:
    return State::MarkedForUpdate;
  case EFI_FILE_DELETED:
    return State::Deleted;
  case EFI_FILE_HEADER_INVALID:
    return State::Invalid;
  default:
    return State::Unknown;
  }
}

struct FileAt {
  uint64_t offset;
  uint32_t headerSize;
  uint64_t size;
  uint8_t type;
  State state;
  bool headerSumOk;
};

// The file header at `offset`, or nullopt at free space, at the end of the
// FV, or when no header fits.
std::optional<FileAt> ReadFile(const Memory &memory, const FvView &fv, uint64_t offset) {
  if (offset > fv.limit || fv.limit - offset < sizeof(EFI_FFS_FILE_HEADER)) {
    return std::nullopt;
  }
  uint8_t header[32];
  uint32_t address = static_cast<uint32_t>(fv.base + offset);
  std::memcpy(header, memory.bytes(address, sizeof(EFI_FFS_FILE_HEADER)),
              sizeof(EFI_FFS_FILE_HEADER));
  uint8_t erased = fv.erasePolarity ? 0xFF : 0x00;
  if (std::all_of(header, header + sizeof(EFI_FFS_FILE_HEADER),
                  [&](uint8_t b) { return b == erased; })) {
    return std::nullopt; // free space
  }
  EFI_FFS_FILE_HEADER h;
  std::memcpy(&h, header, sizeof h);
  FileAt f{offset, sizeof(EFI_FFS_FILE_HEADER),          PiSize24(h.Size),
           h.Type, FileState(h.State, fv.erasePolarity), false};
  if (fv.ffs3 && (h.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    // EFI_FFS_FILE_HEADER2: a 32-bit ExtendedSize follows.
    if (fv.limit - offset < 32) {
      return std::nullopt;
    }
    std::memcpy(header, memory.bytes(address, 32), 32);
    uint32_t extended;
    std::memcpy(&extended, header + 24, 4);
    f.headerSize = 32;
    f.size = extended;
  }
  f.headerSumOk = FfsHeaderSum(header, f.headerSize) == 0;
  return f;
}

// Offset of the file after `f`, or nullopt when f's size cannot be trusted.
std::optional<uint64_t> Following(const FvView &fv, const FileAt &f) {
  if (f.state == State::Construction || f.state == State::Invalid) {
    return f.offset + f.headerSize; // its size is not to be trusted
  }
  if (f.state == State::Unknown || f.size < f.headerSize || f.size > fv.limit - f.offset) {
    return std::nullopt;
  }
  return f.offset + f.size;
}

} // namespace

uint8_t FfsHeaderSum(const uint8_t *header, uint32_t length) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; i++) {
    // IntegrityCheck.Checksum.File and State count as zero.
    if (i != PI_OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1 &&
        i != PI_OFFSET_OF(EFI_FFS_FILE_HEADER, State)) {
      sum = static_cast<uint8_t>(sum + header[i]);
    }
  }
  return sum;
}

std::optional<FvView> OpenFv(const Memory &memory, uint32_t address) {
  const Region *region = memory.regionOf(address, sizeof(EFI_FIRMWARE_VOLUME_HEADER));
  if (region == nullptr) {
    return std::nullopt;
  }
  EFI_FIRMWARE_VOLUME_HEADER h = memory.read<EFI_FIRMWARE_VOLUME_HEADER>(address);
  if (h.Signature != EFI_FVH_SIGNATURE || h.HeaderLength < sizeof h ||
      h.FvLength < h.HeaderLength) {
    return std::nullopt;
  }
  FvView fv;
  fv.base = address;
  fv.fvLength = h.FvLength;
  fv.limit = std::min<uint64_t>(h.FvLength, region->end() - address);
  fv.erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  fv.fileSystem = h.FileSystemGuid;
  fv.ffs3 = sameGuid(h.FileSystemGuid, gEfiFirmwareFileSystem3Guid);
  if (!fv.ffs3 && !sameGuid(h.FileSystemGuid, gEfiFirmwareFileSystem2Guid)) {
    return std::nullopt; // not a firmware file system the foundation reads
  }
  uint64_t headerEnd = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    uint64_t ext = h.ExtHeaderOffset;
    if (ext > fv.limit || fv.limit - ext < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
      return std::nullopt;
    }
    auto e = memory.read<EFI_FIRMWARE_VOLUME_EXT_HEADER>(static_cast<uint32_t>(address + ext));
    if (e.ExtHeaderSize < sizeof e || e.ExtHeaderSize > fv.limit - ext) {
      return std::nullopt;
    }
    headerEnd = std::max<uint64_t>(headerEnd, ext + e.ExtHeaderSize);
  }
  if (headerEnd > fv.limit) {
    return std::nullopt;
  }
  fv.firstFile = Align8(headerEnd);
  return fv;
}

uint32_t NextFile(const Memory &memory, const FvView &fv, uint32_t after, uint8_t searchType,
                  bool verifyHeaderChecksum) {
  uint64_t offset = fv.firstFile;
  if (after != 0) {
    uint64_t at = uint64_t{after} - fv.base;
    if (after < fv.base || at < fv.firstFile || at >= fv.limit || at % 8 != 0) {
      return 0;
    }
    std::optional<FileAt> f = ReadFile(memory, fv, at);
    if (!f) {
      return 0;
    }
    std::optional<uint64_t> next = Following(fv, *f);
    if (!next) {
      return 0;
    }
    offset = *next;
  }
  for (;;) {
    offset = Align8(offset);
    std::optional<FileAt> f = ReadFile(memory, fv, offset);
    if (!f) {
      return 0;
    }
    std::optional<uint64_t> next = Following(fv, *f);
    if (!next) {
      return 0; // a size that runs past the FV or below its header: the walk ends
    }
    if (f->state == State::DataValid) {
      if (verifyHeaderChecksum && !f->headerSumOk) {
        return 0; // a corrupted header: nothing after it can be trusted
      }
      if (f->type != EFI_FV_FILETYPE_FFS_PAD &&
          (searchType == EFI_FV_FILETYPE_ALL || f->type == searchType)) {
        return static_cast<uint32_t>(fv.base + offset);
      }
    }
    offset = *next;
  }
}

std::vector<uint32_t> findFvs(std::span<const uint8_t> flash, uint32_t flashBase) {
  std::vector<uint32_t> found;
  for (size_t offset = 0; offset + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= flash.size();) {
    uint64_t length = 0;
    if (PlausibleFv(flash, offset, &length)) {
      found.push_back(flashBase + static_cast<uint32_t>(offset));
      offset += static_cast<size_t>(Align8(length));
    } else {
      offset += 8;
    }
  }
  return found;
}

} // namespace sim
