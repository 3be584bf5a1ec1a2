// Building a flash image from its JSON description (format in FvImage.h).
#include "Internal.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"
#include "te/PeimFile.h"
#include "tools/common/Number.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>

namespace fvimage {

namespace {

using nlohmann::json;

// Volume lengths must be multiples of this, the block map counts blocks of it, and a default image
// size is rounded up to it.
constexpr uint32_t kBlockSize = 0x1000;
// The header struct already holds one block map entry. The extra entry is the all-zero terminator
// that BuildVolume stores right behind it.
constexpr uint32_t kFvHeaderLength =
    sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY); // 0x48
constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
// Largest value of the three-byte size fields in file and section headers, and so also the limit
// that keeps Put24 from dropping bits.
constexpr uint32_t kMaxFileSize = 0xFFFFFF;
// Filler at the start of the layout body. The body follows the file header directly, so this many
// bytes put the block exactly ROM_LAYOUT_BLOCK_OFFSET from the start of the file.
constexpr uint32_t kRomLayoutLeadIn = ROM_LAYOUT_BLOCK_OFFSET - kFileHeaderSize; // 20
// Capabilities and statuses of a readable, writable, lockable, memory-mapped
// flash FV; erase polarity and alignment are added per volume.
constexpr uint32_t kFvAttributes = 0x0000FEFFu & ~EFI_FVB2_ERASE_POLARITY;

// `where` is the path of the offending JSON element, such as "volumes[0] 'fv0'.files[2].name", so
// each helper passes on its caller's path with its own key appended.
[[noreturn]] void Fail(const std::string &where, const std::string &what) {
  throw std::runtime_error(where + ": " + what);
}

// Rounds up to a multiple of `a`, which must be non-zero but need not be a power of two:
// Align(0x5C, 8) is 0x60. Values already aligned stay as they are.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// A description number: a JSON integer or a string in hex ("0x...") or decimal.
uint64_t Number(const json &j, const std::string &where) {
  uint64_t value = 0;
  switch (toolcli::jsonNumber(j, &value)) {
  case toolcli::NumberProblem::None:
    return value;
  case toolcli::NumberProblem::Negative:
    Fail(where, "must not be negative");
  case toolcli::NumberProblem::NotDigits:
    Fail(where,
         "'" + j.get<std::string>() + "' is not a number (integer, \"0x...\" or decimal string)");
  case toolcli::NumberProblem::NotNumber:
    break;
  }
  Fail(where, "must be a number or a hex string, got " + j.dump());
}

// `max` is inclusive. Callers narrow the result with static_cast, so `max` must fit the target
// type or high bits are lost without an error. A missing key throws a json exception, which
// build() converts.
uint64_t NumberAt(const json &obj, const char *key, const std::string &where, uint64_t max) {
  const std::string w = where + "." + key;
  uint64_t v = Number(obj.at(key), w);
  if (v > max) {
    Fail(w, hex(v) + " exceeds " + hex(max));
  }
  return v;
}

// Only an absent key yields nullopt. A key that is present but null or malformed is an error, so a
// default never hides a bad value.
std::optional<uint64_t> OptNumber(const json &obj, const char *key, const std::string &where,
                                  uint64_t max) {
  if (!obj.contains(key)) {
    return std::nullopt;
  }
  return NumberAt(obj, key, where, max);
}

// Numbers are not accepted as booleans, so 0 or 1 fails here.
bool OptBool(const json &obj, const char *key, const std::string &where, bool fallback) {
  if (!obj.contains(key)) {
    return fallback;
  }
  if (!obj.at(key).is_boolean()) {
    Fail(where + "." + key, "must be true or false");
  }
  return obj.at(key).get<bool>();
}

std::string String(const json &obj, const char *key, const std::string &where) {
  if (!obj.at(key).is_string()) {
    Fail(where + "." + key, "must be a string");
  }
  return obj.at(key).get<std::string>();
}

// Whatever parseGuid reports is rethrown with the JSON path in front, so the message points at the
// field and not just at the text.
EFI_GUID Guid(const json &obj, const char *key, const std::string &where) {
  try {
    return parseGuid(String(obj, key, where));
  } catch (const std::runtime_error &e) {
    Fail(where + "." + key, e.what());
  }
}

// Spaces and newlines are removed before pairing, so "4D 5A" and "4D5A" both give the bytes 4D 5A.
// Other white space, such as a tab, is reported as a bad digit. A string without digits gives an
// empty vector.
std::vector<uint8_t> HexBytes(const json &obj, const char *key, const std::string &where) {
  std::string s = String(obj, key, where);
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\n'; }),
          s.end());
  if (s.size() % 2 != 0) {
    Fail(where + "." + key, "hex string has an odd number of digits");
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    // Both characters are checked because std::stoul stops quietly at the first bad character and
    // also accepts a sign, so "4G" would otherwise read as 4.
    if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
      Fail(where + "." + key, "'" + s.substr(i, 2) + "' is not a hex byte");
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Rejects keys outside `allowed` so that a misspelt knob is not silently
// ignored. Keys starting with '_' are comments.
void CheckKeys(const json &obj, const std::string &where,
               std::initializer_list<const char *> allowed) {
  // Checked first because the key loop and the callers' later lookups by key assume an object.
  if (!obj.is_object()) {
    Fail(where, "must be an object");
  }
  for (const auto &item : obj.items()) {
    const std::string &k = item.key();
    if (!k.empty() && k[0] == '_') {
      continue;
    }
    bool known = false;
    for (const char *a : allowed) {
      known = known || k == a;
    }
    if (!known) {
      std::string list;
      for (const char *a : allowed) {
        list += list.empty() ? a : std::string(", ") + a;
      }
      Fail(where, "unknown key '" + k + "' (known: " + list + ")");
    }
  }
}

// Returns a reference, either into `obj` or to a static empty array, so that an absent list can be
// looped over like an empty one. `obj` must outlive the result.
const json &ArrayAt(const json &obj, const char *key, const std::string &where) {
  static const json kEmpty = json::array();
  if (!obj.contains(key)) {
    return kEmpty;
  }
  if (!obj.at(key).is_array()) {
    Fail(where + "." + key, "must be an array");
  }
  return obj.at(key);
}

// Stores the low 24 bits, least significant byte first: 0x012345 becomes 45 23 01. Bits above that
// are dropped, so callers check the size against kMaxFileSize beforehand.
void Put24(uint8_t out[3], uint32_t v) {
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
}

// There is no bounds check: the caller guarantees that `at + sizeof value` lies within `buf`.
// memcpy allows any alignment, but T must be trivially copyable.
template <typename T> void Store(std::vector<uint8_t> &buf, size_t at, const T &value) {
  std::memcpy(buf.data() + at, &value, sizeof value);
}

// Where a volume or blob sits; known before any file is built so that the ROM
// layout can name volumes anywhere in the description.
struct Placement {
  std::string id;
  // Relative to the start of the image. The flash address is Context::base plus this.
  uint32_t offset;
  uint32_t length;
  // JSON path used in error messages.
  std::string where;
};

// State that BuildImage fills step by step and the builders then only read. The size and base must
// be known before the layout body is made, and the body before any volume is built.
struct Context {
  uint32_t base = 0;
  // 64 bits wide because an image may be a full 4 GiB, 0x100000000, which does not fit uint32_t.
  uint64_t size = 0;
  std::filesystem::path baseDir;
  std::vector<Placement> placements;  // volumes, then FVs found in blobs
  std::vector<uint8_t> romLayoutBody; // empty when there is no romLayout
  // Id of the volume that must contain the layout file. BuildVolume adds the file there if the
  // description does not list one.
  std::string romLayoutVolume;
};

// Relative paths are taken from ctx.baseDir, not from the working directory of the process.
std::filesystem::path Resolve(const Context &ctx, const std::string &path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : ctx.baseDir / p;
}

// The returned reference points into ctx.placements and is only valid until that vector grows, so
// lookups belong after all placements are collected.
const Placement &FindPlacement(const Context &ctx, const std::string &id,
                               const std::string &where) {
  for (const auto &p : ctx.placements) {
    if (p.id == id) {
      return p;
    }
  }
  Fail(where, "no volume or blob FV with id '" + id + "'");
}

// ---- ROM layout block ----

std::vector<uint8_t> BuildRomLayoutBody(const Context &ctx, const json &rl) {
  const std::string where = "romLayout";
  CheckKeys(rl, where, {"volume", "headerWord", "descriptorSize", "areaCount", "areas"});
  const uint32_t headerWord =
      static_cast<uint32_t>(OptNumber(rl, "headerWord", where, 0xFFFFFFFF).value_or(0));
  const uint32_t descriptorSize = static_cast<uint32_t>(
      OptNumber(rl, "descriptorSize", where, 0x1000).value_or(sizeof(ROM_LAYOUT_AREA)));
  const json &areas = ArrayAt(rl, "areas", where);
  const uint32_t areaCount =
      static_cast<uint32_t>(OptNumber(rl, "areaCount", where, 0xFFFFFFFF).value_or(areas.size()));

  std::vector<uint8_t> body(
      kRomLayoutLeadIn + sizeof(ROM_LAYOUT_BLOCK) + areas.size() * descriptorSize, 0);
  ROM_LAYOUT_BLOCK block{ROM_LAYOUT_SIGNATURE, headerWord, descriptorSize, areaCount};
  Store(body, kRomLayoutLeadIn, block);
  for (size_t i = 0; i < areas.size(); ++i) {
    const json &a = areas[i];
    const std::string w = where + ".areas[" + std::to_string(i) + "]";
    CheckKeys(a, w, {"volume", "address", "offset", "addressHigh", "size", "type", "attributes"});
    ROM_LAYOUT_AREA area{};
    uint64_t address = 0;
    uint64_t size = 0;
    if (int{a.contains("volume")} + int{a.contains("address")} + int{a.contains("offset")} > 1) {
      Fail(w, "give one of 'volume', 'address' and 'offset'");
    }
    if (a.contains("offset")) {
      if (!a.contains("size")) {
        Fail(w, "'offset' needs 'size'");
      }
      address = uint64_t{ctx.base} + NumberAt(a, "offset", w, 0xFFFFFFFF);
    } else if (a.contains("volume")) {
      const Placement &p = FindPlacement(ctx, String(a, "volume", w), w + ".volume");
      address = uint64_t{ctx.base} + p.offset;
      size = p.length;
    } else {
      if (!a.contains("address") || !a.contains("size")) {
        Fail(w, "needs 'volume', or 'address' or 'offset' with 'size'");
      }
      address = NumberAt(a, "address", w, UINT64_MAX);
    }
    if (auto s = OptNumber(a, "size", w, 0xFFFFFFFF)) {
      size = *s;
    }
    if (auto high = OptNumber(a, "addressHigh", w, 0xFFFFFFFF)) {
      address = (address & 0xFFFFFFFFull) | (*high << 32);
    }
    area.Address = address;
    area.Size = static_cast<uint32_t>(size);
    area.Type = static_cast<uint32_t>(OptNumber(a, "type", w, 0xFFFFFFFF).value_or(0));
    area.Attributes = static_cast<uint32_t>(OptNumber(a, "attributes", w, 0xFFFFFFFF).value_or(0));
    uint8_t full[sizeof(ROM_LAYOUT_AREA)];
    std::memcpy(full, &area, sizeof area);
    // Each descriptor is the first descriptorSize bytes of the area, zero
    // beyond its 40 bytes.
    std::memcpy(body.data() + kRomLayoutLeadIn + sizeof(ROM_LAYOUT_BLOCK) + i * descriptorSize,
                full, std::min<size_t>(descriptorSize, sizeof full));
  }
  return body;
}

} // namespace

std::vector<uint8_t> romLayoutFileData(const json &romLayout,
                                       const std::vector<NamedVolume> &volumes) {
  Context ctx;
  for (const NamedVolume &v : volumes) {
    ctx.placements.push_back({v.id, v.address, v.length, v.id});
  }
  return BuildRomLayoutBody(ctx, romLayout);
}

namespace {

// ---- files ----

struct VolumeBuilder {
  // The builder works directly on BuildVolume's buffer and VolumeInfo through these references and
  // must not outlive them.
  const Context &ctx;
  std::vector<uint8_t> &fv; // the volume's bytes, erased to start with
  VolumeInfo &info;
  std::string where;
  // Upper limit for a built file's dataAlignment. BuildVolume checks the volume's offset against
  // the same power of two, so an alignment relative to the FV start also holds relative to the
  // image.
  uint32_t volumeAlignment; // bytes
  uint8_t erased;
  uint32_t cursor; // next free byte, from the FV start

