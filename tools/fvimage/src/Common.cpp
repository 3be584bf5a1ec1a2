// GUID text, checksums, file types, deterministic bodies and file I/O.
#include "fvimage/FvImage.h"
#include "te/PeimFile.h"

#include <sys/mman.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace fvimage {

namespace {

// Supplies the conversions and checks that building and scanning firmware volumes share: file
// types to and from text, GUID text, checksums, alignment bits, repeatable file bodies and
// whole-file reads and writes. GUID text and the FFS checksums are delegated to the te namespace,
// so one algorithm serves both. Nothing here keeps state between calls. Bad input and I/O errors
// are thrown as std::runtime_error, while the lookups answer false or null when nothing matches.
struct TypeName {
  uint8_t type;
  const char *name;
};

// Searched by number in fileTypeName and by name in lookupFileType, so one new row serves both
// directions. The first match wins, so numbers and names must stay unique. The array size must
// equal the number of rows: a surplus element would hold a null name, which lookupFileType would
// then compare against.
constexpr std::array<TypeName, 17> kTypeNames = {{
    {EFI_FV_FILETYPE_ALL, "ALL"},
    {EFI_FV_FILETYPE_RAW, "RAW"},
    {EFI_FV_FILETYPE_FREEFORM, "FREEFORM"},
    {EFI_FV_FILETYPE_SECURITY_CORE, "SEC_CORE"},
    {EFI_FV_FILETYPE_PEI_CORE, "PEI_CORE"},
    {EFI_FV_FILETYPE_DXE_CORE, "DXE_CORE"},
    {EFI_FV_FILETYPE_PEIM, "PEIM"},
    {EFI_FV_FILETYPE_DRIVER, "DRIVER"},
    {EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER, "COMBINED_PEIM_DRIVER"},
    {EFI_FV_FILETYPE_APPLICATION, "APPLICATION"},
    {EFI_FV_FILETYPE_MM, "MM"},
    {EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, "FV_IMAGE"},
    {EFI_FV_FILETYPE_COMBINED_MM_DXE, "COMBINED_MM_DXE"},
    {EFI_FV_FILETYPE_MM_CORE, "MM_CORE"},
    {EFI_FV_FILETYPE_MM_STANDALONE, "MM_STANDALONE"},
    {EFI_FV_FILETYPE_MM_CORE_STANDALONE, "MM_CORE_STANDALONE"},
    {EFI_FV_FILETYPE_FFS_PAD, "PAD"},
}};

} // namespace

