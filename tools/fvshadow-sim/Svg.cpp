/*
 * Draws a flash column and a RAM column as SVG text from either a plan or the JSON report of a
 * run. planSvg and reportSvg each reduce their input to a list of Box values, and render turns
 * that list into the picture. Each column has its own linear Scale, so heights can be compared
 * within a column but not across. Boxes must lie inside the flash range before they reach render,
 * and both callers filter for that.
 */
#include "Svg.h"

#include <algorithm>
#include <sstream>

namespace fvsim {

using nlohmann::json;

namespace {

// In SVG units: the flash column spans x 40 to 280 and the RAM column 520 to 760, which leaves 240
// between them for the link lines.
constexpr double kTop = 60, kHeight = 640, kFlashX = 40, kRamX = 520, kBoxWidth = 240;

// The common form of a plan area and a reported copy. render decides by copyMode and ramBase what
// to draw, so both keep their defaults when they do not apply.
struct Box {
  uint64_t address = 0, size = 0, used = 0;
  std::string label, verdict;
  int copyMode = -1;    // -1: not listed
  uint64_t ramBase = 0; // 0: no RAM copy
};

// Works one character at a time, so the '&' of an entity just written is not escaped again. Quotes
// are included because the result also goes into double-quoted attributes.
std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// A range of addresses drawn top (high) to bottom (low) over kHeight.
struct Scale {
  uint64_t low, high;
  // SVG y grows downwards, so high maps to 60, low to 700 and the middle to 380. Needs high > low,
  // or it divides by zero, and at >= low, because the subtraction is unsigned and would wrap.
  double y(uint64_t at) const {
    return kTop + kHeight * (1.0 - static_cast<double>(at - low) / static_cast<double>(high - low));
  }
  double height(uint64_t size) const {
    return kHeight * static_cast<double>(size) / static_cast<double>(high - low);
  }
};

std::string render(const std::string &title, uint64_t flashBase, uint64_t flashSize,
                   const std::vector<Box> &boxes) {
  std::ostringstream out;
  // Keeps coordinates in plain decimal with one digit; the default format could switch to an
  // exponent.
  out.setf(std::ios::fixed);
  out.precision(1);
  // A flash size of 0 is drawn as 1, which keeps the scale's divisor from being zero.
  const Scale flash{flashBase, flashBase + std::max<uint64_t>(flashSize, 1)};
  // The RAM range runs from the lowest copy to the end of the highest, gaps included. ramHigh
  // stays 0 when no box has a copy, and that is the test for it below.
  uint64_t ramLow = UINT64_MAX, ramHigh = 0;
  for (const Box &b : boxes) {
    if (b.ramBase != 0) {
      ramLow = std::min(ramLow, b.ramBase);
      ramHigh = std::max(ramHigh, b.ramBase + b.size);
    }
  }
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"" << kTop + kHeight + 40
      << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" "
         "stroke=\"#999\" stroke-width=\"2\"/></pattern></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kFlashX << "\" y=\"20\" font-size=\"14\">" << escaped(title) << "</text>\n"
      << "<text class=\"heading\" x=\"" << kFlashX << "\" y=\"45\">flash " << address(flashBase)
      << " - " << address(flashBase + flashSize) << "</text>\n";
  if (ramHigh != 0) {
    out << "<text class=\"heading\" x=\"" << kRamX << "\" y=\"45\">RAM " << address(ramLow) << " - "
        << address(ramHigh) << "</text>\n";
  }
  out << "<rect class=\"flash\" x=\"" << kFlashX << "\" y=\"" << kTop << "\" width=\"" << kBoxWidth
      << "\" height=\"" << kHeight << "\" fill=\"#f4f4f4\" stroke=\"#666\"/>\n";
  // Without copies the range becomes 0 to 1, a valid scale that no box then uses.
  const Scale ram{ramHigh == 0 ? 0 : ramLow, ramHigh == 0 ? 1 : ramHigh};
  for (const Box &b : boxes) {
    // The top edge is the end address, not the base. In a 1 MiB flash, a 64 KiB box at the base is
    // 640 / 16 = 40 high and starts at y 660.
    const double top = flash.y(b.address + b.size), height = flash.height(b.size);
    const bool listed = b.copyMode >= 0;
    out << "<rect class=\"" << (listed ? "fv" : "skipped") << "\" data-address=\""
        << address(b.address) << "\" data-size=\"" << hex(b.size) << "\" data-verdict=\""
        << escaped(b.verdict) << "\"";
    if (listed) {
      out << " data-used=\"" << hex(b.used) << "\" data-copy=\""
          << (b.copyMode ? "file by file" : "whole") << "\"";
    }
    out << " x=\"" << kFlashX << "\" y=\"" << top << "\" width=\"" << kBoxWidth << "\" height=\""
        << height << "\" fill=\"" << (listed ? "#cfe2ff" : "url(#hatch)")
        << "\" stroke=\"#333\"/>\n";
    if (listed) {
      // The used part, from the FV's base up.
      out << "<rect class=\"used\" data-address=\"" << address(b.address) << "\" x=\"" << kFlashX
          << "\" y=\"" << flash.y(b.address + b.used) << "\" width=\"" << kBoxWidth / 4
          << "\" height=\"" << flash.height(b.used) << "\" fill=\"#3d7bd9\"/>\n";
    }
    // The label starts right of the used strip, at x 40 + 60 + 6 = 106. Its height is capped at 30
    // so that text in a tall box stays near the top: the baseline is 19 below the edge there, and
    // 9 below in a box 10 high.
    out << "<text x=\"" << kFlashX + kBoxWidth / 4 + 6 << "\" y=\""
        << top + std::min(height, 30.0) / 2 + 4 << "\">" << escaped(b.label) << "</text>\n";
    // ramBase is nonzero here, so the first loop has counted this copy and the RAM scale covers
    // it. The dashed line joins the middles of the two boxes.
    if (b.ramBase != 0) {
      const double ramTop = ram.y(b.ramBase + b.size), ramHeight = ram.height(b.size);
      out << "<rect class=\"copy\" data-address=\"" << address(b.address) << "\" data-ram=\""
          << address(b.ramBase) << "\" data-size=\"" << hex(b.size) << "\" x=\"" << kRamX
          << "\" y=\"" << ramTop << "\" width=\"" << kBoxWidth << "\" height=\"" << ramHeight
          << "\" fill=\"#d8f0d2\" stroke=\"#333\"/>\n"
          << "<rect class=\"copy-used\" x=\"" << kRamX << "\" y=\"" << ram.y(b.ramBase + b.used)
          << "\" width=\"" << kBoxWidth / 4 << "\" height=\"" << ram.height(b.used)
          << "\" fill=\"#4caf50\"/>\n"
          << "<text x=\"" << kRamX + kBoxWidth / 4 + 6 << "\" y=\""
          << ramTop + std::min(ramHeight, 30.0) / 2 + 4 << "\">" << address(b.ramBase)
          << "</text>\n"
          << "<line class=\"link\" x1=\"" << kFlashX + kBoxWidth << "\" y1=\"" << top + height / 2
          << "\" x2=\"" << kRamX << "\" y2=\"" << ramTop + ramHeight / 2
          << "\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>\n";
    }
  }
  out << "<text x=\"" << kFlashX << "\" y=\"" << kTop + kHeight + 25
      << "\">blue: used part; hatched: not shadowed; each box at scale within its column</text>\n"
      << "</svg>\n";
  return out.str();
}

} // namespace

// Leaves ramBase at 0 in every box, so a plan shows the flash column alone.
std::string planSvg(const Plan &plan) {
  std::vector<Box> boxes;
  for (const PlannedArea &a : plan.areas) {
    Box b;
    b.address = a.area.Address;
    b.size = a.area.Size;
    // A negative fvIndex marks an area with no entry in the record. Such a box keeps copyMode -1,
    // which makes render hatch it.
    if (a.fvIndex >= 0) {
      const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[a.fvIndex];
      b.used = fv.UsedSize;
      b.copyMode = fv.CopyMode;
      b.verdict = "listed";
      b.label = address(fv.FvBase) + (fv.CopyMode ? " file by file" : " whole") +
                (fv.FvBase == plan.bootFv ? " (boot FV)" : "");
    } else {
      // An area that does not qualify gets its reason worked out from the area itself; other
      // verdicts have one text each.
      b.verdict =
          a.verdict == FV_AREA_NOT_QUALIFYING ? qualifyReason(a.area) : verdictReason(a.verdict);
      b.label = address(a.area.Address) + ": " + b.verdict;
    }
    // Only what lies inside the image is drawn.
    if (b.address >= plan.base && b.address + b.size <= uint64_t{plan.base} + plan.size) {
      // The filter also protects Scale::y from an address below the base. The image end is summed
      // in 64 bits, so an image that ends exactly at 4 GiB does not wrap to 0.
      boxes.push_back(b);
    }
  }
  return render("fvshadow-sim plan " + plan.image, plan.base, plan.size, boxes);
}

std::string reportSvg(const json &report) {
  const json &boots = report["boots"];
  // Stays 0 when no boot has copies, which selects the first boot.
  size_t chosen = 0;
  for (size_t i = 0; i < boots.size(); i++) {
    if (!boots[i]["ramCopies"].empty()) {
      chosen = i;
      break;
    }
  }
  const json &p = report["platform"];
  const uint64_t base = addressValue(p["base"]), size = p["size"].get<uint64_t>();
  std::vector<Box> boxes;
  // at throws when the report holds no boots, where plain indexing of a const array would be
  // undefined.
  const json &boot = boots.at(chosen);
  for (const json &c : boot["ramCopies"]) {
    Box b;
    b.address = addressValue(c["FvBase"]);
    b.size = c["FvSize"].get<uint64_t>();
    b.used = c["UsedSize"].get<uint64_t>();
    b.copyMode = c["CopyMode"].get<int>();
    // RamBase is read only for an entry that was copied; 0 tells render to draw no RAM box and no
    // link.
    b.ramBase = c["Copied"] == 1 ? addressValue(c["RamBase"]) : 0;
    // problem may be absent from an invalid entry; the text after the colon is then empty.
    b.verdict = c["valid"].get<bool>() ? "valid" : "invalid: " + c.value("problem", std::string());
    b.label = address(b.address) + (b.copyMode ? " file by file" : " whole") + ", " + b.verdict;
    if (b.address >= base && b.address + b.size <= base + size) {
      boxes.push_back(b);
    }
  }
  return render("fvshadow-sim run, boot " + std::to_string(boot["boot"].get<unsigned>()) + " (" +
                    boot["course"].get<std::string>() + ")",
                base, size, boxes);
}

} // namespace fvsim