  // State bits count as set when they differ from the erased value. The three bits of a valid
  // file, 0x07, are therefore stored as 0xF8 in a volume erased to 0xFF and as 0x07 in one erased
  // to zero.
  uint8_t StoredState(uint8_t bits) const {
    return erased == 0xFF ? static_cast<uint8_t>(~bits) : bits;
  }

  // Reads the header back from the volume's bytes, so the record shows what is really stored,
  // including overridden sizes, states and attributes. `at` counts from the FV start, while the
  // recorded offsets count from the image start.
  FileInfo Record(uint32_t at) const {
    EFI_FFS_FILE_HEADER h;
    std::memcpy(&h, fv.data() + at, sizeof h);
    FileInfo f;
    f.name = h.Name;
    f.id = fileId(h.Name);
    f.type = h.Type;
    f.attributes = h.Attributes;
    f.offset = info.offset + at;
    f.size = PiSize24(h.Size);
    f.state = h.State;
    f.pad = h.Type == EFI_FV_FILETYPE_FFS_PAD;
    f.dataOffset = f.offset + kFileHeaderSize;
    // For section-carrying types the data is taken to begin after the first section header, that
    // is 28 bytes into the file instead of 24. A file too small to hold a section header keeps the
    // plain offset.
    if (typeCarriesSections(h.Type) &&
        f.size >= kFileHeaderSize + sizeof(EFI_COMMON_SECTION_HEADER)) {
      f.dataOffset += sizeof(EFI_COMMON_SECTION_HEADER);
    }
    return f;
  }

