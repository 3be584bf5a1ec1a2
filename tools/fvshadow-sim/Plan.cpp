#include "Plan.h"

#include "Record.h"
#include "fvimage/FvImage.h"
#include "fvshadow/Version.h"
#include "module/foundation/CoreFvCheck.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace fvsim {

Plan makePlan(const PlatformChoice &choice, std::optional<EFI_GUID> stopFile,
              const ListsOption &listOptions) {
  LoadedPlatform platform = loadPlatform(choice);
  const ModuleLists lists = listsFromOptions(listOptions, platform);
  ScopedLists scoped(lists);
  sim::Machine machine(platform.config);
  // An FV header the core cannot use (its volume runs past the image), while
  // no usable FV holds a PEI or SEC core, leaves the boot FV to a guess: a
  // plan of that would describe another image.
  if (!choice.bootFv && !machine.coreFvs().empty()) {
    const std::vector<fvimage::VolumeInfo> volumes = fvimage::scan(platform.bytes);
    const uint32_t boot = machine.coreFvs().front() - platform.base;
    const std::vector<uint32_t> usable = sim::findFvs(platform.bytes, platform.base);
    // The boot FV scanned on its own: a damaged FV before it may hide it from
    // a scan of the whole image.
    const std::vector<fvimage::VolumeInfo> own = fvimage::scan(std::vector<uint8_t>(
        platform.bytes.begin() + static_cast<std::ptrdiff_t>(boot), platform.bytes.end()));
    const bool core = !own.empty() && own.front().offset == 0 &&
                      std::any_of(own.front().files.begin(), own.front().files.end(),
                                  [](const fvimage::FileInfo &f) {
                                    return f.type == EFI_FV_FILETYPE_PEI_CORE ||
                                           f.type == EFI_FV_FILETYPE_SECURITY_CORE;
                                  });
    for (const fvimage::VolumeInfo &v : volumes) {
      if (!core &&
          std::find(usable.begin(), usable.end(), platform.base + v.offset) == usable.end()) {
        throw std::runtime_error(
            choice.image + ": damaged image: the FV at " +
            address(platform.realBase() + uint64_t{v.offset}) + " cannot be used (" +
            (v.problems.empty() ? std::string("not usable") : v.problems.front()) +
            ") and no other FV holds a PEI core, so the boot FV is unknown; repair the image, " +
            "or name the boot FV with --boot-fv");
      }
    }
  }
  sim::BootOptions options;
  options.copyLimitStopFile = stopFile;
  applyLayout(platform, options);
  sim::Boot &boot = machine.startBoot(options);

  Plan plan;
  plan.image = platform.name;
  plan.base = platform.realBase();
  plan.size = static_cast<uint32_t>(platform.bytes.size());
  plan.bootFv = static_cast<uint32_t>(
      platform.real(machine.coreFvs().empty() ? 0 : machine.coreFvs().front()));
  plan.stopFile = stopFile;
  plan.problems = platform.problems;
  plan.lists = lists.shown;

  HOB_ROM_IMAGE record{};
  try {
    sim::NativeCpu::guard([&] {
      ROM_LAYOUT_AREA *area = GetFirstRomArea();
      if (area != nullptr) {
        plan.layout = choice.layout == LayoutSource::Synthesize ? "synthesize" : "image";
      }
      const EFI_GUID *stopName = LocateStopFileName(boot.services());
      const BOOLEAN coreUsable = CheckCoreFvData(boot.services(), nullptr) == CORE_VIEW_USABLE;
      for (; area != nullptr; area = GetNextRomArea(area)) {
        uint8_t before = record.FvCount;
        FV_AREA_VERDICT verdict = ListRomArea(boot.services(), area, stopName, coreUsable, &record);
        ROM_LAYOUT_AREA shown = *area;
        shown.Address = platform.real(shown.Address);
        plan.areas.push_back({shown, verdict, verdict == FV_AREA_LISTED ? before : -1});
      }
    });
  } catch (const sim::CpuFaultError &e) {
    const sim::CpuFault &f = e.fault();
    throw std::runtime_error(
        "module code faulted while listing the ROM layout: " + f.kind + " at EIP " +
        address(f.eip) + " in " + (f.function.empty() ? "no module function" : f.function) +
        (f.address ? ", address " + address(platform.real(*f.address)) : std::string()));
  }
  for (unsigned i = 0; i < record.FileCount; i++) {
    EFI_GUID name;
    std::memcpy(&name, boot.memory().bytes(record.File[i].FileAddress, 16), 16);
    plan.fileNames.push_back(name);
  }
  plan.record = realRecord(record, platform);
  return plan;
}

