// Finding firmware volumes in an image and walking their files.
//
// Every read is bounded by the image and by the volume's own claims, checked
// before use; what cannot be followed ends that walk and is reported in
// VolumeInfo::problems instead of being guessed at.
#include "Internal.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace fvimage {

namespace {

// Searches an image for firmware volume headers, decodes each one found and walks its files, then
// renders the result as text. scan steps through the image and calls ScanVolume, which checks the
// header and passes the file area to WalkFiles; both record what they find in one VolumeInfo. The
// volume's polarity and attributes must be set before the walk, since the walk reads them.
// Problems are collected as text rather than thrown, so one damaged volume does not stop the
// search for others. The list functions run scan themselves and format its output.
constexpr uint32_t kFvHeaderMin =
    sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kFileHeader2Size = kFileHeaderSize + 8; // ExtendedSize

// Rounds up to the next multiple of 8 and leaves multiples alone: 0x65 becomes 0x68, and 0x68
// stays.
uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

bool allErased(const uint8_t *p, size_t n, uint8_t erased) {
  return std::all_of(p, p + n, [erased](uint8_t b) { return b == erased; });
}

// Offset of the first byte of [p, p + n) that is not `erased`, or n. Compares
// in blocks, since free space runs to megabytes.
size_t firstNotErased(const uint8_t *p, size_t n, uint8_t erased) {
  constexpr size_t kBlock = 4096;
  static const std::array<uint8_t, kBlock> ones = [] {
    std::array<uint8_t, kBlock> a;
    a.fill(0xFF);
    return a;
  }();
  static const std::array<uint8_t, kBlock> zeros{};
  // Only 0xFF and 0x00 are supported as erased values; another one would be compared with the zero
  // block.
  const uint8_t *same = erased == 0xFF ? ones.data() : zeros.data();
  size_t at = 0;
  // A block that differs is left to the byte loop, which finds the exact place. With n = 10000 and
  // a stray byte at 5000, one block is skipped and the loop runs from 4096 to 5000.
  while (n - at >= kBlock && std::memcmp(p + at, same, kBlock) == 0) {
    at += kBlock;
  }
  while (at < n && p[at] == erased) {
    at++;
  }
  return at;
}

// Adds a FileInfo for each file that can be followed. Positions, limit and first count from the
// start of the volume, and the caller must ensure that limit bytes from fvOffset lie inside the
// image.
void WalkFiles(const std::vector<uint8_t> &bytes, uint32_t fvOffset, uint32_t limit, uint32_t first,
               VolumeInfo &v) {
  const uint8_t erased = v.erasePolarity ? 0xFF : 0x00;
  const uint8_t *fv = bytes.data() + fvOffset;
  v.usedSize = first;
  uint64_t pos = first;
  while (pos + kFileHeaderSize <= limit) {
    const uint8_t *p = fv + pos;
    // Tested before decoding, because an erased header would otherwise be read as a file with a
    // nonsensical size.
    if (allErased(p, kFileHeaderSize, erased)) {
      // Free space runs to the end of the volume.
      uint64_t i = pos + firstNotErased(fv + pos, limit - pos, erased);
      if (i < limit) {
        v.problems.push_back("non-erased byte in free space at +" + hex(i));
      }
      return;
    }
    EFI_FFS_FILE_HEADER h;
    std::memcpy(&h, p, sizeof h);
    uint64_t size = PiSize24(h.Size);
    uint32_t headerSize = kFileHeaderSize;
    // The 24-bit size field cannot express large files, so they store 0 there and carry a 64-bit
    // size after the normal header, which must be in bounds before it is read.
    if ((h.Attributes & FFS_ATTRIB_LARGE_FILE) != 0 && size == 0) {
      if (pos + kFileHeader2Size > limit) {
        v.problems.push_back("large file header at +" + hex(pos) + " runs past the FV end");
        return;
      }
      size = load64(p + kFileHeaderSize);
      headerSize = kFileHeader2Size;
    }
    // Also guarantees progress: a size of 0 would leave pos where it is and the loop would never
    // end.
    if (size < headerSize) {
      v.problems.push_back("file at +" + hex(pos) + " has Size " + hex(size) +
                           ", less than its header");
      return;
    }
    // Subtracts instead of adding pos and size, since a 64-bit size from the image could make the
    // sum wrap and pass.
    if (size > limit - pos) {
      v.problems.push_back("file at +" + hex(pos) + " has Size " + hex(size) +
                           " and runs past the FV end");
      return;
    }
    FileInfo f;
    f.name = h.Name;
    f.id = fileId(h.Name);
    f.type = h.Type;
    f.attributes = h.Attributes;
    f.offset = static_cast<uint32_t>(fvOffset + pos);
    f.size = PiSize24(h.Size);
    f.state = h.State;
    f.pad = h.Type == EFI_FV_FILETYPE_FFS_PAD;
    f.dataOffset = f.offset + headerSize;
    // Moves on to the content of the first section, if its header fits. For a volume at 0x1000 and
    // a file at +0x48 with a 24-byte header, the data offset is 0x1060, or 0x1064 with sections.
    if (typeCarriesSections(h.Type) && size >= headerSize + sizeof(EFI_COMMON_SECTION_HEADER)) {
      f.dataOffset += sizeof(EFI_COMMON_SECTION_HEADER);
    }

    const std::string where = fileTypeName(h.Type) + " file at +" + hex(pos);
    if (headerSize == kFileHeaderSize && !ffsHeaderChecksumValid(h)) {
      v.problems.push_back(where + ": bad header checksum");
    }
    const uint8_t bits = stateBits(h.State, v.erasePolarity);
    // The body is checked only once it is marked complete and the file is not deleted or invalid;
    // other files are still listed. A file marked for update still counts as valid.
    const bool dataValid = (bits & EFI_FILE_DATA_VALID) != 0 &&
                           (bits & (EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)) == 0;
    if (dataValid) {
      if ((h.Attributes & FFS_ATTRIB_CHECKSUM) != 0) {
        // Starts from the stored checksum, so that an intact body brings the 8-bit sum to zero:
        // bytes 0x10 and 0x20 need a stored 0xD0.
        uint8_t sum = h.IntegrityCheck.Checksum.File;
        for (uint64_t i = headerSize; i < size; ++i) {
          sum = static_cast<uint8_t>(sum + p[i]);
        }
        if (sum != 0) {
          v.problems.push_back(where + ": bad file checksum");
        }
      } else if (h.IntegrityCheck.Checksum.File != FFS_FIXED_CHECKSUM) {
        v.problems.push_back(where + ": file checksum is not 0xAA without FFS_ATTRIB_CHECKSUM");
      }
      const uint32_t align = ffsAttributeAlignment(h.Attributes);
      // It is the data, not the header, that must be aligned, counted from the volume start. A
      // file at +0x68 with a 0x18-byte header has its data at 0x80, which satisfies 128.
      if ((pos + headerSize) % align != 0) {
        v.problems.push_back(where + ": data not aligned to " + hex(align));
      }
      // The field holds a power of two: 4 means 16 bytes. A file's alignment within the volume
      // holds in memory only if the volume is aligned at least as strictly, so a file asking for
      // 128 is reported there. Weakly aligned volumes are exempt.
      const uint32_t fvAlignLog2 = (v.attributes & EFI_FVB2_ALIGNMENT) >> 16;
      if ((v.attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0 && align > (uint64_t{1} << fvAlignLog2)) {
        v.problems.push_back(where + ": data alignment " + hex(align) +
                             " exceeds the FV alignment");
      }
    }
    v.files.push_back(f);
    // The used size stops at the file's last byte, while the next header is sought at the next
    // multiple of 8: a file at +0x48 of size 0x1D gives 0x65 used and continues at 0x68.
    v.usedSize = static_cast<uint32_t>(pos + size);
    pos = align8(pos + size);
  }
  // Fewer than a header's bytes left: they must be erased.
  if (pos < limit) {
    uint64_t i = pos + firstNotErased(fv + pos, limit - pos, erased);
    if (i < limit) {
      v.problems.push_back("non-erased byte after the last file at +" + hex(i));
    }
  }
}

// Reads the volume whose header starts at `off`; fills `v`. Returns the
// number of bytes the volume covers for the search to skip (8 when its header
// cannot be trusted).
uint64_t ScanVolume(const std::vector<uint8_t> &bytes, uint32_t off, VolumeInfo &v) {
  const uint64_t room = bytes.size() - off;
  const uint8_t *fv = bytes.data() + off;
  EFI_FIRMWARE_VOLUME_HEADER h;
  std::memcpy(&h, fv, sizeof h);
  // The fields are copied before the checks, so a rejected header is still reported with the
  // values it claims.
  v.offset = off;
  v.length = static_cast<uint32_t>(h.FvLength);
  v.headerLength = h.HeaderLength;
  v.attributes = h.Attributes;
  v.erasePolarity = (h.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  v.extHeaderOffset = h.ExtHeaderOffset;
  v.fileSystem = h.FileSystemGuid;

  // HeaderLength must be even because the checksum adds 16-bit words, and it must leave room for
  // the block map read below.
  if (h.FvLength < kFvHeaderMin || h.HeaderLength < kFvHeaderMin || h.HeaderLength > h.FvLength ||
      (h.HeaderLength & 1) != 0) {
    v.problems.push_back("implausible header: FvLength " + hex(h.FvLength) + ", HeaderLength " +
                         hex(h.HeaderLength));
    return 8;
  }
  // From here on limit is the part of the volume that is really present; reads are bounded by it
  // and not by FvLength.
  uint64_t limit = h.FvLength;
  if (h.FvLength > room) {
    v.problems.push_back("FvLength " + hex(h.FvLength) + " runs past the image end");
    limit = room;
  }
  // Must come before the checksum and the block map, which read the whole header.
  if (h.HeaderLength > limit) {
    v.problems.push_back("header runs past the image end");
    return 8;
  }
  // A wrong checksum or revision is only noted, so the files of a slightly damaged volume can
  // still be listed.
  if (!fvHeaderChecksumValid(fv, h.HeaderLength)) {
    v.problems.push_back("bad header checksum");
  }
  if (h.Revision != EFI_FVH_REVISION) {
    v.problems.push_back("revision " + std::to_string(h.Revision));
  }
  // Block map: entries up to the {0, 0} terminator, inside HeaderLength.
  uint64_t mapped = 0;
  bool terminated = false;
  for (uint32_t e = PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
       e + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= h.HeaderLength; e += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    uint32_t n = load32(fv + e);
    uint32_t len = load32(fv + e + 4);
    if (n == 0 && len == 0) {
      terminated = true;
      break;
    }
    // Widened before multiplying: 0x10000 blocks of 0x10000 bytes would wrap to 0 in 32 bits.
    mapped += uint64_t{n} * len;
  }
  if (!terminated) {
    v.problems.push_back("block map has no terminator inside the header");
  } else if (mapped != h.FvLength) {
    // Compared with the claimed length, not with limit, so an image that was cut short does not
    // also raise a block map problem.
    v.problems.push_back("block map covers " + hex(mapped) + ", FvLength is " + hex(h.FvLength));
  }
  const uint64_t covered = limit;

  if (!sameGuid(h.FileSystemGuid, gEfiFirmwareFileSystem2Guid) &&
      !sameGuid(h.FileSystemGuid, gEfiFirmwareFileSystem3Guid)) {
    return covered; // not a file system of FFS files: nothing to walk
  }
  uint64_t first = h.HeaderLength;
  if (h.ExtHeaderOffset != 0) {
    const uint64_t ext = h.ExtHeaderOffset;
    // The extension header must start after the main header, and its fixed part must be present
    // before it is copied.
    if (ext < h.HeaderLength || ext + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > limit) {
      v.problems.push_back("extension header at " + hex(ext) + " lies outside the FV body");
      return covered;
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER x;
    std::memcpy(&x, fv + ext, sizeof x);
    // The lower bound keeps the file area from starting inside the extension header, the upper one
    // keeps it inside the volume.
    if (x.ExtHeaderSize < sizeof x || x.ExtHeaderSize > limit - ext) {
      v.problems.push_back("extension header size " + hex(x.ExtHeaderSize) + " is out of range");
      return covered;
    }
    v.id = formatGuid(x.FvName);
    first = ext + x.ExtHeaderSize;
  }
  // Files start on an 8-byte boundary. An extension header at 0x48 of size 0x14 ends at 0x5C, so
  // the walk starts at 0x60.
  WalkFiles(bytes, off, static_cast<uint32_t>(limit), static_cast<uint32_t>(align8(first)), v);
  // Without files, the used size goes back to the unrounded end of the headers, capped at the
  // bytes present.
  if (v.files.empty()) {
    v.usedSize = static_cast<uint32_t>(std::min<uint64_t>(first, limit));
  }
  return covered;
}

} // namespace

// A range test over the type numbers, so types between the two bounds count as well; RAW and PAD
// files fall outside it.
bool typeCarriesSections(uint8_t type) {
  return type >= EFI_FV_FILETYPE_FREEFORM && type <= EFI_FV_FILETYPE_MM_CORE_STANDALONE;
}

std::string fileId(const EFI_GUID &name) {
  const auto *p = reinterpret_cast<const uint8_t *>(&name);
  if (allErased(p, sizeof name, 0x00) || allErased(p, sizeof name, 0xFF)) {
    return "";
  }
  return formatGuid(name);
}

// width is the least number of digits, padded with zeros; longer values are not cut. With width 6,
// 0x48 becomes "0x000048".
std::string hex(uint64_t value, int width) {
  return format("0x%0*llX", width, static_cast<unsigned long long>(value));
}

// Looks for the signature at 8-byte steps and returns the volumes in image order. The range of an
// accepted volume is skipped whole, so a volume stored inside one of its files is not listed
// separately.
std::vector<VolumeInfo> scan(const std::vector<uint8_t> &bytes) {
  std::vector<VolumeInfo> out;
  const uint64_t n = bytes.size();
  uint64_t off = 0;
  while (off + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= n) {
    if (load32(bytes.data() + off + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) !=
        EFI_FVH_SIGNATURE) {
      off += 8;
      continue;
    }
    VolumeInfo v;
    uint64_t skip = ScanVolume(bytes, static_cast<uint32_t>(off), v);
    out.push_back(std::move(v));
    // Keeps the search on 8-byte steps and always moves it forward: a volume covering 0x1001 bytes
    // advances it by 0x1008.
    off += std::max<uint64_t>(8, align8(skip));
  }
  return out;
}

namespace {

// State bits accumulate as a file moves through its life, so the latest stage is tested first.
// Under erase polarity 1, a stored 0xF8 becomes 0x07, which has the construction, header and data
// bits set and gives "valid".
std::string StateName(uint8_t stored, bool erasePolarity) {
  const uint8_t bits = stateBits(stored, erasePolarity);
  if ((bits & EFI_FILE_HEADER_INVALID) != 0) {
    return "invalid";
  }
  if ((bits & EFI_FILE_DELETED) != 0) {
    return "deleted";
  }
  if ((bits & EFI_FILE_MARKED_FOR_UPDATE) != 0) {
    return "update";
  }
  if ((bits & EFI_FILE_DATA_VALID) != 0) {
    return "valid";
  }
  if ((bits & EFI_FILE_HEADER_VALID) != 0) {
    return "header";
  }
  if ((bits & EFI_FILE_HEADER_CONSTRUCTION) != 0) {
    return "constr";
  }
  return "none";
}

std::string ListVolumes(const std::vector<VolumeInfo> &volumes, uint32_t base,
                        const std::vector<VolumeInfo> *named) {
  std::ostringstream o;
  for (const auto &v : volumes) {
    std::string id = v.id;
    if (named != nullptr) {
      for (const auto &nv : *named) {
        // Volumes are matched by offset, and an id supplied by the caller replaces the GUID that
        // the scan found in the extension header.
        if (nv.offset == v.offset && !nv.id.empty()) {
          id = nv.id;
        }
      }
    }
    o << format("FV %-10s at 0x%08llX (+0x%06X) length 0x%06X used 0x%06X align 2^%u%s\n",
                id.empty() ? "-" : id.c_str(),
                static_cast<unsigned long long>(uint64_t{base} + v.offset), v.offset, v.length,
                v.usedSize, (v.attributes & EFI_FVB2_ALIGNMENT) >> 16,
                v.extHeaderOffset != 0 ? " ext" : "");
    if (!sameGuid(v.fileSystem, gEfiFirmwareFileSystem2Guid) &&
        !sameGuid(v.fileSystem, gEfiFirmwareFileSystem3Guid)) {
      o << "  file system " << formatGuid(v.fileSystem) << " (not FFS)\n";
    }
    for (const auto &f : v.files) {
      // The first number is the flash address, the second is relative to the volume rather than
      // the image. The temporary strings behind the c_str() pointers last until the whole
      // statement ends.
      o << format("  0x%08llX +0x%06X size 0x%06X %-20s %-7s %s%s\n",
                  static_cast<unsigned long long>(uint64_t{base} + f.offset), f.offset - v.offset,
                  f.size, fileTypeName(f.type).c_str(), StateName(f.state, v.erasePolarity).c_str(),
                  f.id.empty() ? "-" : f.id.c_str(),
                  (f.attributes & FFS_ATTRIB_CHECKSUM) != 0 ? " checksum" : "");
    }
    for (const auto &p : v.problems) {
      o << "  ! " << p << "\n";
    }
  }
  if (volumes.empty()) {
    o << "no firmware volume found\n";
  }
  return o.str();
}

} // namespace

std::string list(const std::vector<uint8_t> &bytes, uint32_t base) {
  return ListVolumes(scan(bytes), base, nullptr);
}

// Scans the built bytes afresh, so the listing and its problems reflect the real content; the
// image's own volume list supplies only the ids.
std::string list(const Image &image) {
  return ListVolumes(scan(image.bytes), image.base, &image.volumes);
}

} // namespace fvimage
