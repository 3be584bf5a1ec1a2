// Shared fixtures of the image-builder tests: building from inline JSON,
// typed views of built headers, scratch directories.
#pragma once

#include "fvimage/FvImage.h"
#include "support/UefiExtract.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace fvtest {

inline std::filesystem::path SourceDir() { return FVSHADOW_SOURCE_DIR; }
inline std::filesystem::path BinaryDir() { return FVSHADOW_BINARY_DIR; }
inline std::filesystem::path SampleDescription() {
  return BinaryDir() / "tools/fvimage/sample.json";
}
inline std::filesystem::path DataDir() { return SourceDir() / "tests/tools/data"; }

using testsupport::TempDir;

inline fvimage::Image Build(const std::string &jsonText, const std::filesystem::path &dir = {}) {
  return fvimage::build(nlohmann::json::parse(jsonText), dir);
}

template <typename T> T At(const fvimage::Image &image, uint32_t offset) {
  T value;
  std::memcpy(&value, image.bytes.data() + offset, sizeof value);
  return value;
}

inline EFI_FIRMWARE_VOLUME_HEADER FvHeader(const fvimage::Image &image,
                                           const fvimage::VolumeInfo &v) {
  return At<EFI_FIRMWARE_VOLUME_HEADER>(image, v.offset);
}

inline EFI_FFS_FILE_HEADER FileHeader(const fvimage::Image &image, const fvimage::FileInfo &f) {
  return At<EFI_FFS_FILE_HEADER>(image, f.offset);
}

inline uint32_t Load32(const std::vector<uint8_t> &bytes, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= bytes.size()) {
    std::memcpy(&v, bytes.data() + at, 4);
  }
  return v;
}

// Files of a volume that are not pads, in order.
inline std::vector<fvimage::FileInfo> RealFiles(const fvimage::VolumeInfo &v) {
  std::vector<fvimage::FileInfo> out;
  for (const auto &f : v.files) {
    if (!f.pad) {
      out.push_back(f);
    }
  }
  return out;
}

} // namespace fvtest

namespace fvtest {

// The every-kind description with its prebuilt FFS file, copied into `dir`.
// The prebuilt file is a checksummed PEIM with 512-byte data alignment.
inline std::filesystem::path WriteKindsFixture(const TempDir &dir) {
  const fvimage::Image source = Build(R"({ "size": "0x2000", "volumes": [ { "offset": 0,
      "length": "0x2000", "alignment": 9, "files": [ { "type": "PEIM",
      "name": "5A1E6C01-0000-4000-8000-0000000000F0", "bodySize": 333, "checksum": true,
      "dataAlignment": 512 } ] } ] })");
  const fvimage::FileInfo &f = source.volumes.at(0).files.back();
  fvimage::writeBinary(dir / "prebuilt.ffs",
                       std::vector<uint8_t>(source.bytes.begin() + f.offset,
                                            source.bytes.begin() + f.offset + f.size));
  std::filesystem::copy_file(DataDir() / "kinds.json", dir / "kinds.json",
                             std::filesystem::copy_options::overwrite_existing);
  return dir / "kinds.json";
}

} // namespace fvtest