  // Copies bytes in without moving the cursor; that is left to the caller. The bound is tested by
  // subtraction after `at` is known to be in range, so no sum can wrap.
  void Write(uint32_t at, const std::vector<uint8_t> &bytes, const std::string &w) {
    if (at > fv.size() || bytes.size() > fv.size() - at) {
      Fail(w, hex(bytes.size()) + " bytes at +" + hex(at) + " do not fit volume '" + info.id +
                  "' of length " + hex(fv.size()));
    }
    std::copy(bytes.begin(), bytes.end(), fv.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // `size` is the whole file including its header and must be at least kFileHeaderSize, because
  // the header is copied over the start of the buffer. The rest keeps the erased value.
  std::vector<uint8_t> PadFile(uint32_t size) const {
    std::vector<uint8_t> bytes(size, erased);
    EFI_FFS_FILE_HEADER h{};
    h.Type = EFI_FV_FILETYPE_FFS_PAD;
    Put24(h.Size, size);
    h.IntegrityCheck.Checksum.File = FFS_FIXED_CHECKSUM;
    // The PI header checksum treats State as zero, so State can be filled in afterwards without
    // upsetting it.
    h.IntegrityCheck.Checksum.Header = ffsHeaderChecksum(h);
    h.State =
        StoredState(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  }

  // Places a complete file whose data must start on `align` bytes (relative
  // to the FV start), inserting a pad file in front when needed; with atEnd
  // the file goes as high as it can and pads fill the space below it.
  // Places a whole FFS file. With xip, the TE image inside it is rebased to
  // run in place where the file lands in flash.
  void Place(const std::vector<uint8_t> &file, uint32_t align, bool atEnd, const std::string &w,
             bool xip = false) {
    // FFS files start on 8-byte boundaries. The cursor never passes the end of the volume and the
    // length is a multiple of 4 KiB, so rounding up cannot pass the end either and `fv.size() -
    // start` cannot wrap.
    const uint64_t start = Align(cursor, 8);
    const uint64_t a = std::max<uint64_t>(align, 8);
    // It is the byte after the file header that must be aligned, not the file itself. With an
    // alignment of 16, a file at 0x58 fits because its data starts at 0x70.
    auto fits = [&](uint64_t at) { return (at + kFileHeaderSize) % a == 0; };
    // When `start` does not fit, the next position must leave room for a pad header. With start
    // 0x50 and alignment 16, 0x58 would fit but leaves only 8 bytes, so the file goes to 0x68
    // behind a 24-byte pad. With start 0x48 and alignment 0x1000 it goes to 0xFE8.
    uint64_t at = start;
    if (atEnd) {
      // Highest 8-aligned start that honours the alignment and leaves either
      // no space or room for a pad file below it.
      if (file.size() > fv.size() - start) {
        Fail(w, "file of " + hex(file.size()) + " bytes does not fit above +" + hex(start) +
                    " in volume '" + info.id + "'");
      }
      // The search walks down in steps of 8. In a 0x1000-byte volume, a 0x100-byte file aligned to
      // 16 is tried at 0xF00, where its data would start at 0xF18, and then placed at 0xEF8.
      bool found = false;
      for (uint64_t c = (fv.size() - file.size()) & ~uint64_t{7}; c >= start; c -= 8) {
        if (fits(c) && (c == start || c - start >= kFileHeaderSize)) {
          at = c;
          found = true;
          break;
        }
        if (c < 8) {
          break;
        }
      }
      if (!found) {
        Fail(w, "no room to place the file at the end of volume '" + info.id + "'");
      }
    } else if (!fits(at)) {
      // The pad needs at least its own header.
      at = Align(start + 2 * uint64_t{kFileHeaderSize}, a) - kFileHeaderSize;
    }
    if (at + file.size() > fv.size()) {
      Fail(w, "file of " + hex(file.size()) + " bytes at +" + hex(at) + " does not fit volume '" +
                  info.id + "' of length " + hex(fv.size()));
    }
    // The skipped space becomes a pad file, since readers walk a volume from one file header to
    // the next. The pad is recorded too, which keeps info.files in ascending order.
    if (at != start) {
      const uint64_t padSize = at - start;
      if (padSize > kMaxFileSize) {
        Fail(w, "alignment pad of " + hex(padSize) + " bytes exceeds the 24-bit file size");
      }
      Write(static_cast<uint32_t>(start), PadFile(static_cast<uint32_t>(padSize)), w);
      info.files.push_back(Record(static_cast<uint32_t>(start)));
    }
    if (xip) {
      // Rebasing has to wait until `at` is final because the run address depends on it: base
      // 0xFFE00000, volume offset 0x10000 and position 0x1000 give 0xFFE11000. It works on a copy,
      // as `file` is const.
      std::vector<uint8_t> rebased = file;
      try {
        te::rebasePeimFile(rebased, static_cast<uint32_t>(ctx.base + info.offset + at));
      } catch (const std::exception &e) {
        Fail(w + ".xip", e.what());
      }
      Write(static_cast<uint32_t>(at), rebased, w);
    } else {
      Write(static_cast<uint32_t>(at), file, w);
    }
    info.files.push_back(Record(static_cast<uint32_t>(at)));
    // After an atEnd file the cursor stands behind that file, so the entries that follow have only
    // the few bytes above it, if there are any.
    cursor = static_cast<uint32_t>(at + file.size());
    info.usedSize = cursor;
  }

  // Names are given as logical bits and pass through StoredState, so "deleted" becomes 0xE8 in a
  // volume erased to 0xFF. Numbers and "0x" strings are the raw stored byte and are not inverted.
  uint8_t StateFrom(const json &f, const std::string &w) const {
    constexpr uint8_t kValid =
        EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
    if (!f.contains("state")) {
      return StoredState(kValid);
    }
    const json &s = f.at("state");
    if (!s.is_string() || (s.get<std::string>().rfind("0x", 0) == 0)) {
      return static_cast<uint8_t>(NumberAt(f, "state", w, 0xFF));
    }
    static const std::map<std::string, uint8_t> kStates = {
        {"valid", kValid},
        {"deleted", kValid | EFI_FILE_DELETED},
        {"construction", EFI_FILE_HEADER_CONSTRUCTION},
        {"headerValid", EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID},
        {"invalid", kValid | EFI_FILE_HEADER_INVALID},
        {"markedForUpdate", kValid | EFI_FILE_MARKED_FOR_UPDATE},
    };
    auto it = kStates.find(s.get<std::string>());
    if (it == kStates.end()) {
      Fail(w + ".state", "'" + s.get<std::string>() +
                             "' is not one of valid, deleted, construction, headerValid, invalid, "
                             "markedForUpdate or a number");
    }
    return StoredState(it->second);
  }

  // Resolves type and name, assembles the body and an optional section header, fills in the file
  // header and hands the result to Place. The size, attributes and checksum keys replace single
  // header fields after their normal values are known, without changing the bytes that follow the
  // header.
  void AddBuilt(const json &f, const std::string &w) {
    CheckKeys(f, w,
              {"type", "name", "body", "bodySize", "sections", "checksum", "dataAlignment", "state",
               "size", "attributes", "headerChecksum", "fileChecksum", "atEnd"});
    uint8_t type = 0;
    bool romLayout = false;
    const json &t = f.at("type");
    // ROM_LAYOUT is not a PI type. It stands for a RAW file whose body, and by default its name,
    // come from the layout.
    if (t.is_string() && t.get<std::string>() == "ROM_LAYOUT") {
      romLayout = true;
      type = EFI_FV_FILETYPE_RAW;
    } else if (t.is_string() && t.get<std::string>().rfind("0x", 0) != 0) {
      if (!lookupFileType(t.get<std::string>(), type)) {
        Fail(w + ".type", "unknown file type '" + t.get<std::string>() +
                              "' (use a PI name such as RAW, FREEFORM, SEC_CORE, PEI_CORE, PEIM, "
                              "DRIVER, PAD, ROM_LAYOUT, or a number)");
      }
    } else {
      type = static_cast<uint8_t>(NumberAt(f, "type", w, 0xFF));
    }
    const bool pad = type == EFI_FV_FILETYPE_FFS_PAD;

    EFI_GUID name{};
    if (f.contains("name")) {
      name = Guid(f, "name", w);
    } else if (romLayout) {
      name = gRomLayoutFileGuid;
    } else if (!pad) {
      Fail(w, "'name' is required for a " + fileTypeName(type) + " file");
    }

    std::vector<uint8_t> body;
    if (romLayout) {
      if (f.contains("body") || f.contains("bodySize")) {
        Fail(w, "a ROM_LAYOUT file takes its body from 'romLayout'");
      }
      // An empty body means that the description has no romLayout, since a built one contains at
      // least the lead-in and the block header.
      if (ctx.romLayoutBody.empty()) {
        Fail(w, "a ROM_LAYOUT file needs a top-level 'romLayout'");
      }
      body = ctx.romLayoutBody;
    } else if (f.contains("body")) {
      if (f.contains("bodySize")) {
        Fail(w, "give either 'body' or 'bodySize', not both");
      }
      body = HexBytes(f, "body", w);
    } else if (f.contains("bodySize")) {
      const size_t n = NumberAt(f, "bodySize", w, kMaxFileSize);
      // A pad's body must look like erased flash. Other types get content made from the file's
      // name and the requested length.
      body = pad ? std::vector<uint8_t>(n, erased) : generatedBody(name, n);
    }

    // A ROM_LAYOUT file gets no section by default, because the 4-byte section header would push
    // the block away from ROM_LAYOUT_BLOCK_OFFSET.
    const bool sections = OptBool(f, "sections", w, !romLayout && typeCarriesSections(type));
    std::vector<uint8_t> data;
    if (sections) {
      // The section size includes its own header, and the file size includes both: a body of 0x100
      // bytes gives a section of 0x104 and a file of 0x11C.
      const uint64_t sectionSize = sizeof(EFI_COMMON_SECTION_HEADER) + body.size();
      if (sectionSize > kMaxFileSize) {
        Fail(w, "section of " + hex(sectionSize) + " bytes exceeds the 24-bit section size");
      }
      EFI_COMMON_SECTION_HEADER s{};
      Put24(s.Size, static_cast<uint32_t>(sectionSize));
      s.Type = EFI_SECTION_RAW;
      data.resize(sizeof s);
      std::memcpy(data.data(), &s, sizeof s);
    }
    data.insert(data.end(), body.begin(), body.end());
    const uint64_t fileSize = kFileHeaderSize + data.size();
    if (fileSize > kMaxFileSize) {
      Fail(w, "file of " + hex(fileSize) + " bytes exceeds the 24-bit file size");
    }

    uint32_t align = 1;
    if (auto da = OptNumber(f, "dataAlignment", w, 1u << 24)) {
      align = static_cast<uint32_t>(*da);
    }
    uint8_t alignBits = 0;
    try {
      alignBits = ffsAlignmentAttributes(align);
    } catch (const std::runtime_error &e) {
      Fail(w + ".dataAlignment", e.what());
    }
    // Place aligns relative to the FV start, so a stricter alignment than the volume's own would
    // not hold in the image.
    if (align > volumeAlignment) {
      Fail(w + ".dataAlignment", hex(align) + " exceeds the alignment " + hex(volumeAlignment) +
                                     " of volume '" + info.id + "'");
    }
    const bool checksum = OptBool(f, "checksum", w, false);

    EFI_FFS_FILE_HEADER h{};
    h.Name = name;
    h.Type = type;
    h.Attributes = static_cast<uint8_t>((checksum ? FFS_ATTRIB_CHECKSUM : 0) | alignBits);
    // Replaces the whole byte, including the checksum and alignment bits. The file is still placed
    // by dataAlignment, and its data checksum still follows the 'checksum' key.
    if (auto at = OptNumber(f, "attributes", w, 0xFF)) {
      h.Attributes = static_cast<uint8_t>(*at);
    }
    Put24(h.Size, static_cast<uint32_t>(OptNumber(f, "size", w, kMaxFileSize).value_or(fileSize)));
    h.IntegrityCheck.Checksum.File =
        checksum ? ffsFileChecksum(data.data(), data.size()) : FFS_FIXED_CHECKSUM;
    if (auto fc = OptNumber(f, "fileChecksum", w, 0xFF)) {
      h.IntegrityCheck.Checksum.File = static_cast<uint8_t>(*fc);
    }
    // Computed once name, type, attributes and size are final, so it matches a header with
    // overridden fields too, unless headerChecksum replaces it as well.
    h.IntegrityCheck.Checksum.Header = ffsHeaderChecksum(h);
    if (auto hc = OptNumber(f, "headerChecksum", w, 0xFF)) {
      h.IntegrityCheck.Checksum.Header = static_cast<uint8_t>(*hc);
    }
    h.State = StateFrom(f, w);

    std::vector<uint8_t> file(kFileHeaderSize);
    std::memcpy(file.data(), &h, sizeof h);
    file.insert(file.end(), data.begin(), data.end());
    Place(file, align, OptBool(f, "atEnd", w, false), w);
  }

  // The first key found among gap, raw, ffs and type decides the kind of entry. The strict key
  // lists then refuse mixtures, so an entry with both 'gap' and 'type' fails.
  void AddEntry(const json &f, const std::string &w) {
    if (!f.is_object()) {
      Fail(w, "must be an object");
    }
    if (f.contains("gap")) {
      CheckKeys(f, w, {"gap"});
      const uint64_t n = NumberAt(f, "gap", w, 0xFFFFFFFF);
      if (n > fv.size() - cursor) {
        Fail(w, "gap of " + hex(n) + " bytes runs past the end of volume '" + info.id + "'");
      }
      // Skipped bytes keep the erased value and get no pad file header. Keeping the cursor within
      // the volume is what lets Place and the check above subtract it from the size.
      cursor += static_cast<uint32_t>(n);
    } else if (f.contains("raw")) {
      CheckKeys(f, w, {"raw"});
      const auto bytes = HexBytes(f, "raw", w);
      // Raw bytes go exactly at the cursor, without rounding to 8 and without an entry in
      // info.files.
      Write(cursor, bytes, w);
      cursor += static_cast<uint32_t>(bytes.size());
    } else if (f.contains("ffs")) {
      CheckKeys(f, w, {"ffs", "atEnd", "xip"});
      std::vector<uint8_t> file;
      try {
        file = readBinary(Resolve(ctx, String(f, "ffs", w)));
      } catch (const std::runtime_error &e) {
        Fail(w + ".ffs", e.what());
      }
      // Must come before the memcpy below, which reads a full header from the file.
      if (file.size() < kFileHeaderSize) {
        Fail(w + ".ffs", "file of " + std::to_string(file.size()) + " bytes holds no FFS header");
      }
      EFI_FFS_FILE_HEADER h;
      std::memcpy(&h, file.data(), sizeof h);
      // The alignment comes from the file's own attribute bits. The file's bytes are stored
      // unchanged unless xip asks for rebasing.
      Place(file, ffsAttributeAlignment(h.Attributes), OptBool(f, "atEnd", w, false), w,
            OptBool(f, "xip", w, false));
    } else if (f.contains("type")) {
      AddBuilt(f, w);
    } else {
      Fail(w, "needs 'type', 'ffs', 'gap' or 'raw'");
    }
  }
};

// Builds the volume in a buffer of its own: headers first, then the files in listed order, then
// the header checksum, and finally a copy into the image. The placement must have passed
// CheckRange, because that last copy has no bounds check.
VolumeInfo BuildVolume(const Context &ctx, const json &v, const Placement &p,
                       std::vector<uint8_t> &image) {
  const std::string &w = p.where;
  CheckKeys(v, w,
            {"id", "offset", "length", "alignment", "extHeader", "erasePolarity", "files",
             "fvLength", "headerLength", "signature", "extHeaderSize", "headerChecksum",
             "attributes"});
  // The value can only be 0 or 1. It selects the fill byte, the polarity attribute and the way
  // file states are stored.
  const bool polarity = OptNumber(v, "erasePolarity", w, 1).value_or(1) == 1;
  const uint8_t erased = polarity ? 0xFF : 0x00;
  const json &files = ArrayAt(v, "files", w);

  // Alignment: explicit, or the largest data alignment of its files.
  uint32_t alignLog2 = 3;
  if (auto a = OptNumber(v, "alignment", w, 31)) {
    alignLog2 = static_cast<uint32_t>(*a);
  } else {
    // Finds the smallest power of two that covers the largest dataAlignment, never below 8 bytes:
    // a file asking for 0x1000 raises alignLog2 to 12. The loop stops at 2^24, and AddBuilt checks
    // each value itself later.
    for (const auto &f : files) {
      if (f.is_object() && f.contains("dataAlignment")) {
        const uint64_t da = Number(f.at("dataAlignment"), w + ".files[].dataAlignment");
        while (alignLog2 < 24 && (uint64_t{1} << alignLog2) < da) {
          ++alignLog2;
        }
      }
    }
  }
  if (p.offset % (uint64_t{1} << alignLog2) != 0) {
    Fail(w, "offset " + hex(p.offset) + " is not aligned to the volume alignment 2^" +
                std::to_string(alignLog2));
  }

  VolumeInfo info;
  info.id = p.id;
  info.offset = p.offset;
  info.length = p.length;
  info.erasePolarity = polarity;
  info.fileSystem = gEfiFirmwareFileSystem2Guid;
  // This is the length the header claims. Where the files start depends on the real header sizes
  // and not on this value.
  info.headerLength =
      static_cast<uint32_t>(OptNumber(v, "headerLength", w, 0xFFFF).value_or(kFvHeaderLength));
  // The alignment exponent sits in bits 16 to 20, so 2^12 contributes 0x000C0000. An explicit
  // value replaces the whole word, while the layout and fill still follow 'alignment' and
  // 'erasePolarity'.
  info.attributes = static_cast<uint32_t>(
      OptNumber(v, "attributes", w, 0xFFFFFFFF)
          .value_or(kFvAttributes | (polarity ? EFI_FVB2_ERASE_POLARITY : 0) | (alignLog2 << 16)));

  std::vector<uint8_t> fv(p.length, erased);
  EFI_FIRMWARE_VOLUME_HEADER h{};
  h.FileSystemGuid = gEfiFirmwareFileSystem2Guid;
  // An override changes only this field. The buffer and the block map keep the real length.
  h.FvLength = OptNumber(v, "fvLength", w, UINT64_MAX).value_or(p.length);
  h.Signature = EFI_FVH_SIGNATURE;
  if (v.contains("signature")) {
    const json &s = v.at("signature");
    // Four characters are stored as they stand. The prefix test makes a string such as "0x12",
    // also four characters long, count as a number.
    if (s.is_string() && s.get<std::string>().size() == 4 &&
        s.get<std::string>().rfind("0x", 0) != 0) {
      std::memcpy(&h.Signature, s.get<std::string>().data(), 4);
    } else {
      h.Signature = static_cast<uint32_t>(NumberAt(v, "signature", w, 0xFFFFFFFF));
    }
  }
  h.Attributes = info.attributes;
  h.HeaderLength = static_cast<uint16_t>(info.headerLength);
  h.Revision = EFI_FVH_REVISION;
  // A volume of 0x20000 bytes is described as 32 blocks of 4 KiB.
  h.BlockMap[0] = {p.length / kBlockSize, kBlockSize};
  uint32_t filesStart = kFvHeaderLength;
  if (v.contains("extHeader")) {
    const json &x = v.at("extHeader");
    CheckKeys(x, w + ".extHeader", {"fvName"});
    EFI_FIRMWARE_VOLUME_EXT_HEADER ext{};
    ext.FvName = Guid(x, "fvName", w + ".extHeader");
    ext.ExtHeaderSize =
        static_cast<uint32_t>(OptNumber(v, "extHeaderSize", w, 0xFFFFFFFF)
                                  .value_or(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)));
    // The extended header follows the block map directly. It is 20 bytes long, so it ends at 0x5C
    // and the first file starts at 0x60.
    h.ExtHeaderOffset = kFvHeaderLength;
    Store(fv, kFvHeaderLength, ext);
    filesStart = static_cast<uint32_t>(Align(kFvHeaderLength + sizeof ext, 8));
    info.extHeaderOffset = kFvHeaderLength;
  } else if (v.contains("extHeaderSize")) {
    Fail(w + ".extHeaderSize", "needs an 'extHeader'");
  }
  // Stored after the extended header is handled, because that sets ExtHeaderOffset. The checksum
  // is still zero here and is patched in once the files are in place.
  Store(fv, 0, h);
  Store(fv, sizeof h, EFI_FV_BLOCK_MAP_ENTRY{0, 0});
  // An empty FV is used up to the end of its headers.
  info.usedSize = h.ExtHeaderOffset != 0 ? kFvHeaderLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)
                                         : kFvHeaderLength;

  // Aggregate initialisation: the values must stay in the order in which VolumeBuilder declares
  // its members.
  VolumeBuilder b{ctx,    fv,        info, w, uint32_t{1} << std::min<uint32_t>(alignLog2, 31),
                  erased, filesStart};
  for (size_t i = 0; i < files.size(); ++i) {
    b.AddEntry(files[i], w + ".files[" + std::to_string(i) + "]");
  }
  // The layout file is appended behind the last entry unless a file with its GUID is already
  // there, whether that one was built or read through 'ffs'.
  if (!ctx.romLayoutBody.empty() && ctx.romLayoutVolume == p.id) {
    const bool has = std::any_of(info.files.begin(), info.files.end(), [](const FileInfo &f) {
      return sameGuid(f.name, gRomLayoutFileGuid);
    });
    if (!has) {
      b.AddBuilt(json{{"type", "ROM_LAYOUT"}}, w + ".files[ROM_LAYOUT]");
    }
  }
  // The checksum covers the HeaderLength the header claims (bounded by the
  // volume), computed last so that an overridden HeaderLength reaching into
  // the files still gets a matching checksum.
  uint16_t checksum = fvHeaderChecksum(fv.data(), std::min<size_t>(info.headerLength, fv.size()));
  if (auto c = OptNumber(v, "headerChecksum", w, 0xFFFF)) {
    checksum = static_cast<uint16_t>(*c);
  }
  Store(fv, PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), checksum);
  std::copy(fv.begin(), fv.end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));
  return info;
}

// Ranges are half open, so [0, 0x1000) and [0x1000, 0x2000) may touch. The sums are 64-bit because
// a region ending at 4 GiB would wrap to zero in 32 bits. `others` holds the regions already
// accepted, so each pair is compared once.
void CheckRange(const Context &ctx, const Placement &p, const std::vector<Placement> &others) {
  if (uint64_t{p.offset} + p.length > ctx.size) {
    Fail(p.where, "[" + hex(p.offset) + ", " + hex(uint64_t{p.offset} + p.length) +
                      ") lies outside the image of size " + hex(ctx.size));
  }
  for (const auto &o : others) {
    if (p.offset < uint64_t{o.offset} + o.length && o.offset < uint64_t{p.offset} + p.length) {
      Fail(p.where, "overlaps " + o.where);
    }
  }
}

} // namespace