EFI_GUID parseGuid(const std::string &text) {
  try {
    return te::parseGuid(text);
  } catch (const std::runtime_error &) {
    // Replaces the message of the inner parser with one that quotes the rejected text; exceptions
    // of other types pass through unchanged.
    throw std::runtime_error("'" + text +
                             "' is not a GUID (want XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  }
}

std::string formatGuid(const EFI_GUID &g) { return te::formatGuid(g); }

// C varargs on purpose, so that gnu::format (FvImage.h) has the compiler check
// the arguments of every call against its format.
// NOLINTNEXTLINE(cert-dcl50-cpp)
std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring call below consumes args, so the writing call needs its own copy, taken before
  // that.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  int written = length;
  if (length > 0) {
    text.resize(static_cast<size_t>(length));
    // The extra byte is for the terminator that vsnprintf writes over the string's own. For
    // "0x%02X" with 7, the first pass returns 4, the string gets 4 characters and this call may
    // write 5 bytes.
    written = std::vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  if (length < 0 || written != length) {
    throw std::runtime_error(std::string("cannot format \"") + fmt + "\"");
  }
  return text;
}

bool sameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A type without a row comes back as two-digit hex, which lookupFileType does not accept as a
// name.
std::string fileTypeName(uint8_t type) {
  for (const auto &t : kTypeNames) {
    if (t.type == type) {
      return t.name;
    }
  }
  return format("0x%02X", type);
}

// Internal: PI type name (or ROM_LAYOUT, handled by the builder) to number.
bool lookupFileType(const std::string &name, uint8_t &type) {
  // The match is case-sensitive, and type is written only on success, so the caller's value
  // survives a false return.
  for (const auto &t : kTypeNames) {
    if (name == t.name) {
      type = t.type;
      return true;
    }
  }
  // Spellings from the PI text.
  if (name == "SECURITY_CORE") {
    type = EFI_FV_FILETYPE_SECURITY_CORE;
    return true;
  }
  if (name == "FIRMWARE_VOLUME_IMAGE") {
    type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
    return true;
  }
  if (name == "FFS_PAD") {
    type = EFI_FV_FILETYPE_FFS_PAD;
    return true;
  }
  return false;
}

// The bytes depend on the name and the position alone, so the same GUID gives the same body on
// each build, and a shorter body is a prefix of a longer one.
std::vector<uint8_t> generatedBody(const EFI_GUID &name, size_t size) {
  // FNV-1a over the name seeds a SplitMix64 stream.
  uint64_t state = 0xCBF29CE484222325ull;
  const auto *p = reinterpret_cast<const uint8_t *>(&name);
  for (size_t i = 0; i < sizeof name; ++i) {
    state = (state ^ p[i]) * 0x100000001B3ull;
  }
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; i += 8) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Bytes are taken from the low end by shifting, which keeps the result independent of host
    // byte order. The second bound cuts the last word: for size 10 the second word gives only 2
    // bytes.
    for (size_t k = 0; k < 8 && i + k < size; ++k) {
      out[i + k] = static_cast<uint8_t>(z >> (8 * k));
    }
  }
  return out;
}

// Sums the header as little-endian 16-bit words and returns the value that brings the total to
// zero modulo 0x10000. The stored checksum is left out, so the field need not be cleared first.
uint16_t fvHeaderChecksum(const uint8_t *header, size_t headerLength) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < headerLength; i += 2) {
    if (i == PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum)) {
      continue;
    }
    sum = static_cast<uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  }
  // A sum of 0x1234 gives 0xEDCC; a sum of 0 gives 0x10000, which the cast turns into 0.
  return static_cast<uint16_t>(0x10000u - sum);
}

// Includes the stored checksum in the sum, unlike fvHeaderChecksum, so an intact header adds up to
// zero. The caller must make sure that headerLength bytes are readable.
bool fvHeaderChecksumValid(const uint8_t *header, size_t headerLength) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < headerLength; i += 2) {
    sum = static_cast<uint16_t>(sum + (header[i] | (header[i + 1] << 8)));
  }
  return sum == 0;
}

uint8_t ffsHeaderChecksum(const EFI_FFS_FILE_HEADER &header) {
  return te::ffsHeaderChecksum(header);
}

bool ffsHeaderChecksumValid(const EFI_FFS_FILE_HEADER &header) {
  return header.IntegrityCheck.Checksum.Header == te::ffsHeaderChecksum(header);
}

uint8_t ffsFileChecksum(const uint8_t *data, size_t length) {
  return te::ffsDataChecksum(std::span<const uint8_t>(data, length));
}

// Turns an alignment in bytes into the bits to be ORed into a file's attributes. A power of two is
// not enough: 32 passes the first test but is in neither table, so it ends in the last throw.
uint8_t ffsAlignmentAttributes(uint32_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > (1u << 24)) {
    throw std::runtime_error("data alignment " + std::to_string(alignment) +
                             " is not a power of two up to 16 MiB");
  }
  // FFS_ATTRIB_DATA_ALIGNMENT: 0..7 for 1 (up to 8), 16, 128, 512, 1K, 4K,
  // 32K, 64K; with FFS_ATTRIB_DATA_ALIGNMENT_2: 128K .. 16M.
  static constexpr std::array<uint32_t, 8> kTable = {8, 16, 128, 512, 1024, 4096, 32768, 65536};
  static constexpr std::array<uint32_t, 8> kTable2 = {1u << 17, 1u << 18, 1u << 19, 1u << 20,
                                                      1u << 21, 1u << 22, 1u << 23, 1u << 24};
  // Files start on 8-byte boundaries and their headers are 24 bytes long, so these alignments hold
  // without a request.
  if (alignment <= 8) {
    return 0;
  }
  for (size_t i = 0; i < kTable.size(); ++i) {
    if (kTable[i] == alignment) {
      // The index is the encoding, so the order of the table matters: 4096 is at index 5 and gives
      // 0x28.
      return static_cast<uint8_t>(i << 3);
    }
  }
  for (size_t i = 0; i < kTable2.size(); ++i) {
    if (kTable2[i] == alignment) {
      return static_cast<uint8_t>((i << 3) | FFS_ATTRIB_DATA_ALIGNMENT_2);
    }
  }
  throw std::runtime_error("data alignment " + std::to_string(alignment) +
                           " has no FFS attribute encoding (use 8, 16, 128, 512, 1K, 4K, 32K, "
                           "64K or 128K..16M)");
}

