#include "Record.h"

#include "SavedCheck.h"
#include "fvimage/FvImage.h"
#include "fvshadow/Version.h"
#include "module/Guids.h"
#include "module/record/RecordLookup.h"
#include "module/record/RomImageBook.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace fvsim {

using nlohmann::json;

std::string hexBytes(const uint8_t *bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; i++) {
    // The high half of the byte goes first, so 0xA5 becomes "a5".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

HOB_ROM_IMAGE realRecord(const HOB_ROM_IMAGE &record, const LoadedPlatform &platform) {
  // Works on a copy, so the caller's record keeps the simulated addresses. Only FvBase and
  // FileAddress are mapped; RamBase, SaveAddress and the Fv2 entries pass through as they are.
  HOB_ROM_IMAGE r = record;
  for (unsigned i = 0; i < std::min<unsigned>(r.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    r.Fv[i].FvBase = static_cast<uint32_t>(platform.real(r.Fv[i].FvBase));
  }
  for (unsigned i = 0; i < std::min<unsigned>(r.FileCount, ROM_IMAGE_MAX_FILES); i++) {
    r.File[i].FileAddress = static_cast<uint32_t>(platform.real(r.File[i].FileAddress));
  }
  return r;
}

json recordJson(const HOB_ROM_IMAGE &r) {
  json fvs = json::array(), files = json::array(), fv2s = json::array();
  // Rows stop at the table's capacity, while "FvCount" below reports the stored count. A record
  // claiming 9 FVs thus shows FvCount 9 with 8 rows, which keeps the bad value visible.
  for (unsigned i = 0; i < std::min<unsigned>(r.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    const ROM_IMAGE_FV_ENTRY &e = r.Fv[i];
    fvs.push_back({{"FvBase", address(e.FvBase)},
                   {"FvSize", e.FvSize},
                   {"UsedSize", e.UsedSize},
                   {"RamBase", address(e.RamBase)},
                   {"Pages", e.Pages},
                   {"Copied", e.Copied},
                   {"CopyMode", e.CopyMode}});
  }
  for (unsigned i = 0; i < std::min<unsigned>(r.FileCount, ROM_IMAGE_MAX_FILES); i++) {
    const ROM_IMAGE_FILE_ENTRY &e = r.File[i];
    files.push_back({{"FileAddress", address(e.FileAddress)},
                     {"FileSize", RomImageFileSize(&e)},
                     {"FvIndex", e.FvIndex}});
  }
  for (unsigned i = 0; i < std::min<unsigned>(r.Fv2Count, ROM_IMAGE_MAX_FV2S); i++) {
    const ROM_IMAGE_FV2_ENTRY &e = r.Fv2[i];
    fv2s.push_back({{"Fv2Reserved", e.Fv2Reserved},
                    {"Fv2Length", e.Fv2Length},
                    {"Fv2Base", address(e.Fv2Base)}});
  }
  uint64_t saveAddress = r.SaveAddress;
  // The "hex" entry dumps the whole structure, so bytes that have no field of their own in this
  // object are still preserved.
  return {{"HobType", r.Header.Header.HobType},
          {"HobLength", r.Header.Header.HobLength},
          {"Name", fvimage::formatGuid(r.Header.Name)},
          {"Reuse", r.Reuse},
          {"Reserved1C", r.Reserved1C},
          {"SaveAddress", address(saveAddress)},
          {"FvCount", r.FvCount},
          {"Fv", fvs},
          {"FileCount", r.FileCount},
          {"File", files},
          {"Fv2ListFixed", r.Fv2ListFixed},
          {"Fv2Count", r.Fv2Count},
          {"Fv2", fv2s},
          {"hex", hexBytes(reinterpret_cast<const uint8_t *>(&r), sizeof r)}};
}

// Gathers every failed check instead of stopping at the first, and an empty result means that the
// record passed. The optional address is where the record was found, for callers that know it.
std::vector<std::string> recordProblems(const HOB_ROM_IMAGE &r, std::optional<uint64_t> at) {
  std::vector<std::string> problems;
  // The message is built before the call even when the check holds, so its expression must be
  // valid for good records too.
  auto check = [&](bool holds, const std::string &what) {
    if (!holds) {
      problems.push_back(what);
    }
  };
  check(std::memcmp(&r.Header.Name, &gHobRomImageGuid, sizeof(EFI_GUID)) == 0,
        "Name is " + fvimage::formatGuid(r.Header.Name) + ", not " +
            fvimage::formatGuid(gHobRomImageGuid));
  check(r.Header.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION,
        "HobType is " + hex(r.Header.Header.HobType) + ", not 0x4");
  check(r.Header.Header.HobLength == ROM_IMAGE_RECORD_SIZE,
        "HobLength is " + hex(r.Header.Header.HobLength) + ", not 0x188");
  check(r.Reuse <= 1, "Reuse is " + hex(r.Reuse) + ", not 0 or 1");
  uint64_t saveAddress = r.SaveAddress;
  check(saveAddress >> 32 == 0, "SaveAddress " + address(saveAddress) + " lies above 4 GiB");
  if (at) {
    check(saveAddress == *at,
          "SaveAddress " + address(saveAddress) + " is not the page's address " + address(*at));
  }
  check(r.FvCount <= ROM_IMAGE_MAX_FVS, "FvCount " + std::to_string(r.FvCount) + " exceeds 8");
  check(r.FileCount <= ROM_IMAGE_MAX_FILES,
        "FileCount " + std::to_string(r.FileCount) + " exceeds 16");
  check(r.Fv2Count <= ROM_IMAGE_MAX_FV2S, "Fv2Count " + std::to_string(r.Fv2Count) + " exceeds 4");
  // An excessive count has been reported by now. Clamping it lets the remaining checks run without
  // reading past the table.
  const unsigned fvCount = std::min<unsigned>(r.FvCount, ROM_IMAGE_MAX_FVS);
  for (unsigned i = 0; i < fvCount; i++) {
    const ROM_IMAGE_FV_ENTRY &e = r.Fv[i];
    const std::string fv = "Fv[" + std::to_string(i) + "]";
    check(e.UsedSize <= e.FvSize,
          fv + ".UsedSize " + hex(e.UsedSize) + " exceeds FvSize " + hex(e.FvSize));
    // The sum is taken in 64 bits and may equal 4 GiB: 0xFFF00000 plus 0x100000 passes, while one
    // byte more fails. In 32 bits it would wrap to a small number and pass wrongly.
    check(uint64_t{e.FvBase} + e.FvSize <= 0x100000000ull, fv + " runs past 4 GiB");
    check(uint64_t{e.RamBase} + e.FvSize <= 0x100000000ull, fv + ".RamBase copy runs past 4 GiB");
    check(e.Copied <= 1, fv + ".Copied is " + hex(e.Copied) + ", not 0 or 1");
    check(e.CopyMode <= 1, fv + ".CopyMode is " + hex(e.CopyMode) + ", not 0 or 1");
    // Both signs of a copy are required, so an FV that is listed but not yet copied counts as a
    // problem here.
    check(e.RamBase != 0 && e.Copied == 1, fv + " has no RAM copy (RamBase 0 or Copied 0)");
  }
  for (unsigned i = 0; i < std::min<unsigned>(r.FileCount, ROM_IMAGE_MAX_FILES); i++) {
    const ROM_IMAGE_FILE_ENTRY &f = r.File[i];
    const std::string file = "File[" + std::to_string(i) + "]";
    // The index must be proven before it selects an Fv entry below, hence the continue. It is
    // compared with the clamped count, so a record claiming 9 FVs still cannot lead to Fv[8].
    if (f.FvIndex >= fvCount) {
      problems.push_back(file + ".FvIndex " + std::to_string(f.FvIndex) + " is not below FvCount");
      continue;
    }
    // The file has to start and end within its FV. For an FV at 0xFFF00000 of 0x100000 bytes, a
    // file at 0xFFFFFF00 may be 0x100 bytes long but not 0x101.
    const ROM_IMAGE_FV_ENTRY &e = r.Fv[f.FvIndex];
    check(f.FileAddress >= e.FvBase &&
              uint64_t{f.FileAddress} + RomImageFileSize(&f) <= uint64_t{e.FvBase} + e.FvSize,
          file + " at " + address(f.FileAddress) + " does not lie inside Fv[" +
              std::to_string(f.FvIndex) + "]");
  }
  return problems;
}

namespace {

constexpr unsigned kRecordSchemaVersion = 3;

// The book by its fields; each FV entry's reduced PEIMs as offsets and as
// flash addresses from the record's FvBase, and its digest in hex.
json bookJson(const ROM_IMAGE_BOOK &book, const HOB_ROM_IMAGE &record) {
  json fvs = json::array();
  for (unsigned i = 0; i < std::min<unsigned>(book.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    const ROM_IMAGE_BOOK_FV_ENTRY &e = book.Fv[i];
    json reduced = json::array();
    for (unsigned k = 0; k < std::min<unsigned>(e.ReducedCount, ROM_IMAGE_BOOK_MAX_REDUCED); k++) {
      json row = {{"offset", e.Reduced[k]}};
      if (i < std::min<unsigned>(record.FvCount, ROM_IMAGE_MAX_FVS)) {
        row["address"] = address(uint64_t{record.Fv[i].FvBase} + e.Reduced[k]);
      }
      reduced.push_back(row);
    }
    fvs.push_back({{"FvBase", address(e.FvBase)},
                   {"ReducedCount", e.ReducedCount},
                   {"Flags", e.Flags},
                   {"Reduced", reduced},
                   {"Digest", hexBytes(e.Digest.Bytes, sizeof e.Digest.Bytes)}});
  }
  return {{"Signature", hex(book.Signature)},
          {"signatureValid", book.Signature == ROM_IMAGE_BOOK_SIGNATURE},
          {"Version", book.Version},
          {"Size", book.Size},
          {"FvCount", book.FvCount},
          {"Fv", fvs}};
}

} // namespace

json decodeRecordFile(const std::vector<uint8_t> &bytes, std::optional<uint64_t> at) {
  if (bytes.size() < ROM_IMAGE_RECORD_SIZE) {
    throw std::runtime_error("holds " + std::to_string(bytes.size()) +
                             " bytes; a saved record is 0x188 bytes");
  }
  HOB_ROM_IMAGE record;
  std::memcpy(&record, bytes.data(), sizeof record);
  std::vector<std::string> failed = recordProblems(record, at);
  json decoded = {
      {"schemaVersion", kRecordSchemaVersion},
      {"tool",
       {{"name", "fvshadow-sim"}, {"version", FVSHADOW_VERSION}, {"commit", FVSHADOW_COMMIT}}},
      {"size", bytes.size()},
      {"record", recordJson(record)},
      {"book", nullptr},
      {"valid", failed.empty()},
      {"problems", failed}};
  // The module's own checks of what the page alone shows, in its order and in
  // the words of a run's savedPageCheck; the rest needs the machine.
  SAVED_PAGE_VERDICT verdict = CheckSavedFields(&record, at.value_or(record.SaveAddress));
  if (bytes.size() >= ROM_IMAGE_SAVED_SIZE) {
    ROM_IMAGE_BOOK book;
    std::memcpy(&book, bytes.data() + ROM_IMAGE_BOOK_OFFSET, sizeof book);
    decoded["book"] = bookJson(book, record);
    if (verdict.Check == SAVED_PAGE_USABLE) {
      verdict = CheckSavedBook(&record, &book);
    }
  } else if (verdict.Check == SAVED_PAGE_USABLE) {
    verdict.Check = SAVED_PAGE_BOOK; // a page cut short before the book's end
  }
  decoded["savedPageCheck"] = savedVerdictJson(verdict);
  return decoded;
}

std::string recordText(const json &decoded) {
  std::ostringstream out;
  const json &r = decoded["record"];
  out << "record  Name " << r["Name"].get<std::string>() << ", HobType "
      << hex(r["HobType"].get<unsigned>()) << ", HobLength " << hex(r["HobLength"].get<unsigned>())
      << "\n        Reuse " << r["Reuse"].get<unsigned>() << ", SaveAddress "
      << r["SaveAddress"].get<std::string>() << ", Reserved1C "
      << hex(r["Reserved1C"].get<uint32_t>()) << "\n";
  out << "Fv      " << r["FvCount"].get<unsigned>() << "\n";
  for (const json &e : r["Fv"]) {
    out << fvimage::format(
        "        FvBase %s  FvSize %-9s  UsedSize %-9s  RamBase %s  Pages %u  "
        "Copied %u  CopyMode %u\n",
        e["FvBase"].get<std::string>().c_str(), hex(e["FvSize"].get<uint32_t>()).c_str(),
        hex(e["UsedSize"].get<uint32_t>()).c_str(), e["RamBase"].get<std::string>().c_str(),
        e["Pages"].get<unsigned>(), e["Copied"].get<unsigned>(), e["CopyMode"].get<unsigned>());
  }
  out << "File    " << r["FileCount"].get<unsigned>() << "\n";
  for (const json &f : r["File"]) {
    out << "        FileAddress " << f["FileAddress"].get<std::string>() << "  FileSize "
        << hex(f["FileSize"].get<uint32_t>()) << "  FvIndex " << f["FvIndex"].get<unsigned>()
        << "\n";
  }
  out << "Fv2     " << r["Fv2Count"].get<unsigned>() << (r["Fv2ListFixed"] == 1 ? " (fixed)" : "")
      << "\n";
  for (const json &f : r["Fv2"]) {
    out << "        Fv2Base " << f["Fv2Base"].get<std::string>() << "  Fv2Length "
        << hex(f["Fv2Length"].get<uint32_t>()) << "\n";
  }
  if (decoded["book"].is_object()) {
    const json &b = decoded["book"];
    out << "book    Signature " << b["Signature"].get<std::string>()
        << (b["signatureValid"].get<bool>() ? " (\"FVSB\")" : " (not \"FVSB\")") << ", Version "
        << b["Version"].get<unsigned>() << ", Size " << hex(b["Size"].get<unsigned>())
        << ", FvCount " << b["FvCount"].get<unsigned>() << "\n";
    for (const json &e : b["Fv"]) {
      out << "        FvBase " << e["FvBase"].get<std::string>() << "  digest "
          << e["Digest"].get<std::string>() << "\n";
      std::string reduced;
      for (const json &peim : e["Reduced"]) {
        reduced += (reduced.empty() ? "" : ", ") + (peim.contains("address")
                                                        ? peim["address"].get<std::string>()
                                                        : hex(peim["offset"].get<uint32_t>()));
      }
      out << "          reduced to their header: "
          << (reduced.empty() ? std::string("none") : reduced) << "\n";
    }
  } else {
    out << "book    none: the page holds " << hex(decoded["size"].get<uint64_t>())
        << " bytes, the book ends at " << hex(ROM_IMAGE_SAVED_SIZE) << "\n";
  }
  if (decoded["problems"].empty()) {
    out << "checks  all hold\n";
  } else {
    for (const json &p : decoded["problems"]) {
      out << "check   FAILED: " << p.get<std::string>() << "\n";
    }
  }
  const json &v = decoded["savedPageCheck"];
  out << "saved page check  "
      << (v["usable"].get<bool>() ? std::string("usable as far as the page shows")
                                  : "refused: " + savedPageRefusal(v))
      << "\n";
  return out.str();
}

} // namespace fvsim
