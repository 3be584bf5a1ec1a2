// Adding a PEIM to the compressed PEI FV of an image (see InsertPeim.h).
#include "fvimage/InsertPeim.h"

#include "Internal.h"
#include "module/Guids.h"
#include "te/PeimFile.h"

#include <algorithm>
#include <stdexcept>

namespace fvimage {

namespace {

constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kMax24 = 0xFFFFFF;

// EFI_GUID_DEFINED_SECTION (PI Vol 3, 2.2.4.11).
struct GuidDefinedSection {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(GuidDefinedSection) == 24);
static_assert(offsetof(GuidDefinedSection, DataOffset) == 20);

[[noreturn]] void Refuse(const std::string &what) { throw std::runtime_error(what); }

uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

template <typename T> T Load(const std::vector<uint8_t> &bytes, uint64_t at) {
  T value;
  if (at > bytes.size() || sizeof value > bytes.size() - at) {
    Refuse("a " + std::to_string(sizeof value) + "-byte header at " + hex(at) +
           " runs past the end");
  }
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

template <typename T> void Store(std::vector<uint8_t> &bytes, uint64_t at, const T &value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void Put24(UINT8 out[3], uint32_t v) {
  out[0] = static_cast<UINT8>(v);
  out[1] = static_cast<UINT8>(v >> 8);
  out[2] = static_cast<UINT8>(v >> 16);
}

// An iterator `at` bytes into a buffer (offsets here are unsigned).
template <typename V> auto Pos(V &bytes, uint64_t at) {
  return bytes.begin() + static_cast<std::ptrdiff_t>(at);
}

bool AllBytes(const std::vector<uint8_t> &bytes, uint64_t from, uint64_t to, uint8_t value) {
  return std::all_of(Pos(bytes, from), Pos(bytes, to), [value](uint8_t b) { return b == value; });
}

uint8_t ErasedByte(const VolumeInfo &v) { return v.erasePolarity ? 0xFF : 0x00; }

uint8_t ValidState(const VolumeInfo &v) {
  constexpr uint8_t kValid =
      EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  return v.erasePolarity ? static_cast<uint8_t>(~kValid) : kValid;
}

// Renews both checksums of the file at `at` (header, and data when the file
// asks for one), its Size already set.
void RenewChecksums(std::vector<uint8_t> &bytes, uint64_t at) {
  auto h = Load<EFI_FFS_FILE_HEADER>(bytes, at);
  const uint32_t size = PiSize24(h.Size);
  if (h.Attributes & FFS_ATTRIB_CHECKSUM) {
    h.IntegrityCheck.Checksum.File =
        ffsFileChecksum(bytes.data() + at + kFileHeaderSize, size - kFileHeaderSize);
  }
  h.IntegrityCheck.Checksum.Header = ffsHeaderChecksum(h);
  Store(bytes, at, h);
}

// A file built from its data: a RAW file with a data checksum, valid.
std::vector<uint8_t> RawFile(const EFI_GUID &name, const std::vector<uint8_t> &data,
                             const VolumeInfo &v) {
  const uint64_t size = kFileHeaderSize + data.size();
  if (size > kMax24) {
    Refuse("a file of " + hex(size) + " bytes needs more than a 24-bit size");
  }
  std::vector<uint8_t> file(kFileHeaderSize + data.size());
  std::copy(data.begin(), data.end(), file.begin() + kFileHeaderSize);
  EFI_FFS_FILE_HEADER h{};
  h.Name = name;
  h.Type = EFI_FV_FILETYPE_RAW;
  h.Attributes = FFS_ATTRIB_CHECKSUM;
  Put24(h.Size, static_cast<uint32_t>(size));
  h.State = ValidState(v);
  Store(file, 0, h);
  RenewChecksums(file, 0);
  return file;
}

std::vector<uint8_t> PadFile(uint32_t size, const VolumeInfo &v) {
  std::vector<uint8_t> pad(size, ErasedByte(v));
  EFI_FFS_FILE_HEADER h{};
  h.Type = EFI_FV_FILETYPE_FFS_PAD;
  Put24(h.Size, size);
  h.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
  h.State = ValidState(v);
  Store(pad, 0, h);
  RenewChecksums(pad, 0);
  return pad;
}

// The one well-formed FV at the start of `fv` that spans all of it.
VolumeInfo ScanWhole(const std::vector<uint8_t> &fv, const std::string &what) {
  const std::vector<VolumeInfo> found = scan(fv);
  if (found.empty() || found[0].offset != 0 || found[0].length != fv.size()) {
    Refuse(what + " is not one FV of " + hex(fv.size()) + " bytes");
  }
  if (!found[0].problems.empty()) {
    Refuse(what + " is not well formed: " + found[0].problems[0]);
  }
  return found[0];
}

const FileInfo *FindFile(const VolumeInfo &v, const EFI_GUID &name) {
  for (const FileInfo &f : v.files) {
    if (!f.pad && sameGuid(f.name, name)) {
      return &f;
    }
  }
  return nullptr;
}

// The file after `f` in the volume, or nullptr when `f` is the last one.
const FileInfo *NextFile(const VolumeInfo &v, const FileInfo &f) {
  for (size_t i = 0; i + 1 < v.files.size(); ++i) {
    if (v.files[i].offset == f.offset) {
      return &v.files[i + 1];
    }
  }
  return nullptr;
}

// Writes `file` at the first free 8-byte boundary of the volume that gives
// its data the alignment its attributes ask for (a pad file in front when
// needed). Returns the file's offset.
uint32_t Append(std::vector<uint8_t> &fv, const VolumeInfo &v, const std::vector<uint8_t> &file,
                const std::string &what) {
  const auto h = Load<EFI_FFS_FILE_HEADER>(file, 0);
  const uint64_t align = std::max<uint32_t>(8, ffsAttributeAlignment(h.Attributes));
  const uint64_t start = Align(v.usedSize, 8);
  uint64_t at = start;
  if ((at + kFileHeaderSize) % align != 0) {
    at = Align(start + 2 * uint64_t{kFileHeaderSize}, align) - kFileHeaderSize;
  }
  if (at + file.size() > fv.size()) {
    Refuse(what + " of " + hex(file.size()) + " bytes does not fit the PEI FV's free space (" +
           hex(fv.size() - std::min<uint64_t>(start, fv.size())) + " bytes from +" + hex(start) +
           ")");
  }
  if (!AllBytes(fv, start, at + file.size(), ErasedByte(v))) {
    Refuse("the PEI FV's free space from +" + hex(start) + " is not erased");
  }
  if (at != start) {
    const std::vector<uint8_t> pad = PadFile(static_cast<uint32_t>(at - start), v);
    std::copy(pad.begin(), pad.end(), Pos(fv, start));
  }
  std::copy(file.begin(), file.end(), Pos(fv, at));
  return static_cast<uint32_t>(at);
}

// Appends `name` to the apriori file's list. The file (FREEFORM, one RAW
// section of GUIDs that ends the file) grows by 16 bytes in place, into the
// pad file behind it (which shrinks) or the free space when it is the last
// file. Nothing else moves. Returns the new count.
uint32_t AddToApriori(std::vector<uint8_t> &fv, const VolumeInfo &v, const EFI_GUID &name) {
  const FileInfo *a = FindFile(v, gPeiAprioriFileGuid);
  if (a == nullptr) {
    Refuse("the PEI FV has no apriori file (" + formatGuid(gPeiAprioriFileGuid) + ")");
  }
  const uint32_t at = a->offset; // offsets of a scanned FV on its own are from the FV start
  const auto section = Load<EFI_COMMON_SECTION_HEADER>(fv, uint64_t{at} + kFileHeaderSize);
  const uint32_t sectionSize = PiSize24(section.Size);
  if (a->type != EFI_FV_FILETYPE_FREEFORM || (a->attributes & FFS_ATTRIB_LARGE_FILE) ||
      section.Type != EFI_SECTION_RAW || sectionSize < sizeof section ||
      uint64_t{kFileHeaderSize} + sectionSize != a->size ||
      (sectionSize - sizeof section) % sizeof(EFI_GUID) != 0) {
    Refuse("the apriori file is not a FREEFORM file of one RAW section of GUIDs");
  }
  const uint32_t count = (sectionSize - sizeof section) / sizeof(EFI_GUID);
  for (uint32_t i = 0; i < count; ++i) {
    const auto listed = Load<EFI_GUID>(fv, uint64_t{at} + kFileHeaderSize + sizeof section +
                                               uint64_t{i} * sizeof(EFI_GUID));
    if (sameGuid(listed, name)) {
      Refuse("the apriori file already lists " + formatGuid(name));
    }
  }
  const uint64_t oldEnd = uint64_t{at} + a->size;
  const uint64_t newEnd = oldEnd + sizeof(EFI_GUID);
  if (a->size + sizeof(EFI_GUID) > kMax24) {
    Refuse("the apriori file would need more than a 24-bit size");
  }
  const FileInfo *next = NextFile(v, *a);
  const uint8_t erased = ErasedByte(v);
  if (next == nullptr) {
    if (newEnd > fv.size() || !AllBytes(fv, Align(oldEnd, 8), Align(newEnd, 8), erased)) {
      Refuse("the apriori file cannot grow: no erased space behind it");
    }
  } else if (Align(newEnd, 8) > next->offset) {
    // Only a pad file may give way: it shrinks, keeping room for its header.
    const uint64_t padEnd = uint64_t{next->offset} + next->size;
    const uint64_t padStart = Align(newEnd, 8);
    if (!next->pad || padStart > padEnd || padEnd - padStart < kFileHeaderSize) {
      Refuse("the apriori file cannot grow by 16 bytes: the file behind it at +" +
             hex(next->offset) + " is not a pad file with room to give");
    }
    std::fill(Pos(fv, next->offset), Pos(fv, padEnd), erased);
    const std::vector<uint8_t> pad = PadFile(static_cast<uint32_t>(padEnd - padStart), v);
    std::copy(pad.begin(), pad.end(), Pos(fv, padStart));
  }
  Store(fv, oldEnd, name);
  auto h = Load<EFI_FFS_FILE_HEADER>(fv, at);
  Put24(h.Size, a->size + static_cast<uint32_t>(sizeof(EFI_GUID)));
  Store(fv, at, h);
  auto s = section;
  Put24(s.Size, sectionSize + static_cast<uint32_t>(sizeof(EFI_GUID)));
  Store(fv, uint64_t{at} + kFileHeaderSize, s);
  RenewChecksums(fv, at);
  return count + 1;
}

} // namespace

CompressedPeiFv findCompressedPeiFv(const std::vector<uint8_t> &image) {
  for (const VolumeInfo &v : scan(image)) {
    for (size_t i = 0; i < v.files.size(); ++i) {
      const FileInfo &f = v.files[i];
      if (f.type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE ||
          f.size < kFileHeaderSize + sizeof(GuidDefinedSection) ||
          (f.attributes & FFS_ATTRIB_LARGE_FILE)) {
        continue;
      }
      const auto s = Load<GuidDefinedSection>(image, uint64_t{f.offset} + kFileHeaderSize);
      if (s.CommonHeader.Type != EFI_SECTION_GUID_DEFINED ||
          !sameGuid(s.SectionDefinitionGuid, gLzmaSectionGuid)) {
        continue;
      }
      if (!v.problems.empty()) {
        Refuse("the FV at +" + hex(v.offset) +
               " that holds the LZMA section is not well formed: " + v.problems[0]);
      }
      CompressedPeiFv c;
      c.fileOffset = f.offset;
      c.fileSize = f.size;
      c.roomEnd = i + 1 < v.files.size() ? v.files[i + 1].offset : v.offset + v.length;
      c.sectionOffset = f.offset + kFileHeaderSize;
      c.sectionSize = PiSize24(s.CommonHeader.Size);
      if (c.sectionSize == kMax24 || c.sectionSize < s.DataOffset ||
          s.DataOffset < sizeof(GuidDefinedSection) ||
          uint64_t{kFileHeaderSize} + c.sectionSize != f.size) {
        Refuse("the FV image file at +" + hex(f.offset) +
               " is not one LZMA section with its data inside it");
      }
      const std::span<const uint8_t> data(image.data() + c.sectionOffset + s.DataOffset,
                                          c.sectionSize - s.DataOffset);
      try {
        c.unpacked = lzmaUnpack(data, &c.properties);
      } catch (const std::runtime_error &e) {
        Refuse("the LZMA section at +" + hex(c.sectionOffset) + ": " + e.what());
      }
      // Its sections: the first FV image section is the PEI FV.
      uint64_t at = 0;
      while (at + sizeof(EFI_COMMON_SECTION_HEADER) <= c.unpacked.size()) {
        const auto h = Load<EFI_COMMON_SECTION_HEADER>(c.unpacked, at);
        const uint32_t size = PiSize24(h.Size);
        if (size < sizeof h || size == kMax24 || size > c.unpacked.size() - at) {
          Refuse("the unpacked LZMA data holds a section at +" + hex(at) + " of size " + hex(size) +
                 " that does not fit");
        }
        if (h.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
          c.peiOffset = static_cast<uint32_t>(at + sizeof h);
          c.peiLength = size - static_cast<uint32_t>(sizeof h);
          const std::vector<uint8_t> fv(Pos(c.unpacked, c.peiOffset),
                                        Pos(c.unpacked, uint64_t{c.peiOffset} + c.peiLength));
          (void)ScanWhole(fv, "the first FV image section of the LZMA data");
          return c;
        }
        at = Align(at + size, 4);
      }
      Refuse("the unpacked LZMA data holds no FV image section");
    }
  }
  Refuse("the image holds no FV image file with an LZMA section (" + formatGuid(gLzmaSectionGuid) +
         ")");
}

InsertResult insertPeim(const std::vector<uint8_t> &image, const InsertOptions &options) {
  // The PEIM file first: a refusal there needs no unpacking.
  std::vector<uint8_t> peim = options.peim;
  if (peim.size() < kFileHeaderSize) {
    Refuse("the PEIM file of " + std::to_string(peim.size()) + " bytes holds no FFS header");
  }
  const auto ph = Load<EFI_FFS_FILE_HEADER>(peim, 0);
  if (ph.Type != EFI_FV_FILETYPE_PEIM || (ph.Attributes & FFS_ATTRIB_LARGE_FILE) ||
      PiSize24(ph.Size) != peim.size()) {
    Refuse("the PEIM file is not one FFS PEIM file of its own size (type " + hex(ph.Type, 2) +
           ", Size " + hex(PiSize24(ph.Size)) + ", " + hex(peim.size()) + " bytes)");
  }
  if (!ffsHeaderChecksumValid(ph)) {
    Refuse("the PEIM file's header checksum is wrong");
  }
  if (options.romLayout && options.romLayout->is_object() &&
      options.romLayout->contains("volume")) {
    Refuse("romLayout.volume: the ROM layout file always goes into the PEI FV");
  }

  CompressedPeiFv c = findCompressedPeiFv(image);
  std::vector<uint8_t> fv(Pos(c.unpacked, c.peiOffset),
                          Pos(c.unpacked, uint64_t{c.peiOffset} + c.peiLength));
  if (uint64_t{options.fvAddress} + fv.size() > 0x100000000ull) {
    Refuse("a PEI FV of " + hex(fv.size()) + " bytes at " + hex(options.fvAddress, 8) +
           " runs past 4 GiB");
  }
  VolumeInfo v = ScanWhole(fv, "the PEI FV");
  if (FindFile(v, ph.Name) != nullptr) {
    Refuse("the PEI FV already holds a file " + formatGuid(ph.Name));
  }
  if (options.romLayout && FindFile(v, gRomLayoutFileGuid) != nullptr) {
    Refuse("the PEI FV already holds a ROM layout file (" + formatGuid(gRomLayoutFileGuid) + ")");
  }
  if (ph.State != ValidState(v)) {
    Refuse("the PEIM file's State " + hex(ph.State, 2) + " is not that of a valid file in this FV");
  }

  InsertResult r;
  if (options.apriori) {
    r.aprioriCount = AddToApriori(fv, v, ph.Name);
    v = ScanWhole(fv, "the PEI FV with the apriori file grown");
  }

  // Where the PEIM lands decides its rebase: place a copy to learn the
  // offset, then rebase and write it there.
  {
    std::vector<uint8_t> probe = fv;
    r.peimOffset = Append(probe, v, peim, "the PEIM file");
  }
  try {
    te::rebasePeimFile(peim, options.fvAddress + r.peimOffset);
    const size_t teAt = te::findTeInPeimFile(peim);
    r.imageBase = static_cast<uint32_t>(
        te::inspectTe(std::span<const uint8_t>(peim).subspan(teAt)).header.ImageBase);
  } catch (const std::exception &e) {
    Refuse(std::string("the PEIM file: ") + e.what());
  }
  (void)Append(fv, v, peim, "the PEIM file");
  r.peimSize = static_cast<uint32_t>(peim.size());
  v = ScanWhole(fv, "the PEI FV with the PEIM");

  if (options.romLayout) {
    const std::vector<uint8_t> data = romLayoutFileData(
        *options.romLayout, {{"pei", options.fvAddress, static_cast<uint32_t>(fv.size())}});
    r.romLayoutOffset = Append(fv, v, RawFile(gRomLayoutFileGuid, data, v), "the ROM layout file");
    v = ScanWhole(fv, "the PEI FV with the ROM layout file");
  }

  // Pack again and rewrite the FV image file in place.
  std::vector<uint8_t> unpacked = c.unpacked;
  std::copy(fv.begin(), fv.end(), Pos(unpacked, c.peiOffset));
  const std::vector<uint8_t> packed = lzmaPack(unpacked, c.properties, options.lzmaPreset);
  const auto gh = Load<GuidDefinedSection>(image, c.sectionOffset);
  const uint64_t sectionSize = uint64_t{gh.DataOffset} + packed.size();
  const uint64_t fileSize = kFileHeaderSize + sectionSize;
  if (fileSize > kMax24) {
    Refuse("the packed FV image file of " + hex(fileSize) + " bytes needs more than a 24-bit size");
  }
  const uint64_t newEnd = uint64_t{c.fileOffset} + fileSize;
  const uint64_t oldEnd = uint64_t{c.fileOffset} + c.fileSize;
  const VolumeInfo *outer = nullptr;
  const std::vector<VolumeInfo> volumes = scan(image);
  for (const VolumeInfo &o : volumes) {
    if (o.offset <= c.fileOffset && c.fileOffset < uint64_t{o.offset} + o.length) {
      outer = &o;
    }
  }
  if (outer == nullptr) {
    Refuse("internal: no FV holds the FV image file at +" + hex(c.fileOffset));
  }
  const bool last = c.roomEnd == outer->offset + outer->length;
  const uint8_t erased = ErasedByte(*outer);
  // The next file, if any, stays where it is: the new file ends on it (after
  // the 8-byte alignment), or a pad file fills the gap.
  const uint64_t gap = c.roomEnd - std::min<uint64_t>(c.roomEnd, Align(newEnd, 8));
  if (newEnd > c.roomEnd || (!last && gap != 0 && gap < kFileHeaderSize)) {
    Refuse("the packed FV image file of " + hex(fileSize) + " bytes does not fit before +" +
           hex(c.roomEnd));
  }
  if (last && newEnd > oldEnd && !AllBytes(image, Align(oldEnd, 8), newEnd, erased)) {
    Refuse("the space behind the FV image file is not erased");
  }
  r.image = image;
  const uint64_t clearEnd = last ? std::max(Align(oldEnd, 8), newEnd) : c.roomEnd;
  std::fill(Pos(r.image, c.fileOffset), Pos(r.image, std::min<uint64_t>(clearEnd, c.roomEnd)),
            erased);
  auto fh = Load<EFI_FFS_FILE_HEADER>(image, c.fileOffset);
  Put24(fh.Size, static_cast<uint32_t>(fileSize));
  Store(r.image, c.fileOffset, fh);
  auto sh = gh;
  Put24(sh.CommonHeader.Size, static_cast<uint32_t>(sectionSize));
  std::copy(Pos(image, c.sectionOffset), Pos(image, uint64_t{c.sectionOffset} + gh.DataOffset),
            Pos(r.image, c.sectionOffset));
  Store(r.image, c.sectionOffset, sh);
  std::copy(packed.begin(), packed.end(), Pos(r.image, uint64_t{c.sectionOffset} + gh.DataOffset));
  RenewChecksums(r.image, c.fileOffset);
  if (!last && gap != 0) {
    const std::vector<uint8_t> pad = PadFile(static_cast<uint32_t>(gap), *outer);
    std::copy(pad.begin(), pad.end(), Pos(r.image, Align(newEnd, 8)));
  }

  // The round trip: the image unpacks to exactly what was packed, and every
  // FV of it scans clean where the input's did.
  const CompressedPeiFv again = findCompressedPeiFv(r.image);
  if (again.fileOffset != c.fileOffset || again.unpacked != unpacked ||
      again.peiOffset != c.peiOffset) {
    Refuse("internal: the repacked image does not unpack to the patched volumes");
  }
  const std::vector<VolumeInfo> after = scan(r.image);
  for (size_t i = 0; i < volumes.size(); ++i) {
    if (volumes[i].problems.empty() &&
        (i >= after.size() || after[i].offset != volumes[i].offset || !after[i].problems.empty())) {
      Refuse("internal: the repacked image's FV at +" + hex(volumes[i].offset) +
             " does not scan clean");
    }
  }
  r.peiFv = std::move(fv);
  r.compressedSize = static_cast<uint32_t>(packed.size());
  r.oldCompressedSize = c.sectionSize - gh.DataOffset;
  return r;
}

} // namespace fvimage