// Internal: alignment in bytes that a header's attributes ask for.
uint32_t ffsAttributeAlignment(uint8_t attributes) {
  // Index 0 means no request, hence 1 here where the encoding table has 8.
  static constexpr std::array<uint32_t, 8> kTable = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  unsigned index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
  if ((attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0) {
    // The second range doubles at each step from 128K, so no table is needed: index 3 gives 1 <<
    // 20, or 1 MiB.
    return 1u << (17 + index);
  }
  return kTable[index];
}

std::vector<uint8_t> readBinary(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    throw std::runtime_error("cannot open '" + path.string() + "'");
  }
  // The stream was opened at its end, so the position is the file size.
  const std::streamoff size = in.tellg();
  if (size < 0) {
    throw std::runtime_error("cannot read '" + path.string() + "'");
  }
  // One read takes at most a streamsize of bytes: 2 GiB - 1 on a 32-bit host.
  if (size > std::numeric_limits<std::streamsize>::max()) {
    throw std::runtime_error("'" + path.string() + "' is too large to read");
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(size));
  // A flash image of many MiB: huge pages keep its buffer's page faults few
  // (an advice; ignored where unsupported).
  constexpr uintptr_t kHuge = 0x200000;
  // Rounds the start up and the end down, so that the advice covers only whole 2 MiB pages inside
  // the buffer. With a start at 0x100000 past such a boundary and a size of 0x500000, the range
  // runs from 0x200000 to 0x600000. Small buffers may leave no range at all.
  uintptr_t from = (reinterpret_cast<uintptr_t>(bytes.data()) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to =
      (reinterpret_cast<uintptr_t>(bytes.data()) + static_cast<uintptr_t>(size)) & ~(kHuge - 1);
  if (from < to) {
    madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
  }
  // Must follow the advice: resize zero-fills the buffer and so touches its pages, while reserve
  // only allocated it. The capacity suffices, so the buffer does not move.
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(size));
  // A short read also sets the fail state, so a file that shrank since it was measured is reported
  // rather than returned with a tail of zeros.
  if (!in) {
    throw std::runtime_error("cannot read '" + path.string() + "'");
  }
  return bytes;
}

void writeBinary(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  // Truncation drops the old content first, so a shorter image leaves no stale tail, but a failed
  // write does not bring the old file back.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::runtime_error("cannot create '" + path.string() + "'");
  }
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    throw std::runtime_error("cannot write '" + path.string() + "'");
  }
}

// The pointer refers into this image's own list, so it must not outlive the image or a change to
// that list. The first match wins; null means no such id.
const VolumeInfo *Image::volume(const std::string &id) const {
  for (const auto &v : volumes) {
    if (v.id == id) {
      return &v;
    }
  }
  return nullptr;
}

// Searches in volume order, so if several volumes hold a file of this name, the first one's is
// returned. The same lifetime limit applies as for volume().
const FileInfo *Image::file(const EFI_GUID &name) const {
  for (const auto &v : volumes) {
    for (const auto &f : v.files) {
      if (sameGuid(f.name, name)) {
        return &f;
      }
    }
  }
  return nullptr;
}

} // namespace fvimage
