// Helpers shared by the builder and the scanner; not part of the public API.
#pragma once

#include "fvimage/FvImage.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace fvimage {

bool lookupFileType(const std::string &name, uint8_t &type);
// True for file types whose content is a sequence of sections.
bool typeCarriesSections(uint8_t type);
// "" for an all-zero or all-0xFF name, else its text.
std::string fileId(const EFI_GUID &name);
// File state in positive logic: the stored byte, complemented under erase
// polarity 1.
inline uint8_t stateBits(uint8_t stored, bool erasePolarity) {
  return erasePolarity ? static_cast<uint8_t>(~stored) : stored;
}

// A volume that a ROM layout area may name by id.
struct NamedVolume {
  std::string id;
  uint32_t address;
  uint32_t length;
};
// The data of a ROM_LAYOUT file (20 lead-in bytes, then the "ROML" block) from
// a description's romLayout, whose areas name `volumes` by id. Throws
// std::runtime_error naming the key.
std::vector<uint8_t> romLayoutFileData(const nlohmann::json &romLayout,
                                       const std::vector<NamedVolume> &volumes);

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint16_t load16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

} // namespace fvimage
