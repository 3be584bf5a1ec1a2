// The saved-page tamper an OS would write to make a changed whole copy look
// intact to the book: the digest of the copy with one byte flipped.
#pragma once
#include "fvimage/FvImage.h"
#include "module/digest/FvDigest.h"
#include "module/record/RomImageBook.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <vector>

namespace testsupport {

// Tamper entries that set book entry Index's digest to that of the whole copy
// of Volume with bit 0 of byte Offset (from the FV's start) flipped.
inline nlohmann::json ForgedBookDigest(const fvimage::Image &Image,
                                       const fvimage::VolumeInfo &Volume, unsigned Index,
                                       uint32_t Offset) {
  std::vector<uint8_t> Changed(Image.bytes.begin() + Volume.offset,
                               Image.bytes.begin() + Volume.offset + Volume.usedSize);
  Changed.resize(Volume.length, 0xFF);
  Changed.at(Offset) ^= 0x01;
  SHA256_DIGEST Digest;
  if (!DigestFvBytes(Changed.data(), Volume.length, Volume.usedSize, &Digest)) {
    throw std::runtime_error("the changed copy has no digest");
  }
  nlohmann::json Forged = nlohmann::json::array();
  const uint32_t At = ROM_IMAGE_BOOK_OFFSET + PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv) +
                      Index * sizeof(ROM_IMAGE_BOOK_FV_ENTRY) +
                      PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Digest);
  for (uint32_t K = 0; K < sizeof Digest; K++) {
    Forged.push_back({{"offset", At + K}, {"value", Digest.Bytes[K]}});
  }
  return Forged;
}

} // namespace testsupport
