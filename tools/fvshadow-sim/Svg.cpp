#include "Svg.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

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

std::string sizeText(uint64_t size) {
  if (size >= 0x100000 && size % 0x100000 == 0) {
    return std::to_string(size >> 20) + " MiB";
  }
  if (size >= 0x400 && size % 0x400 == 0) {
    return std::to_string(size >> 10) + " KiB";
  }
  return hex(size) + " bytes";
}

// A label inside a box of width x height at (x, top), in lines broken at
// ", " that each fit the width (at 0.6 em a character, more than the font
// takes); as many lines as the box holds, the last cut with "..." when the
// text needs more. The font shrinks with a low box; a box too low for any
// text gets its label on one line beside it, right of the column.
void label(std::ostringstream &out, double x, double top, double width, double height,
           const std::string &text) {
  constexpr double kFont = 11, kMinFont = 7, kCharWidth = 0.6;
  double font = std::min(kFont, height - 2);
  double at = x + 4, room = width - 8;
  size_t maxLines = 1;
  const bool beside = font < kMinFont;
  if (beside) {
    font = 9;
    at = x + width + 4;
    room = 220;
  } else {
    maxLines = std::max<size_t>(1, static_cast<size_t>((height - 4) / (font + 2)));
  }
  const size_t perLine = static_cast<size_t>(room / (kCharWidth * font));
  std::vector<std::string> lines;
  std::string rest = text;
  while (!rest.empty()) {
    std::string line;
    if (rest.size() <= perLine) {
      line = rest;
      rest.clear();
    } else {
      size_t cut = rest.rfind(", ", perLine - 1);
      size_t skip = 2;
      if (cut == std::string::npos || cut == 0) {
        cut = rest.rfind(' ', perLine);
        skip = 1;
      }
      if (cut == std::string::npos || cut == 0) {
        cut = perLine;
        skip = 0;
      }
      line = rest.substr(0, cut + (skip == 2 ? 1 : 0));
      rest = rest.substr(std::min(rest.size(), cut + skip));
    }
    if (lines.size() + 1 == maxLines && !rest.empty()) {
      line = line.substr(0, std::min(line.size(), perLine - 3)) + "...";
      rest.clear();
    }
    lines.push_back(line);
  }
  out << "<text class=\"label\" data-width=\"" << room << "\" data-font=\"" << font
      << "\" font-size=\"" << font << "\">";
  for (size_t n = 0; n < lines.size(); n++) {
    out << "<tspan x=\"" << at << "\" y=\""
        << top + (beside ? height / 2 + 3 : font + 2 + static_cast<double>(n) * (font + 2)) << "\">"
        << escaped(lines[n]) << "</tspan>";
  }
  out << "</text>\n";
}

