#include "te/MapFile.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace te {

namespace {

// "0001:00000094" -> section 1, offset 0x94; false for anything else.
bool parseAddress(const std::string &word, uint32_t &section, uint32_t &offset) {
  if (word.size() != 13 || word[4] != ':') {
    return false;
  }
  try {
    size_t used = 0;
    section = static_cast<uint32_t>(std::stoul(word.substr(0, 4), &used, 16));
    if (used != 4) {
      return false;
    }
    offset = static_cast<uint32_t>(std::stoul(word.substr(5), &used, 16));
    return used == 8;
  } catch (const std::logic_error &) {
    return false;
  }
}

} // namespace

ImageMap parseImageMap(const std::string &text) {
  ImageMap map;
  bool haveCode = false;
  uint32_t sectionEnd = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, second, third;
    uint32_t section = 0, offset = 0;
    if (!(words >> address >> second) || !parseAddress(address, section, offset) || section != 1) {
      continue;
    }
    if (second.size() == 9 && second.back() == 'H' && (words >> third)) {
      // Section table: "0001:00000000 00001c52H .text   CODE".
      uint32_t length = static_cast<uint32_t>(std::stoul(second.substr(0, 8), nullptr, 16));
      if (third == ".text") {
        map.codeSize = offset + length;
        haveCode = true;
      }
      sectionEnd = std::max(sectionEnd, offset + length);
      continue;
    }
    // Symbol: "0001:00000094       ?Name@@YA...  0000000000000294     x.lto.obj".
    map.functions.push_back({second, offset, 0});
    if ((words >> third) && third.size() == 16 &&
        third.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      map.symbols.push_back({second, static_cast<uint32_t>(std::stoull(third, nullptr, 16))});
    }
  }
  if (!haveCode) {
    throw std::runtime_error("the map has no .text in section 1");
  }
  map.dataSize = sectionEnd - map.codeSize;
  auto &fs = map.functions;
  fs.erase(std::remove_if(fs.begin(), fs.end(),
                          [&](const MapFunction &f) { return f.offset >= map.codeSize; }),
           fs.end());
  std::sort(fs.begin(), fs.end(),
            [](const MapFunction &a, const MapFunction &b) { return a.offset < b.offset; });
  fs.erase(std::unique(fs.begin(), fs.end(),
                       [](const MapFunction &a, const MapFunction &b) {
                         return a.offset == b.offset && a.name == b.name;
                       }),
           fs.end());
  for (size_t i = 0; i < fs.size(); i++) {
    fs[i].size = (i + 1 < fs.size() ? fs[i + 1].offset : map.codeSize) - fs[i].offset;
  }
  std::stable_sort(map.symbols.begin(), map.symbols.end(),
                   [](const MapSymbol &a, const MapSymbol &b) { return a.rva < b.rva; });
  return map;
}

ImageMap readImageMap(const std::filesystem::path &map) {
  std::ifstream in(map);
  if (!in) {
    throw std::runtime_error("cannot open " + map.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseImageMap(text.str());
}

std::string undecoratedName(const std::string &name) {
  if (name.size() > 2 && name[0] == '?' && name[1] != '?') {
    return name.substr(1, name.find('@', 1) - 1);
  }
  if (name.size() > 1 && name[0] == '_') {
    return name.substr(1);
  }
  return name;
}

} // namespace te