const char *verdictReason(FV_AREA_VERDICT verdict) {
  // There is no default label, so a compiler's switch warning can point out an enumerator that has
  // no case here. The "?" after the switch covers a value that matches none of the cases.
  switch (verdict) {
  case FV_AREA_LISTED:
    return "listed";
  case FV_AREA_NOT_QUALIFYING:
    return "type or attributes do not qualify";
  case FV_AREA_RECORD_FULL:
    return "record already lists 8 FVs";
  case FV_AREA_BAD_HEADER:
    return "no well-formed FV header in the area";
  case FV_AREA_USED_TOO_LARGE:
    return "files end beyond the area";
  case FV_AREA_WALK_FAILED:
    return "the file enumeration failed";
  }
  return "?";
}

namespace {

// The attribute bits of which an FV area needs one.
constexpr uint32_t kQualifyingAttributes = 0x2E;

const char *copyModeName(uint8_t mode) { return mode ? "file by file" : "whole"; }

} // namespace

std::string areaTypeName(uint32_t type) {
  return type == 0 ? "FV" : "type " + std::to_string(type);
}

std::string areaAttributeNames(uint32_t attributes) {
  std::string names;
  // The shift pushes the single bit out of the top after 32 rounds, which leaves 0 and ends the
  // loop. Bits are named from lowest to highest: 0x22 gives "0x02|0x20".
  for (uint32_t bit = 1; bit != 0; bit <<= 1) {
    if (attributes & bit) {
      if (!names.empty()) {
        names += '|';
      }
      names += hex(bit, 2);
    }
  }
  return names.empty() ? "none" : names;
}

// The type is tested first, so an area that fails on both counts is explained by its type alone.
// For type 0, attributes 0x11 share no bit with 0x2E and give a reason, while 0x22 does share bits
// and gives the empty string, meaning that the area qualifies.
std::string qualifyReason(const ROM_LAYOUT_AREA &area) {
  if (area.Type != 0) {
    return "type " + std::to_string(area.Type) + " is not an FV area (type 0)";
  }
  if ((area.Attributes & kQualifyingAttributes) == 0) {
    return "attributes " + hex(area.Attributes, 2) + " have none of 0x02, 0x04, 0x08, 0x20";
  }
  return "";
}

nlohmann::json planJson(const Plan &plan) {
  // Created as explicit arrays so that a table without rows is written as [] and not as null.
  nlohmann::json areas = nlohmann::json::array(), fvs = nlohmann::json::array(),
                 skipped = nlohmann::json::array(), files = nlohmann::json::array();
  for (const PlannedArea &a : plan.areas) {
    nlohmann::json row = {{"Address", address(a.area.Address)},
                          {"Size", a.area.Size},
                          {"Type", a.area.Type},
                          {"typeName", areaTypeName(a.area.Type)},
                          {"Attributes", a.area.Attributes},
                          {"attributeNames", areaAttributeNames(a.area.Attributes)},
                          {"verdict", verdictReason(a.verdict)}};
    if (a.verdict == FV_AREA_NOT_QUALIFYING) {
      row["reason"] = qualifyReason(a.area);
    }
    areas.push_back(row);
    // "skipped" holds areas that qualified but still could not be listed. An area that did not
    // qualify appears only in "areas", with its reason there.
    if (a.verdict != FV_AREA_LISTED && a.verdict != FV_AREA_NOT_QUALIFYING) {
      skipped.push_back({{"FvBase", address(static_cast<uint32_t>(a.area.Address))},
                         {"FvSize", a.area.Size},
                         {"reason", verdictReason(a.verdict)}});
    }
  }
  for (unsigned i = 0; i < plan.record.FvCount; i++) {
    // Both sides of the "boot" comparison below are real addresses, as makePlan maps the record
    // and bootFv alike. Mapping only one of them would leave the flag false for flash that is
    // simulated at an offset.
    const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[i];
    fvs.push_back({{"FvBase", address(fv.FvBase)},
                   {"FvSize", fv.FvSize},
                   {"UsedSize", fv.UsedSize},
                   {"CopyMode", fv.CopyMode},
                   {"boot", fv.FvBase == plan.bootFv}});
  }
  // Needs at least FileCount entries in plan.fileNames, which makePlan ensures by adding one name
  // for each file.
  for (unsigned i = 0; i < plan.record.FileCount; i++) {
    const ROM_IMAGE_FILE_ENTRY &file = plan.record.File[i];
    files.push_back({{"FileAddress", address(file.FileAddress)},
                     {"FileSize", RomImageFileSize(&file)},
                     {"FvIndex", file.FvIndex},
                     {"name", fvimage::formatGuid(plan.fileNames[i])}});
  }
  nlohmann::json out = {
      {"schemaVersion", 1},
      {"tool",
       {{"name", "fvshadow-sim"}, {"version", FVSHADOW_VERSION}, {"commit", FVSHADOW_COMMIT}}},
      {"image", plan.image},
      {"base", address(plan.base)},
      {"size", plan.size},
      {"bootFv", address(plan.bootFv)},
      {"layout", plan.layout},
      {"lists", plan.lists},
      {"problems", plan.problems},
      {"areas", areas},
      {"fvs", fvs},
      {"skipped", skipped},
      {"files", files}};
  // The key is present even without a stop file, with null as its value, so a reader need not test
  // for it.
  out["stopFile"] = plan.stopFile ? nlohmann::json(fvimage::formatGuid(*plan.stopFile)) : nullptr;
  return out;
}

