// Bounds-checked access to little-endian structures inside a byte buffer.
// Offsets and lengths are widened to 64 bits before any sum, so no check can
// wrap.
#pragma once

#include "te/TeImage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace te::detail {

// [offset, offset + length) lies inside a buffer of `size` bytes.
inline bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

template <typename T> T readAt(std::span<const uint8_t> bytes, uint64_t offset, const char *what) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!fits(offset, sizeof(T), bytes.size())) {
    throw Error(Fault::Malformed, std::string(what) + " lies outside the image");
  }
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

template <typename T> void writeAt(std::span<uint8_t> bytes, uint64_t offset, const T &value) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!fits(offset, sizeof(T), bytes.size())) {
    throw Error(Fault::Malformed, "write outside the image");
  }
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

inline std::string sectionName(const EFI_IMAGE_SECTION_HEADER &section) {
  size_t length = 0;
  while (length < EFI_IMAGE_SIZEOF_SHORT_NAME && section.Name[length] != 0) {
    length++;
  }
  return std::string(reinterpret_cast<const char *>(section.Name), length);
}

inline std::string hex(uint64_t value) {
  char text[24];
  // At most 18 characters: the buffer always holds the whole text.
  (void)std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Walks a base relocation table of `size` bytes at offset `at` of `bytes`,
// refusing any block that does not fit the table, and calls
// visit(blockVirtualAddress, entry) for each 16-bit entry in table order.
template <typename Visit>
void forEachRelocation(std::span<const uint8_t> bytes, uint32_t at, uint32_t size, Visit visit) {
  uint32_t offset = 0;
  while (offset < size) {
    if (!fits(offset, sizeof(EFI_IMAGE_BASE_RELOCATION), size)) {
      throw Error(Fault::Malformed,
                  "relocation block header at " + hex(offset) + " does not fit the table");
    }
    auto block =
        readAt<EFI_IMAGE_BASE_RELOCATION>(bytes, uint64_t{at} + offset, "relocation block");
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock % 2 != 0 ||
        !fits(offset, block.SizeOfBlock, size)) {
      throw Error(Fault::Malformed, "relocation block at " + hex(offset) + " of size " +
                                        hex(block.SizeOfBlock) + " does not fit the table");
    }
    for (uint32_t entry = sizeof(block); entry < block.SizeOfBlock; entry += 2) {
      visit(block.VirtualAddress,
            readAt<UINT16>(bytes, uint64_t{at} + offset + entry, "relocation"));
    }
    offset += block.SizeOfBlock;
  }
}

} // namespace te::detail
