// Sizes of the functions of a linked image, read from the map lld-link writes
// with /map: the section table and the symbols by address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace te {

struct MapFunction {
  std::string name;    // as in the map (decorated)
  uint32_t offset = 0; // in the image's first section
  uint32_t size = 0;   // up to the next symbol or the end of the code
};

// Any symbol of the first section, code or data, at its RVA (the map's
// "Rva+Base" column of an image linked at base 0).
struct MapSymbol {
  std::string name; // as in the map (decorated)
  uint32_t rva = 0;
};

struct ImageMap {
  uint32_t codeSize = 0;              // length of the .text contribution
  uint32_t dataSize = 0;              // what follows it in the same section (merged .rdata)
  std::vector<MapFunction> functions; // by offset
  std::vector<MapSymbol> symbols;     // by RVA
};

// Throws std::runtime_error when the map cannot be read or has no .text.
[[nodiscard]] ImageMap parseImageMap(const std::string &text);
[[nodiscard]] ImageMap readImageMap(const std::filesystem::path &map);

// "?Name@@YA..." (Microsoft decoration) and "_Name" (C, x86) to "Name".
[[nodiscard]] std::string undecoratedName(const std::string &name);

} // namespace te
