#include "Plan.h"

#include "fvimage/FvImage.h"

#include <cstring>
#include <sstream>

namespace fvsim {

Plan makePlan(const PlatformChoice &choice, std::optional<EFI_GUID> stopFile) {
  LoadedPlatform platform = loadPlatform(choice);
  sim::Machine machine(platform.config);
  sim::BootOptions options;
  options.copyLimitStopFile = stopFile;
  applyLayout(platform, options);
  sim::Boot &boot = machine.startBoot(options);

  Plan plan;
  plan.image = platform.name;
  plan.base = platform.base;
  plan.size = static_cast<uint32_t>(platform.bytes.size());
  plan.bootFv = machine.coreFvs().empty() ? 0 : machine.coreFvs().front();
  plan.stopFile = stopFile;

  ROM_LAYOUT_AREA *area = GetFirstRomArea();
  if (area != nullptr) {
    plan.layout = choice.layout == LayoutSource::Synthesize ? "synthesize" : "image";
  }
  const EFI_GUID *stopName = LocateStopFileName(boot.services());
  for (; area != nullptr; area = GetNextRomArea(area)) {
    uint8_t before = plan.record.FvCount;
    FV_AREA_VERDICT verdict = ListRomArea(boot.services(), area, stopName, &plan.record);
    plan.areas.push_back({*area, verdict, verdict == FV_AREA_LISTED ? before : -1});
  }
  for (unsigned i = 0; i < plan.record.FileCount; i++) {
    EFI_GUID name;
    std::memcpy(&name, boot.memory().bytes(plan.record.File[i].FileAddress, 16), 16);
    plan.fileNames.push_back(name);
  }
  return plan;
}

const char *verdictReason(FV_AREA_VERDICT verdict) {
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

const char *copyModeName(uint8_t mode) { return mode ? "file by file" : "whole"; }

} // namespace

nlohmann::json planJson(const Plan &plan) {
  nlohmann::json areas = nlohmann::json::array(), fvs = nlohmann::json::array(),
                 skipped = nlohmann::json::array(), files = nlohmann::json::array();
  for (const PlannedArea &a : plan.areas) {
    areas.push_back({{"Address", a.area.Address},
                     {"Size", a.area.Size},
                     {"Type", a.area.Type},
                     {"Attributes", a.area.Attributes},
                     {"verdict", verdictReason(a.verdict)}});
    if (a.verdict != FV_AREA_LISTED && a.verdict != FV_AREA_NOT_QUALIFYING) {
      skipped.push_back({{"FvBase", static_cast<uint32_t>(a.area.Address)},
                         {"FvSize", a.area.Size},
                         {"reason", verdictReason(a.verdict)}});
    }
  }
  for (unsigned i = 0; i < plan.record.FvCount; i++) {
    const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[i];
    fvs.push_back({{"FvBase", fv.FvBase},
                   {"FvSize", fv.FvSize},
                   {"UsedSize", fv.UsedSize},
                   {"CopyMode", fv.CopyMode},
                   {"boot", fv.FvBase == plan.bootFv}});
  }
  for (unsigned i = 0; i < plan.record.FileCount; i++) {
    const ROM_IMAGE_FILE_ENTRY &file = plan.record.File[i];
    files.push_back({{"FileAddress", file.FileAddress},
                     {"FileSize", RomImageFileSize(&file)},
                     {"FvIndex", file.FvIndex},
                     {"name", fvimage::formatGuid(plan.fileNames[i])}});
  }
  nlohmann::json out = {
      {"image", plan.image},   {"base", plan.base}, {"size", plan.size}, {"bootFv", plan.bootFv},
      {"layout", plan.layout}, {"areas", areas},    {"fvs", fvs},        {"skipped", skipped},
      {"files", files}};
  out["stopFile"] = plan.stopFile ? nlohmann::json(fvimage::formatGuid(*plan.stopFile)) : nullptr;
  return out;
}

std::string planText(const Plan &plan) {
  std::ostringstream out;
  out << "image   " << plan.image << ", " << hex(plan.size) << " bytes at " << hex(plan.base, 8)
      << "\nboot FV " << hex(plan.bootFv, 8) << "\n";
  if (plan.layout.empty()) {
    out << "layout  none: no ROM layout HOB and no valid \"ROML\" block in the boot FV;"
           " nothing would be shadowed (try --layout synthesize)\n";
    return out.str();
  }
  out << "layout  " << (plan.layout == "image" ? "\"ROML\" block of the boot FV" : "synthesized")
      << ", " << plan.areas.size() << " areas\n";
  if (plan.stopFile) {
    out << "stop    " << fvimage::formatGuid(*plan.stopFile) << "\n";
  }
  out << "\n  #  address             size        type  attrib  verdict\n";
  for (size_t i = 0; i < plan.areas.size(); i++) {
    const PlannedArea &a = plan.areas[i];
    std::string verdict =
        a.fvIndex >= 0 ? "FV " + std::to_string(a.fvIndex) : verdictReason(a.verdict);
    out << fvimage::format("%3zu  %-18s  %-10s  %4u  0x%04X  %s\n", i,
                           hex(a.area.Address, 8).c_str(), hex(a.area.Size).c_str(), a.area.Type,
                           a.area.Attributes, verdict.c_str());
  }
  out << "\n  FV  flash       size        used        copy\n";
  for (unsigned i = 0; i < plan.record.FvCount; i++) {
    const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[i];
    out << fvimage::format("  %2u  %s  %-10s  %-10s  %s%s\n", i, hex(fv.FvBase, 8).c_str(),
                           hex(fv.FvSize).c_str(), hex(fv.UsedSize).c_str(),
                           copyModeName(fv.CopyMode), fv.FvBase == plan.bootFv ? " (boot FV)" : "");
  }
  out << "\nrefresh files: " << unsigned{plan.record.FileCount} << "\n";
  for (unsigned i = 0; i < plan.record.FileCount; i++) {
    const ROM_IMAGE_FILE_ENTRY &file = plan.record.File[i];
    out << fvimage::format("  %s  %-8s  FV %u  %s\n", hex(file.FileAddress, 8).c_str(),
                           hex(RomImageFileSize(&file)).c_str(), file.FvIndex,
                           fvimage::formatGuid(plan.fileNames[i]).c_str());
  }
  return out.str();
}

} // namespace fvsim
