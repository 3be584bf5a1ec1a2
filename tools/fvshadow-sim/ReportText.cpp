// The report of a scenario for a person: per boot the course and why, the
// flash -> RAM map, bytes read against the lower bound, pages and stray
// writes, what was re-pointed and the POST codes, and what made a boot
// unsound or missed its expectation; emulated, the module's instructions,
// stack depth and direct flash reads.
#include "SavedCheck.h"
#include "Scenario.h"

#include "fvimage/FvImage.h"

#include <cstdio>
#include <sstream>

namespace fvsim {

using nlohmann::json;

namespace {

// Strings are written without quotes and other values as their JSON text, so ["A", 3] gives "A,
// 3". An empty list gives "none", which keeps the line readable.
std::string joined(const json &list) {
  std::string text;
  for (const json &item : list) {
    if (!text.empty()) {
      text += ", ";
    }
    text += (item.is_string() ? item.get<std::string>() : item.dump());
  }
  return text.empty() ? std::string("none") : text;
}

} // namespace

std::string reportHeaderText(const json &p) {
  std::ostringstream out;
  out << "platform  " << p["image"].get<std::string>() << ", " << hex(p["size"].get<uint64_t>())
      << " bytes at " << p["base"].get<std::string>() << ", boot FV "
      << p["bootFv"].get<std::string>() << ", layout " << p["layout"].get<std::string>() << "\n";
  for (const json &problem : p.value("problems", json::array())) {
    out << "problem   " << problem.get<std::string>() << "\n";
  }
  if (p.contains("lists")) {
    const json &l = p["lists"];
    out << "lists     file by file " << joined(l["fileByFileFvs"]) << "; refresh "
        << joined(l["refreshFiles"]) << "\n          reuse hooks " << joined(l["reuseHooks"])
        << "; option hooks " << joined(l["optionHooks"]) << "\n";
  }
  return out.str();
}

std::string bootText(const json &b) {
  std::ostringstream out;
  {
    const bool s3 = b["mode"] == "S3";
    out << "\nboot " << b["boot"].get<unsigned>() << "  " << b["mode"].get<std::string>() << "  "
        << b["course"].get<std::string>() << ": " << b["why"].get<std::string>() << "\n";
    if (!b["injected"].empty()) {
      out << "  injected  ";
      std::string faults;
      for (const json &f : b["injected"]) {
        if (!faults.empty()) {
          faults += ", ";
        }
        faults += f["service"].get<std::string>() + " call " +
                  (f.contains("call") ? f["call"].dump() : std::string("1")) + " fails with " +
                  (f.contains("status") ? f["status"].get<std::string>()
                                        : std::string("EFI_OUT_OF_RESOURCES"));
      }
      out << faults << "\n";
    }
    for (const json &w : b.value("warnings", json::array())) {
      out << "  warning   " << w.get<std::string>() << "\n";
    }
    if (b["tamperedBefore"].is_array()) {
      out << "  tampered  saved page before this boot: ";
      std::string bytes;
      for (const json &t : b["tamperedBefore"]) {
        if (!bytes.empty()) {
          bytes += ", ";
        }
        bytes += std::string("+") +
                 (t["offset"].is_string() ? t["offset"].get<std::string>() : t["offset"].dump()) +
                 " = " +
                 (t["value"].is_string() ? t["value"].get<std::string>() : t["value"].dump());
      }
      out << bytes << "\n";
    }
    // Compact: callback names without "Notify", statuses without "EFI_".
    std::string statuses;
    for (const char *name :
         {"entry", "MemoryDiscoveredNotify", "EndOfPeiCopyNotify", "EndOfPeiFv2Notify"}) {
      std::string shown = name, status = b["statuses"].value(name, std::string("not run"));
      // On S3 resume both end-of-PEI callbacks find no record HOB: by design.
      const bool expected = s3 && status == "EFI_UNSUPPORTED" && shown.starts_with("EndOfPei");
      if (shown.ends_with("Notify")) {
        shown.resize(shown.size() - 6);
      }
      if (status.starts_with("EFI_")) {
        status = status.substr(4);
      }
      if (!statuses.empty()) {
        statuses += ", ";
      }
      statuses += shown + " " + status + (expected ? " (expected on S3)" : "");
    }
    out << "  status    " << statuses << "\n";
    if (b["hookAnswers"].is_object()) {
      out << "  hooks     options "
          << (b["hookAnswers"]["IsFreshCopyNeededByOptions"].get<bool>() ? "fresh" : "reuse")
          << ", setup "
          << (b["hookAnswers"]["IsFreshCopyNeededBySetup"].get<bool>() ? "fresh" : "reuse") << "\n";
    }
    if (b.contains("savedPageCheck") && b["savedPageCheck"].is_object()) {
      const json &c = b["savedPageCheck"];
      out << "  saved     "
          << (c["usable"].get<bool>() ? std::string("usable") : "refused, " + savedPageRefusal(c))
          << "; the checks read " << c["flashBytesReadInPlace"].get<uint64_t>()
          << " bytes of flash in place (the host's reading of the saved page)\n";
    }
    if (b.contains("coreView") && b["coreView"]["verdict"].is_string() &&
        b["coreView"]["verdict"] != "usable") {
      const json &v = b["coreView"];
      out << "  PEI core  left alone, check failed: " << v["verdict"].get<std::string>()
          << " (the module reads the " << v["moduleLayout"].get<std::string>() << " layout)\n";
    }
    if (!b["ramCopies"].empty()) {
      out << "  FV map    flash        size       used       ram          copy          valid\n";
      for (const json &c : b["ramCopies"]) {
        out << fvimage::format(
            "            %s   %-9s  %-9s  %s   %-12s  %s\n", c["FvBase"].get<std::string>().c_str(),
            hex(c["FvSize"].get<uint32_t>()).c_str(), hex(c["UsedSize"].get<uint32_t>()).c_str(),
            c["RamBase"].get<std::string>().c_str(),
            c["CopyMode"].get<unsigned>() ? "file by file" : "whole",
            c["valid"].get<bool>() ? "yes" : ("no: " + c.value("problem", std::string())).c_str());
      }
    }
    if (b.contains("digests") && b["digests"].is_object()) {
      const json &d = b["digests"];
      std::string variable = d["variable"].get<std::string>();
      out << "  digests   " << d["fvs"].size() << " FVs against " << d["against"].get<std::string>()
          << (variable == "missing"          ? ", \"HobRomImageDigest\" missing though locked"
              : variable == "unusable"       ? ", \"HobRomImageDigest\" unusable"
              : d["pageDigest"] == "differs" ? ", the saved page differs from \"HobRomImageDigest\""
                                             : "")
          << ": " << (d["match"].get<bool>() ? "all match" : "refused") << "\n";
      for (const json &f : d["fvs"]) {
        out << fvimage::format(
            "            %s at %s  page %s\n", f["FvBase"].get<std::string>().c_str(),
            f["RamBase"].get<std::string>().c_str(), f["page"].get<std::string>().c_str());
      }
    }
    out << fvimage::format(
        "  flash     %llu bytes read, lower bound %llu\n",
        static_cast<unsigned long long>(b["flashBytesCopied"].get<uint64_t>()),
        static_cast<unsigned long long>(b["flashBytesLowerBound"].get<uint64_t>()));
    out << "  pages     " << b["pagesAllocated"].get<unsigned>() << " allocated; outside them "
        << b["unownedWrites"].get<uint64_t>() << " bytes changed, " << b["strayWrites"].size()
        << (b["strayWrites"].size() == 1 ? " stray copy\n" : " stray copies\n");
    unsigned moved = 0, total = 0;
    auto isCopy = [&](const json &value) {
      for (const json &c : b["ramCopies"]) {
        if (addressValue(c["RamBase"]) != 0 && addressValue(value) == addressValue(c["RamBase"])) {
          return true;
        }
      }
      return false;
    };
    for (const json &e : b["coreFvTable"]) {
      total++;
      moved += isCopy(e["FvHeader"]);
    }
    unsigned hobsMoved = 0, ppisMoved = 0;
    for (const json &h : b["fvHobs"]) {
      hobsMoved += isCopy(h["BaseAddress"]);
    }
    for (const json &h : b["fvInfoPpis"]) {
      ppisMoved += isCopy(h["FvInfo"]);
    }
    out << "  repointed " << moved << " of " << total << " core FVs, " << hobsMoved << " of "
        << b["fvHobs"].size() << " FV HOBs, " << ppisMoved << " of " << b["fvInfoPpis"].size()
        << " FV-info PPIs\n";
    std::string codes;
    for (const json &c : b["port80"]) {
      if (!codes.empty()) {
        codes += " ";
      }
      codes += hex(c.get<unsigned>(), 2);
    }
    out << "  POST      " << (codes.empty() ? "none" : codes) << "\n";
    const json &cpu = b.value("cpu", json::object());
    if (cpu.contains("instructions")) {
      out << fvimage::format(
          "  emulated  from %s: %llu instructions; stack %u bytes (lowest ESP %s, "
          "static worst case %s); module read flash directly %llu bytes, CopyMem %llu\n",
          cpu["placement"].get<std::string>().c_str(),
          static_cast<unsigned long long>(cpu["instructions"].get<uint64_t>()),
          cpu["stackDepth"].get<unsigned>(), cpu["lowestEsp"].get<std::string>().c_str(),
          cpu["staticStackDepth"].is_null()
              ? "unknown"
              : std::to_string(cpu["staticStackDepth"].get<unsigned>()).c_str(),
          static_cast<unsigned long long>(cpu["flashBytesReadDirectly"].get<uint64_t>()),
          static_cast<unsigned long long>(b["flashBytesCopied"].get<uint64_t>()));
    }
    for (const json &warning : b.value("warnings", json::array())) {
      out << "  WARNING   " << warning.get<std::string>() << "\n";
    }
    for (const json &problem : b["problems"]) {
      out << "  UNSOUND   " << problem.get<std::string>() << "\n";
    }
    for (const json &u : b["unmet"]) {
      out << "  UNMET     boot " << b["boot"].get<unsigned>() << " expect."
          << u["key"].get<std::string>() << ": expected " << u["expected"].dump() << ", got "
          << u["got"].dump() << "\n";
    }
  }
  return out.str();
}

std::string reportFooterText(bool sound) {
  return std::string("\n") + (sound ? "sound: every boot" : "NOT SOUND") + "\n";
}

std::string reportText(const json &report) {
  std::string text = reportHeaderText(report["platform"]);
  for (const json &b : report["boots"]) {
    text += bootText(b);
  }
  return text + reportFooterText(report["sound"].get<bool>());
}

} // namespace fvsim
