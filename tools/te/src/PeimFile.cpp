// Packaging a TE image as the module's FFS PEIM file, and finding and
// rebasing the image inside such a file.
#include "te/PeimFile.h"
#include "Bytes.h"

#include <cctype>
#include <cstdio>

namespace te {
namespace {

using detail::fits;
using detail::hex;
using detail::readAt;

// Largest number that a 3-byte size field can hold. locateTe refuses this value in a section
// header, where it marks an extended size rather than a length.
constexpr uint32_t kMaxSize24 = 0xFFFFFFu;

// Stores the low byte first: 0x012345 becomes 45 23 01. Bits above 24 are dropped, so callers
// compare with kMaxSize24 beforehand.
void setSize24(UINT8 size[3], uint32_t value) {
  size[0] = static_cast<UINT8>(value);
  size[1] = static_cast<UINT8>(value >> 8);
  size[2] = static_cast<UINT8>(value >> 16);
}

// The buffer must begin with the FFS file header, since alignment is measured from its start. The
// stored size covers the section header and body but not the padding in front. After the 24-byte
// file header, a 2-byte depex body ends at 30, so the next section starts at 32 and its body at
// 36.
void appendSection(std::vector<uint8_t> &out, EFI_SECTION_TYPE type,
                   std::span<const uint8_t> body) {
  while (out.size() % 4 != 0) {
    out.push_back(0); // sections start on 4-byte boundaries of the file
  }
  EFI_COMMON_SECTION_HEADER header{};
  uint64_t size = sizeof(header) + body.size();
  if (size > kMaxSize24) {
    throw Error(Fault::Malformed, "section of " + hex(size) + " bytes needs a 24-bit size");
  }
  setSize24(header.Size, static_cast<uint32_t>(size));
  header.Type = type;
  const auto *raw = reinterpret_cast<const uint8_t *>(&header);
  out.insert(out.end(), raw, raw + sizeof(header));
  out.insert(out.end(), body.begin(), body.end());
}

// Offset and length of the TE image inside a PEIM file, validated.
struct TeLocation {
  size_t offset = 0;
  size_t length = 0;
};

// Walks the sections in order and returns the first TE one. The result describes the section's
// body, without its header, so the offset is that of the TE header itself.
TeLocation locateTe(std::span<const uint8_t> ffs) {
  if (ffs.size() < sizeof(EFI_FFS_FILE_HEADER)) {
    throw Error(Fault::NotPeim, "too short for an FFS file header");
  }
  auto header = readAt<EFI_FFS_FILE_HEADER>(ffs, 0, "file header");
  // Large files keep their length in an extended header, so the 24-bit size read below would not
  // describe them.
  if (header.Attributes & FFS_ATTRIB_LARGE_FILE) {
    throw Error(Fault::NotPeim, "large FFS files are not supported");
  }
  uint32_t fileSize = PiSize24(header.Size);
  // The buffer may be longer than the file. Bytes past the declared size are ignored by the walk.
  if (fileSize < sizeof(header) || fileSize > ffs.size()) {
    throw Error(Fault::NotPeim, "file size " + hex(fileSize) + " does not match the " +
                                    std::to_string(ffs.size()) + " bytes given");
  }
  uint64_t offset = sizeof(header);
  while (offset + sizeof(EFI_COMMON_SECTION_HEADER) <= fileSize) {
    auto section = readAt<EFI_COMMON_SECTION_HEADER>(ffs, offset, "section header");
    uint32_t size = PiSize24(section.Size);
    // Requiring at least a header's length also guarantees progress: with a size of 0 at an
    // aligned offset the loop would never end.
    if (size == kMaxSize24 || size < sizeof(section) || !fits(offset, size, fileSize)) {
      throw Error(Fault::NotPeim,
                  "section at " + hex(offset) + " of size " + hex(size) + " does not fit the file");
    }
    if (section.Type == EFI_SECTION_TE) {
      return {static_cast<size_t>(offset + sizeof(section)), size - sizeof(section)};
    }
    // Rounds up to the 4-byte boundary used by appendSection: a section at 24 of size 6 ends at
    // 30, and the next is read at 32.
    offset = (offset + size + 3) & ~uint64_t{3};
  }
  throw Error(Fault::NotPeim, "file has no TE section");
}

} // namespace

// Sums the header with both checksum fields and State taken as 0 and returns the negated sum. With
// the result stored, the header bytes add up to 0 modulo 256, again with File and State as 0. The
// argument is copied, so callers may pass a header whose State is already set.
uint8_t ffsHeaderChecksum(const EFI_FFS_FILE_HEADER &header) {
  EFI_FFS_FILE_HEADER copy = header;
  copy.IntegrityCheck.Checksum.Header = 0;
  copy.IntegrityCheck.Checksum.File = 0;
  copy.State = 0;
  const auto *raw = reinterpret_cast<const uint8_t *>(&copy);
  uint8_t sum = 0;
  for (size_t index = 0; index < sizeof(copy); index++) {
    sum = static_cast<uint8_t>(sum + raw[index]);
  }
  // A sum of 0x35 gives 0xCB. A sum of 0 gives 0x100, which the cast turns into 0.
  return static_cast<uint8_t>(0x100 - sum);
}

uint8_t ffsDataChecksum(std::span<const uint8_t> data) {
  uint8_t sum = 0;
  for (uint8_t byte : data) {
    sum = static_cast<uint8_t>(sum + byte);
  }
  return static_cast<uint8_t>(0x100 - sum);
}

// Validates the image through inspectTe, appends the sections behind reserved header space and
// fills in the header last, because its size and data checksum depend on the finished sections.
std::vector<uint8_t> buildPeimFile(std::span<const uint8_t> teImage,
                                   const PeimFileOptions &options) {
  (void)inspectTe(teImage);

  std::vector<uint8_t> file(sizeof(EFI_FFS_FILE_HEADER));
  // A dependency expression that is simply true, so the PEIM waits for no other PPI before it is
  // dispatched.
  const uint8_t depex[] = {EFI_DEP_TRUE, EFI_DEP_END};
  appendSection(file, EFI_SECTION_PEI_DEPEX, depex);
  appendSection(file, EFI_SECTION_TE, teImage);
  if (file.size() > kMaxSize24) {
    throw Error(Fault::Malformed, "file of " + hex(file.size()) + " bytes needs a 24-bit size");
  }

  EFI_FFS_FILE_HEADER header{};
  header.Name = options.name;
  header.Type = EFI_FV_FILETYPE_PEIM;
  header.Attributes = FFS_ATTRIB_CHECKSUM;
  setSize24(header.Size, static_cast<uint32_t>(file.size()));
  // Name, type, attributes and size must be final before this call, as they enter the sum. The
  // File checksum and State do not, so they can be set afterwards.
  header.IntegrityCheck.Checksum.Header = ffsHeaderChecksum(header);
  header.IntegrityCheck.Checksum.File =
      ffsDataChecksum(std::span<const uint8_t>(file).subspan(sizeof(header)));
  UINT8 state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  // On flash that erases to ones, a set state bit is stored as 0. The three bits together are
  // 0x07, so they are written as 0xF8 for polarity 1 and as 0x07 for polarity 0.
  header.State = options.erasePolarity ? static_cast<UINT8>(~state) : state;
  std::memcpy(file.data(), &header, sizeof(header));
  return file;
}

size_t findTeInPeimFile(std::span<const uint8_t> ffs) { return locateTe(ffs).offset; }

// Turns the address of the file into that of the TE header inside it: a file at 0xFFF00000 with
// its image at offset 36 rebases for 0xFFF00024. The buffer is changed in place and keeps its
// length.
void rebasePeimFile(std::span<uint8_t> ffs, uint32_t fileAddress) {
  TeLocation te = locateTe(ffs);
  if (uint64_t{fileAddress} + te.offset > 0xFFFFFFFFull) {
    throw Error(Fault::AddressOutOfRange, "a file at " + hex(fileAddress) + " passes 4 GiB");
  }
  // The rebase must come before the checksum, since it alters bytes that the checksum covers.
  rebaseTe(ffs.subspan(te.offset, te.length), fileAddress + static_cast<uint32_t>(te.offset));
  auto header = readAt<EFI_FFS_FILE_HEADER>(ffs, 0, "file header");
  // Without this attribute the File field does not hold a sum of the data, so the header is left
  // alone. The header checksum needs no update in either case, because it treats File as 0.
  if (header.Attributes & FFS_ATTRIB_CHECKSUM) {
    // The sum stops at the declared file size, not at the end of the buffer. locateTe has ensured
    // that this size is no smaller than the header, so the subtraction cannot wrap.
    header.IntegrityCheck.Checksum.File =
        ffsDataChecksum(ffs.subspan(sizeof(header), PiSize24(header.Size) - sizeof(header)));
    detail::writeAt(ffs, 0, header);
  }
}

// Writes upper-case digits without braces, a form that parseGuid accepts.
std::string formatGuid(const EFI_GUID &guid) {
  char text[40];
  // Always 36 characters: the buffer holds the whole text.
  (void)std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                      guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                      guid.Data4[7]);
  return text;
}

