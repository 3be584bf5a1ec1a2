/*
 * Collects the PE32 section sizes of PEI modules from a report table, grouped by the volume that
 * holds them, and computes the median of such a list. readPeimVolumes depends on row order: a
 * volume comes before its files and a file before its sections, so the reader carries the last
 * file and the last volume at each depth from row to row.
 */
#include "OvmfReport.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace figures {
namespace {

std::string trim(const std::string &text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) {
    return "";
  }
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

} // namespace

std::vector<PeimVolume> readPeimVolumes(const std::filesystem::path &report) {
  std::ifstream in(report);
  if (!in) {
    throw std::runtime_error("cannot open " + report.string());
  }
  // Rows: Type | Subtype | Base | Size | CRC32 | Name; the name's leading dashes
  // give the nesting depth.
  std::vector<PeimVolume> volumes;
  std::map<size_t, size_t> volumeAtDepth; // depth -> index into volumes
  size_t peimDepth = 0;
  bool inPeim = false;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> columns;
    std::stringstream row(line);
    for (std::string column; std::getline(row, column, '|');) {
      columns.push_back(trim(column));
    }
    if (columns.size() < 6) {
      continue;
    }
    const std::string &type = columns[0];
    const std::string &subtype = columns[1];
    const std::string &name = columns[5];
    size_t depth = name.find_first_not_of('-');
    if (depth == std::string::npos) {
      continue;
    }
    if (type == "Volume") {
      // A later volume at the same depth takes over the slot, so the files that follow count
      // towards it.
      volumeAtDepth[depth] = volumes.size();
      volumes.push_back({trim(name.substr(depth)), {}});
      inPeim = false;
    } else if (type == "File") {
      inPeim = subtype == "PEI module";
      peimDepth = depth;
    } else if (type == "Section" && inPeim && depth == peimDepth + 1 && subtype == "PE32 image") {
      auto volume = volumeAtDepth.find(peimDepth - 1);
      // At depth 0 the subtraction above wraps to the largest size_t, which the first test rules
      // out. A volume at depth 2 owns files at depth 3, whose PE32 sections sit at depth 4.
      if (peimDepth > 0 && volume != volumeAtDepth.end()) {
        volumes[volume->second].pe32Sizes.push_back(
            static_cast<uint32_t>(std::stoul(columns[3], nullptr, 16)));
      }
    }
  }
  // Must wait until the end, because volumeAtDepth holds positions in this vector.
  std::erase_if(volumes, [](const PeimVolume &volume) { return volume.pe32Sizes.empty(); });
  return volumes;
}

uint32_t median(std::vector<uint32_t> values) {
  if (values.empty()) {
    throw std::runtime_error("median of nothing");
  }
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) {
    return values[middle];
  }
  // The 64-bit sum keeps two large sizes from overflowing; 8 and 11 give 19 / 2 = 9.
  return static_cast<uint32_t>((uint64_t{values[middle - 1]} + values[middle]) / 2);
}

} // namespace figures
