// The report of a scenario for a person: per boot the course and why, the
// flash -> RAM map, bytes read against the lower bound, pages and stray
// writes, what was re-pointed, the POST codes and, emulated, the module's
// instructions, stack depth and direct flash reads.
#include "SavedCheck.h"
#include "Scenario.h"

#include <cstdio>
#include <sstream>

namespace fvsim {

using nlohmann::json;

std::string reportText(const json &report) {
  std::ostringstream out;
  const json &p = report["platform"];
  out << "platform  " << p["image"].get<std::string>() << ", " << hex(p["size"].get<uint64_t>())
      << " bytes at " << hex(p["base"].get<uint32_t>(), 8) << ", boot FV "
      << hex(p["bootFv"].get<uint32_t>(), 8) << ", layout " << p["layout"].get<std::string>()
      << "\n";
  for (const json &b : report["boots"]) {
    out << "\nboot " << b["boot"].get<unsigned>() << "  " << b["mode"].get<std::string>() << "  "
        << b["course"].get<std::string>() << ": " << b["why"].get<std::string>() << "\n";
    // Compact: callback names without "Notify", statuses without "EFI_".
    std::string statuses;
    for (const char *name :
         {"entry", "MemoryDiscoveredNotify", "EndOfPeiCopyNotify", "EndOfPeiFv2Notify"}) {
      std::string shown = name, status = b["statuses"].value(name, std::string("not run"));
      if (shown.ends_with("Notify")) {
        shown.resize(shown.size() - 6);
      }
      if (status.starts_with("EFI_")) {
        status = status.substr(4);
      }
      statuses += (statuses.empty() ? "" : ", ") + shown + " " + status;
    }
    out << "  status    " << statuses << "\n";
    if (b["hookAnswers"].is_object()) {
      out << "  hooks     options "
          << (b["hookAnswers"]["IsFreshCopyNeededByOptions"].get<bool>() ? "fresh" : "reuse")
          << ", setup "
          << (b["hookAnswers"]["IsFreshCopyNeededBySetup"].get<bool>() ? "fresh" : "reuse") << "\n";
    }
    if (b.contains("savedCopyCheck") && b["savedCopyCheck"].is_object()) {
      const json &c = b["savedCopyCheck"];
      out << "  saved     "
          << (c["usable"].get<bool>() ? std::string("usable") : "refused, " + savedCopyRefusal(c))
          << "; the checks read " << c["flashBytesRead"].get<uint64_t>()
          << " bytes of flash in place\n";
    }
    if (!b["ramCopies"].empty()) {
      out << "  FV map    flash        size       used       ram          copy          valid\n";
      for (const json &c : b["ramCopies"]) {
        out << fvimage::format(
            "            %s   %-9s  %-9s  %s   %-12s  %s\n",
            hex(c["FvBase"].get<uint32_t>(), 8).c_str(), hex(c["FvSize"].get<uint32_t>()).c_str(),
            hex(c["UsedSize"].get<uint32_t>()).c_str(),
            hex(c["RamBase"].get<uint32_t>(), 8).c_str(),
            c["CopyMode"].get<unsigned>() ? "file by file" : "whole",
            c["valid"].get<bool>() ? "yes" : ("no: " + c.value("problem", std::string())).c_str());
      }
    }
    out << fvimage::format(
        "  flash     %llu bytes read, lower bound %llu\n",
        static_cast<unsigned long long>(b["flashBytesRead"].get<uint64_t>()),
        static_cast<unsigned long long>(b["flashBytesLowerBound"].get<uint64_t>()));
    out << "  pages     " << b["pagesAllocated"].get<unsigned>() << " allocated; outside them "
        << b["unownedWrites"].get<uint64_t>() << " bytes changed, " << b["strayWrites"].size()
        << " stray copies\n";
    unsigned moved = 0, total = 0;
    for (const json &e : b["coreFvTable"]) {
      total++;
      for (const json &c : b["ramCopies"]) {
        moved += e["FvHeader"] == c["RamBase"] && c["RamBase"] != 0;
      }
    }
    unsigned hobsMoved = 0, ppisMoved = 0;
    for (const json &h : b["fvHobs"]) {
      for (const json &c : b["ramCopies"]) {
        hobsMoved +=
            h["BaseAddress"].get<uint64_t>() == c["RamBase"].get<uint64_t>() && c["RamBase"] != 0;
      }
    }
    for (const json &h : b["fvInfoPpis"]) {
      for (const json &c : b["ramCopies"]) {
        ppisMoved += h["FvInfo"] == c["RamBase"] && c["RamBase"] != 0;
      }
    }
    out << "  repointed " << moved << " of " << total << " core FVs, " << hobsMoved << " of "
        << b["fvHobs"].size() << " FV HOBs, " << ppisMoved << " of " << b["fvInfoPpis"].size()
        << " FV-info PPIs\n";
    std::string codes;
    for (const json &c : b["port80"]) {
      codes += (codes.empty() ? "" : " ") + hex(c.get<unsigned>(), 2);
    }
    out << "  POST      " << (codes.empty() ? "none" : codes) << "\n";
    const json &cpu = b.value("cpu", json::object());
    if (cpu.contains("instructions")) {
      out << fvimage::format(
          "  emulated  from %s: %llu instructions; stack %u bytes (lowest ESP %s, "
          "static worst case %s); module read flash directly %llu bytes, CopyMem %llu\n",
          cpu["placement"].get<std::string>().c_str(),
          static_cast<unsigned long long>(cpu["instructions"].get<uint64_t>()),
          cpu["stackDepth"].get<unsigned>(), hex(cpu["lowestEsp"].get<uint32_t>(), 8).c_str(),
          cpu["staticStackDepth"].is_null()
              ? "unknown"
              : std::to_string(cpu["staticStackDepth"].get<unsigned>()).c_str(),
          static_cast<unsigned long long>(cpu["flashBytesReadDirectly"].get<uint64_t>()),
          static_cast<unsigned long long>(b["flashBytesRead"].get<uint64_t>()));
    }
  }
  return out.str();
}

} // namespace fvsim
