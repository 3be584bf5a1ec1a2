#include "SavedCheck.h"

#include "Platform.h"

namespace fvsim {

using nlohmann::json;

namespace {

struct CheckName {
  const char *key;
  const char *reason;
};

CheckName checkName(SAVED_COPY_CHECK check) {
  switch (check) {
  case SAVED_COPY_USABLE:
    return {"usable", "usable"};
  case SAVED_COPY_ADDRESS:
    return {"address", "the variable names no page of system memory, or SaveAddress is not it"};
  case SAVED_COPY_NAME:
    return {"name", "Name is not the record's GUID"};
  case SAVED_COPY_COUNTS:
    return {"counts", "FvCount is 0 or a count exceeds its array"};
  case SAVED_COPY_FV_FIELDS:
    return {"fvFields", "its sizes, spans, Copied or CopyMode are inconsistent"};
  case SAVED_COPY_FILE_ENTRY:
    return {"fileEntry", "a refresh file lies outside its FV"};
  case SAVED_COPY_BOOK:
    return {"book", "the book after the record is missing or inconsistent"};
  case SAVED_COPY_STOP_FILE:
    return {"stopFile", "the copy-limit PPI names another stop file than the copies were made "
                        "under, or they were made under none"};
  case SAVED_COPY_FLASH_CHANGED:
    return {"flashChanged", "the FV header or a file header in flash differs from the "
                            "fingerprint the copy was made with"};
  case SAVED_COPY_FV_ALIGNMENT:
    return {"fvAlignment", "FvBase is not 8-byte aligned"};
  case SAVED_COPY_RAM_ALIGNMENT:
    return {"ramAlignment", "RamBase is not page aligned"};
  case SAVED_COPY_RAM_NOT_MEMORY:
    return {"ramNotMemory", "the copy is not inside system memory of a resource descriptor HOB"};
  case SAVED_COPY_RAM_OVERLAP:
    return {"ramOverlap", "the copy overlaps a listed FV's flash, another copy or the save page"};
  case SAVED_COPY_COPY_MODE:
    return {"copyMode", "CopyMode is not the one this boot gives the FV"};
  case SAVED_COPY_TAIL:
    return {"tail", "the copy is not erased from UsedSize to FvSize"};
  case SAVED_COPY_FV_NOT_IN_LAYOUT:
    return {"fvNotInLayout", "the FV lies in no area of the ROM layout"};
  case SAVED_COPY_FV_HEADER:
    return {"fvHeader", "no well-formed FV header of at most FvSize at FvBase"};
  case SAVED_COPY_COPY_HEADER:
    return {"copyHeader", "the copy does not start with the FV header in flash"};
  case SAVED_COPY_PEIM_REDUCED:
    return {"peimReduced", "a PEIM this boot has not dispatched is only a header in the copy"};
  }
  return {"unknown", "unknown check"};
}

} // namespace

void observeSavedCopyCheck(sim::BootOptions &options, uint64_t variable,
                           std::optional<SavedCopyCheck> *check) {
  options.beforeMemoryDiscovered = [variable, check](sim::Boot &boot) {
    SavedCopyCheck c{};
    boot.unobserved([&] { c.verdict = CheckSavedCopy(boot.services(), variable); });
    if (c.verdict.Index != 0xFF && c.verdict.Check != SAVED_COPY_FILE_ENTRY &&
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

json savedVerdictJson(const SAVED_COPY_VERDICT &verdict) {
  CheckName name = checkName(verdict.Check);
  json check = {{"usable", verdict.Check == SAVED_COPY_USABLE},
                {"check", name.key},
                {"reason", name.reason},
                {"fv", nullptr},
                {"file", nullptr}};
  if (verdict.Index != 0xFF) {
    check[verdict.Check == SAVED_COPY_FILE_ENTRY ? "file" : "fv"] = verdict.Index;
  }
  return check;
}

json savedCopyCheckJson(const SavedCopyCheck &c) {
  json check = savedVerdictJson(c.verdict);
  check["flashBytesRead"] = c.verdict.FlashBytesRead;
  if (c.fvBase) {
    check["fvBase"] = *c.fvBase;
  }
  return check;
}

std::string savedCopyRefusal(const json &check) {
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