std::string planText(const Plan &plan) {
  std::ostringstream out;
  out << "image   " << plan.image << ", " << hex(plan.size) << " bytes at " << address(plan.base)
      << "\nboot FV " << address(plan.bootFv) << "\n";
  for (const std::string &problem : plan.problems) {
    out << "problem " << problem << "\n";
  }
  // Expects an array of strings, as get<std::string>() throws for an element of another type. An
  // empty list reads "none".
  auto joined = [](const nlohmann::json &list) {
    std::string text;
    for (const nlohmann::json &item : list) {
      if (!text.empty()) {
        text += ", ";
      }
      text += item.get<std::string>();
    }
    return text.empty() ? std::string("none") : text;
  };
  // plan.lists is const here, and operator[] on a const json object requires the key to exist. The
  // four keys used below must therefore be in the lists that makePlan stores.
  out << "lists   file by file " << joined(plan.lists["fileByFileFvs"]) << "\n"
      << "        refresh " << joined(plan.lists["refreshFiles"]) << "\n"
      << "        reuse hooks " << joined(plan.lists["reuseHooks"]) << "; option hooks "
      << joined(plan.lists["optionHooks"]) << "\n";
  // The report ends here without the area, FV and file tables. planJson makes no such exception
  // and writes empty arrays instead.
  if (plan.layout.empty()) {
    out << "layout  none: no ROM layout HOB and no valid \"ROML\" block in the boot FV;"
           " nothing would be shadowed (try --layout synthesize)\n";
    return out.str();
  }
  out << "layout  " << (plan.layout == "image" ? "\"ROML\" block of the boot FV" : "synthesized")
      << ", " << plan.areas.size() << (plan.areas.size() == 1 ? " area\n" : " areas\n");
  if (plan.stopFile) {
    out << "stop    " << fvimage::formatGuid(*plan.stopFile) << "\n";
  }
  out << "\n  #  address             size        type     attributes  verdict\n";
  for (size_t i = 0; i < plan.areas.size(); i++) {
    const PlannedArea &a = plan.areas[i];
    // An index of 0 or more means the area was listed, so the FV number replaces the plain
    // "listed". An area that did not qualify gets the detailed reason, and the remaining verdicts
    // get their fixed text.
    std::string verdict = a.fvIndex >= 0                        ? "FV " + std::to_string(a.fvIndex)
                          : a.verdict == FV_AREA_NOT_QUALIFYING ? qualifyReason(a.area)
                                                                : verdictReason(a.verdict);
    out << fvimage::format("%3zu  %-18s  %-10s  %-7s  %-10s  %s\n", i,
                           address(a.area.Address).c_str(), hex(a.area.Size).c_str(),
                           areaTypeName(a.area.Type).c_str(),
                           areaAttributeNames(a.area.Attributes).c_str(), verdict.c_str());
  }
  out << "\n  FV  flash       size        used        copy\n";
  for (unsigned i = 0; i < plan.record.FvCount; i++) {
    const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[i];
    out << fvimage::format("  %2u  %s  %-10s  %-10s  %s%s\n", i, address(fv.FvBase).c_str(),
                           hex(fv.FvSize).c_str(), hex(fv.UsedSize).c_str(),
                           copyModeName(fv.CopyMode), fv.FvBase == plan.bootFv ? " (boot FV)" : "");
  }
  // The conversion to unsigned makes a byte-sized count print as a number, where a stream would
  // otherwise write it as a character.
  out << "\nrefresh files: " << unsigned{plan.record.FileCount} << "\n";
  for (unsigned i = 0; i < plan.record.FileCount; i++) {
    const ROM_IMAGE_FILE_ENTRY &file = plan.record.File[i];
    out << fvimage::format("  %s  %-8s  FV %u  %s\n", address(file.FileAddress).c_str(),
                           hex(RomImageFileSize(&file)).c_str(), file.FvIndex,
                           fvimage::formatGuid(plan.fileNames[i]).c_str());
  }
  return out.str();
}

} // namespace fvsim
