// Helpers shared by the builder and the scanner; not part of the public API.
#pragma once

#include "fvimage/FvImage.h"

#include <cstdint>
#include <cstring>
#include <string>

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