// One map: flash on the left, RAM on the right, both at scale, starting at
// y0 of the picture. savePage: the boot's save page, drawn in the RAM column.
void render(std::ostringstream &out, double y0, const std::string &title, uint64_t flashBase,
            uint64_t flashSize, const std::vector<Box> &boxes, uint64_t savePage) {
  const Scale flash{flashBase, flashBase + std::max<uint64_t>(flashSize, 1)};
  uint64_t ramLow = UINT64_MAX, ramHigh = 0;
  for (const Box &b : boxes) {
    if (b.ramBase != 0) {
      ramLow = std::min(ramLow, b.ramBase);
      ramHigh = std::max(ramHigh, b.ramBase + b.size);
    }
  }
  if (savePage != 0) {
    ramLow = std::min(ramLow, savePage);
    ramHigh = std::max(ramHigh, savePage + 0x1000);
  }
  auto y = [&](const Scale &scale, uint64_t at) { return y0 + scale.y(at); };
  out << "<g class=\"map\" data-title=\"" << escaped(title) << "\">\n"
      << "<text x=\"" << kFlashX << "\" y=\"" << y0 + 20 << "\" font-size=\"14\">" << escaped(title)
      << "</text>\n"
      << "<text class=\"heading\" x=\"" << kFlashX << "\" y=\"" << y0 + 40 << "\">flash "
      << address(flashBase) << " - " << address(flashBase + flashSize) << " ("
      << sizeText(flashSize) << "), 100 px = "
      << sizeText(static_cast<uint64_t>(static_cast<double>(flashSize) * 100 / kHeight))
      << "</text>\n";
  const Scale ram{ramHigh == 0 ? 0 : ramLow, ramHigh == 0 ? 1 : ramHigh};
  if (ramHigh != 0) {
    out << "<text class=\"heading\" x=\"" << kRamX << "\" y=\"" << y0 + 40 << "\">RAM "
        << address(ramLow) << " - " << address(ramHigh) << ", 100 px = "
        << sizeText(static_cast<uint64_t>(static_cast<double>(ramHigh - ramLow) * 100 / kHeight))
        << "</text>\n";
  }
  out << "<rect class=\"flash\" x=\"" << kFlashX << "\" y=\"" << y0 + kTop << "\" width=\""
      << kBoxWidth << "\" height=\"" << kHeight << "\" fill=\"#f4f4f4\" stroke=\"#666\"/>\n";
  for (const Box &b : boxes) {
    const double top = y(flash, b.address + b.size), height = flash.height(b.size);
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
          << "\" y=\"" << y(flash, b.address + b.used) << "\" width=\"" << kBoxWidth / 4
          << "\" height=\"" << flash.height(b.used) << "\" fill=\"#3d7bd9\"/>\n";
    }
    label(out, kFlashX + kBoxWidth / 4, top, kBoxWidth * 3 / 4, height,
          address(b.address) + ", " + sizeText(b.size) +
              (listed ? ", used " + hex(b.used) + ", " + b.label : ": " + b.label));
    if (b.ramBase != 0) {
      const double ramTop = y(ram, b.ramBase + b.size), ramHeight = ram.height(b.size);
      out << "<rect class=\"copy\" data-address=\"" << address(b.address) << "\" data-ram=\""
          << address(b.ramBase) << "\" data-size=\"" << hex(b.size) << "\" x=\"" << kRamX
          << "\" y=\"" << ramTop << "\" width=\"" << kBoxWidth << "\" height=\"" << ramHeight
          << "\" fill=\"#d8f0d2\" stroke=\"#333\"/>\n"
          << "<rect class=\"copy-used\" x=\"" << kRamX << "\" y=\"" << y(ram, b.ramBase + b.used)
          << "\" width=\"" << kBoxWidth / 4 << "\" height=\"" << ram.height(b.used)
          << "\" fill=\"#4caf50\"/>\n";
      label(out, kRamX + kBoxWidth / 4, ramTop, kBoxWidth * 3 / 4, ramHeight,
            address(b.ramBase) + ", " + sizeText(b.size));
      out << "<line class=\"link\" x1=\"" << kFlashX + kBoxWidth << "\" y1=\"" << top + height / 2
          << "\" x2=\"" << kRamX << "\" y2=\"" << ramTop + ramHeight / 2
          << "\" stroke=\"#555\" stroke-dasharray=\"4 3\"/>\n";
    }
  }
  if (savePage != 0) {
    // At scale a page may be thinner than a pixel: drawn at least 3 px high.
    const double top = y(ram, savePage + 0x1000);
    const double height = std::max(3.0, ram.height(0x1000));
    out << "<rect class=\"save-page\" data-address=\"" << address(savePage) << "\" x=\"" << kRamX
        << "\" y=\"" << top << "\" width=\"" << kBoxWidth << "\" height=\"" << height
        << "\" fill=\"#f2a33a\" stroke=\"#333\"/>\n";
    label(out, kRamX, top, kBoxWidth, height, "save page " + address(savePage) + ", 4 KiB");
  }
  out << "<text x=\"" << kFlashX << "\" y=\"" << y0 + kTop + kHeight + 25
      << "\">blue: used part; hatched: not shadowed, with the reason; orange: the save page; each "
         "column at its own scale</text>\n"
      << "</g>\n";
}