// Accepts the 36-character form, with or without enclosing braces and with digits in either case.
// Anything else throws std::runtime_error.
EFI_GUID parseGuid(const std::string &input) {
  std::string text = input;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  auto bad = [&]() { return std::runtime_error("not a GUID: " + input); };
  if (text.size() != 36) {
    throw bad();
  }
  std::string digits;
  for (size_t index = 0; index < text.size(); index++) {
    // Dashes must stand at exactly these places and nowhere else. A text that passes the loop
    // therefore yields 32 hexadecimal digits, and the conversions below cannot fail.
    bool dash = index == 8 || index == 13 || index == 18 || index == 23;
    if (dash != (text[index] == '-') ||
        (!dash && !std::isxdigit(static_cast<unsigned char>(text[index])))) {
      throw bad();
    }
    if (!dash) {
      digits.push_back(text[index]);
    }
  }
  // Positions count within the digits with the dashes removed, so the last eight bytes start at 16
  // and byte 3 of them is read from digits 22 and 23.
  auto field = [&](size_t at, size_t count) {
    return static_cast<uint32_t>(std::stoul(digits.substr(at, count), nullptr, 16));
  };
  EFI_GUID guid{};
  guid.Data1 = field(0, 8);
  guid.Data2 = static_cast<UINT16>(field(8, 4));
  guid.Data3 = static_cast<UINT16>(field(12, 4));
  for (size_t index = 0; index < 8; index++) {
    guid.Data4[index] = static_cast<UINT8>(field(16 + 2 * index, 2));
  }
  return guid;
}

} // namespace te