// Works in passes, since later ones need earlier results: collect all regions, settle size and
// base, check for overlaps, copy and scan the blobs, build the ROM layout, then build the volumes.
// The layout may name any volume or blob FV, so all placements must be known first, and each
// volume needs the finished layout body.
static Image BuildImage(const json &d, const std::filesystem::path &baseDir) {
  CheckKeys(d, "description", {"base", "size", "volumes", "romLayout", "blobs"});
  Context ctx;
  ctx.baseDir = baseDir;
  const json &volumes = ArrayAt(d, "volumes", "description");
  const json &blobs = ArrayAt(d, "blobs", "description");

  // Placements of volumes and blobs, then the image size they need.
  std::vector<Placement> regions;
  // Shared by volumes and the FVs found in blobs, as both are looked up by id in the same list.
  std::set<std::string> ids;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const json &v = volumes[i];
    std::string w = "volumes[" + std::to_string(i) + "]";
    if (!v.is_object()) {
      Fail(w, "must be an object");
    }
    // The default id uses the position in the list, so the second volume is "fv1". It fails as a
    // duplicate if another volume claims that name explicitly.
    const std::string id = v.contains("id") ? String(v, "id", w) : "fv" + std::to_string(i);
    w += " '" + id + "'";
    if (!ids.insert(id).second) {
      Fail(w, "duplicate id '" + id + "'");
    }
    if (!v.contains("offset") || !v.contains("length")) {
      Fail(w, "needs 'offset' and 'length'");
    }
    Placement p{id, static_cast<uint32_t>(NumberAt(v, "offset", w, 0xFFFFFFFF)),
                static_cast<uint32_t>(NumberAt(v, "length", w, 0xFFFFFFFF)), w};
    if (p.length == 0 || p.length % kBlockSize != 0) {
      Fail(w + ".length", hex(p.length) + " is not a non-zero multiple of 4 KiB");
    }
    // Volumes are added before blobs, so regions[i] belongs to volumes[i]. The loops further down
    // rely on this.
    regions.push_back(p);
  }
  struct Blob {
    Placement where;
    std::vector<uint8_t> bytes;
  };
  std::vector<Blob> blobData;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const json &bl = blobs[i];
    const std::string w = "blobs[" + std::to_string(i) + "]";
    CheckKeys(bl, w, {"id", "offset", "file", "sourceOffset", "length"});
    if (!bl.contains("offset") || !bl.contains("file")) {
      Fail(w, "needs 'offset' and 'file'");
    }
    std::vector<uint8_t> bytes;
    try {
      bytes = readBinary(Resolve(ctx, String(bl, "file", w)));
    } catch (const std::runtime_error &e) {
      Fail(w + ".file", e.what());
    }
    const uint64_t from = OptNumber(bl, "sourceOffset", w, 0xFFFFFFFF).value_or(0);
    // Must come before the length is worked out, since `bytes.size() - from` would wrap for an
    // offset past the end. An offset equal to the size passes here but leaves no bytes and is
    // refused as empty.
    if (from > bytes.size()) {
      Fail(w + ".sourceOffset",
           hex(from) + " lies beyond the file of " + hex(bytes.size()) + " bytes");
    }
    const uint64_t length = OptNumber(bl, "length", w, 0xFFFFFFFF).value_or(bytes.size() - from);
    if (length > bytes.size() - from) {
      Fail(w + ".length", hex(length) + " bytes from " + hex(from) + " run past the file of " +
                              hex(bytes.size()) + " bytes");
    }
    if (length == 0) {
      Fail(w, "is empty");
    }
    std::vector<uint8_t> slice(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
    const std::string id = bl.contains("id") ? String(bl, "id", w) : "";
    // Unlike a volume, a blob may have any offset and any non-zero length.
    Placement p{id, static_cast<uint32_t>(NumberAt(bl, "offset", w, 0xFFFFFFFF)),
                static_cast<uint32_t>(length), w};
    regions.push_back(p);
    blobData.push_back({p, std::move(slice)});
  }

  uint64_t extent = 0;
  for (const auto &r : regions) {
    extent = std::max(extent, uint64_t{r.offset} + r.length);
  }
  // By default the image ends at the last region, rounded up: an extent of 0x21234 gives 0x22000.
  // If an explicit size is too small, CheckRange reports the region that sticks out.
  ctx.size =
      OptNumber(d, "size", "description", 0x100000000ull).value_or(Align(extent, kBlockSize));
  if (ctx.size == 0) {
    Fail("description.size", "the image is empty");
  }
  // By default the image ends at 4 GiB: a size of 0x200000 gives base 0xFFE00000.
  ctx.base = static_cast<uint32_t>(
      OptNumber(d, "base", "description", 0xFFFFFFFF).value_or(0x100000000ull - ctx.size));
  // Also catches regions that reach past 4 GiB when no size is given: the default base then wraps,
  // but the size alone already exceeds the limit.
  if (uint64_t{ctx.base} + ctx.size > 0x100000000ull) {
    Fail("description", "base " + hex(ctx.base) + " + size " + hex(ctx.size) + " runs past 4 GiB");
  }
  std::vector<Placement> seen;
  for (const auto &r : regions) {
    CheckRange(ctx, r, seen);
    seen.push_back(r);
  }

  // Named FVs: the volumes, then those found in blobs.
  Image image;
  image.base = ctx.base;
  // Space outside all regions reads as 0xFF, whatever the erase polarity of the volumes around it.
  image.bytes.assign(ctx.size, 0xFF);
  std::vector<VolumeInfo> blobVolumes;
  for (size_t i = 0; i < volumes.size(); ++i) {
    ctx.placements.push_back(regions[i]);
  }
  for (const auto &b : blobData) {
    std::copy(b.bytes.begin(), b.bytes.end(),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(b.where.offset));
    auto found = scan(b.bytes);
    for (size_t k = 0; k < found.size(); ++k) {
      VolumeInfo v = std::move(found[k]);
      // scan() saw only the blob's slice, so its offsets count from there. The volume and its
      // files are shifted to image offsets to match the records of built volumes.
      v.offset += b.where.offset;
      for (auto &f : v.files) {
        f.offset += b.where.offset;
        f.dataOffset += b.where.offset;
      }
      // Only a blob with a non-empty id makes its FVs available to the ROM layout. A single FV
      // takes the id itself, while several become "id#0", "id#1" and so on.
      if (!b.where.id.empty()) {
        v.id = found.size() == 1 ? b.where.id : b.where.id + "#" + std::to_string(k);
        if (!ids.insert(v.id).second) {
          Fail(b.where.where, "duplicate id '" + v.id + "'");
        }
        ctx.placements.push_back({v.id, v.offset, v.length, b.where.where});
      }
      blobVolumes.push_back(std::move(v));
    }
    if (!b.where.id.empty() && found.empty()) {
      Fail(b.where.where, "holds no firmware volume to name '" + b.where.id + "'");
    }
  }

  if (d.contains("romLayout")) {
    const json &rl = d.at("romLayout");
    ctx.romLayoutBody = BuildRomLayoutBody(ctx, rl);
    if (rl.contains("volume")) {
      ctx.romLayoutVolume = String(rl, "volume", "romLayout");
      bool isBuilt = false;
      for (size_t i = 0; i < volumes.size(); ++i) {
        // Only volumes built from the description qualify, because the layout file is added while
        // a volume is being built and FVs from blobs are copied as they are.
        isBuilt = isBuilt || regions[i].id == ctx.romLayoutVolume;
      }
      if (!isBuilt) {
        Fail("romLayout.volume", "no volume with id '" + ctx.romLayoutVolume + "'");
      }
    }
  }

  for (size_t i = 0; i < volumes.size(); ++i) {
    image.volumes.push_back(BuildVolume(ctx, volumes[i], regions[i], image.bytes));
  }
  // Blob FVs follow the built volumes, so image.volumes is in description order and not sorted by
  // offset.
  for (auto &v : blobVolumes) {
    image.volumes.push_back(std::move(v));
  }
  return image;
}

// json::exception does not derive from std::runtime_error, so it is converted here and callers
// need to handle only one type for bad descriptions.
Image build(const json &d, const std::filesystem::path &baseDir) {
  try {
    return BuildImage(d, baseDir);
  } catch (const json::exception &e) {
    // A value of the wrong JSON type that no check above caught.
    throw std::runtime_error(std::string("description: ") + e.what());
  }
}

Image buildFile(const std::filesystem::path &descriptionPath) {
  std::ifstream in(descriptionPath);
  if (!in) {
    throw std::runtime_error("cannot open '" + descriptionPath.string() + "'");
  }
  json d;
  try {
    d = json::parse(in);
  } catch (const json::parse_error &e) {
    throw std::runtime_error(descriptionPath.string() + ": " + e.what());
  }
  try {
    // Relative paths in the description are resolved from the directory that holds it, so the
    // result does not depend on where the tool is started.
    return build(d, descriptionPath.parent_path());
  } catch (const std::runtime_error &e) {
    // Puts the description's path in front of the JSON path, giving messages of the form "file:
    // element: reason".
    throw std::runtime_error(descriptionPath.string() + ": " + e.what());
  }
}

} // namespace fvimage