constexpr double kPanel = kTop + kHeight + 40;

std::string picture(const std::string &maps, size_t panels) {
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\""
      << kPanel * static_cast<double>(panels) << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
      << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
         "patternTransform=\"rotate(45)\"><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" "
         "stroke=\"#999\" stroke-width=\"2\"/></pattern></defs>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << maps << "</svg>\n";
  return out.str();
}

} // namespace

std::string planSvg(const Plan &plan) {
  std::vector<Box> boxes;
  for (const PlannedArea &a : plan.areas) {
    Box b;
    b.address = a.area.Address;
    b.size = a.area.Size;
    if (a.fvIndex >= 0) {
      const ROM_IMAGE_FV_ENTRY &fv = plan.record.Fv[a.fvIndex];
      b.used = fv.UsedSize;
      b.copyMode = fv.CopyMode;
      b.verdict = "listed";
      b.label = std::string(fv.CopyMode ? "file by file" : "whole") +
                (fv.FvBase == plan.bootFv ? ", the boot FV" : "");
    } else {
      b.verdict =
          a.verdict == FV_AREA_NOT_QUALIFYING ? qualifyReason(a.area) : verdictReason(a.verdict);
      b.label = b.verdict;
    }
    // Only what lies inside the image is drawn.
    if (b.address >= plan.base && b.address + b.size <= uint64_t{plan.base} + plan.size) {
      boxes.push_back(b);
    }
  }
  std::ostringstream maps;
  maps.setf(std::ios::fixed);
  maps.precision(1);
  render(maps, 0, "fvshadow-sim plan " + plan.image, plan.base, plan.size, boxes, 0);
  return picture(maps.str(), 1);
}

std::string reportSvg(const json &report, std::optional<unsigned> only) {
  const json &boots = report["boots"];
  const json &p = report["platform"];
  const uint64_t base = addressValue(p["base"]), size = p["size"].get<uint64_t>();
  std::ostringstream maps;
  maps.setf(std::ios::fixed);
  maps.precision(1);
  size_t panels = 0;
  for (const json &boot : boots) {
    const unsigned number = boot["boot"].get<unsigned>();
    if (only && number != *only) {
      continue;
    }
    std::vector<Box> boxes;
    for (const json &c : boot["ramCopies"]) {
      Box b;
      b.address = addressValue(c["FvBase"]);
      b.size = c["FvSize"].get<uint64_t>();
      b.used = c["UsedSize"].get<uint64_t>();
      b.copyMode = c["CopyMode"].get<int>();
      b.ramBase = c["Copied"] == 1 ? addressValue(c["RamBase"]) : 0;
      b.verdict =
          c["valid"].get<bool>() ? "valid" : "invalid: " + c.value("problem", std::string());
      b.label = std::string(b.copyMode ? "file by file" : "whole") + ", " + b.verdict;
      if (b.address >= base && b.address + b.size <= base + size) {
        boxes.push_back(b);
      }
    }
    const uint64_t page =
        boot["savePage"].is_object() ? addressValue(boot["savePage"]["address"]) : 0;
    render(maps, kPanel * static_cast<double>(panels),
           "fvshadow-sim run, boot " + std::to_string(number) + " (" +
               boot["course"].get<std::string>() + ": " + boot["why"].get<std::string>() + ")",
           base, size, boxes, page);
    panels++;
  }
  if (panels == 0) {
    throw std::runtime_error("--boot " + std::to_string(only.value_or(0)) + ": the run has " +
                             std::to_string(boots.size()) + " boots");
  }
  return picture(maps.str(), panels);
}

} // namespace fvsim
