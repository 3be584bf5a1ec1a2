// LZMA "alone" data through liblzma.
#include "fvimage/FvImage.h"
#include "fvimage/InsertPeim.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fvimage {

namespace {

constexpr size_t kHeaderSize = 13;

class Stream {
public:
  Stream() = default;
  ~Stream() { lzma_end(&stream_); }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  lzma_stream *get() { return &stream_; }

private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// Runs the coder over `in` to its end; `out` is sized to what it produced.
lzma_ret RunToEnd(lzma_stream *s, std::span<const uint8_t> in, std::vector<uint8_t> &out,
                  size_t limit) {
  s->next_in = in.data();
  s->avail_in = in.size();
  size_t produced = 0;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        break;
      }
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 1u << 16)));
    }
    s->next_out = out.data() + produced;
    s->avail_out = out.size() - produced;
    ret = lzma_code(s, LZMA_FINISH);
    produced = out.size() - s->avail_out;
  }
  out.resize(produced);
  return ret;
}

} // namespace

std::vector<uint8_t> lzmaUnpack(std::span<const uint8_t> stream, LzmaProperties *properties,
                                uint64_t maxSize) {
  if (stream.size() < kHeaderSize) {
    throw std::runtime_error("LZMA data of " + std::to_string(stream.size()) +
                             " bytes is shorter than its 13-byte header");
  }
  uint64_t size = 0;
  std::memcpy(&size, stream.data() + 5, sizeof size);
  if (size == UINT64_MAX) {
    throw std::runtime_error("the LZMA header does not state the uncompressed size");
  }
  if (size > maxSize) {
    throw std::runtime_error("the LZMA header states " + hex(size) + " bytes, more than " +
                             hex(maxSize));
  }
  if (stream[0] >= 9 * 5 * 5) {
    throw std::runtime_error("the LZMA properties byte " + hex(stream[0], 2) + " is invalid");
  }
  Stream s;
  if (lzma_alone_decoder(s.get(), UINT64_MAX) != LZMA_OK) {
    throw std::runtime_error("liblzma cannot start a decoder");
  }
  std::vector<uint8_t> out(static_cast<size_t>(size));
  // One byte of room past the stated size shows data that runs on.
  const lzma_ret ret = RunToEnd(s.get(), stream, out, static_cast<size_t>(size) + 1);
  if (ret != LZMA_STREAM_END || out.size() != size) {
    throw std::runtime_error("the LZMA data does not decode to the " + hex(size) +
                             " bytes its header states (liblzma status " +
                             std::to_string(static_cast<int>(ret)) + ", " + hex(out.size()) +
                             " bytes)");
  }
  if (s.get()->avail_in != 0) {
    throw std::runtime_error(hex(s.get()->avail_in) + " bytes follow the end of the LZMA data");
  }
  if (properties != nullptr) {
    properties->lcLpPb = stream[0];
    std::memcpy(&properties->dictionarySize, stream.data() + 1, 4);
  }
  return out;
}

std::vector<uint8_t> lzmaPack(std::span<const uint8_t> data, const LzmaProperties &properties,
                              uint32_t preset) {
  lzma_options_lzma options{};
  if (preset > 9 || lzma_lzma_preset(&options, preset)) {
    throw std::runtime_error("LZMA preset " + std::to_string(preset) + " is not 0 to 9");
  }
  if (properties.lcLpPb >= 9 * 5 * 5) {
    throw std::runtime_error("the LZMA properties byte " + hex(properties.lcLpPb, 2) +
                             " is invalid");
  }
  options.lc = properties.lcLpPb % 9;
  options.lp = properties.lcLpPb / 9 % 5;
  options.pb = properties.lcLpPb / 45;
  if (options.lc + options.lp > LZMA_LCLP_MAX) {
    throw std::runtime_error("the LZMA properties byte " + hex(properties.lcLpPb, 2) +
                             " has lc + lp above 4");
  }
  options.ext_flags = 0;
  options.ext_size_low = static_cast<uint32_t>(data.size());
  options.ext_size_high = static_cast<uint32_t>(uint64_t{data.size()} >> 32);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream s;
  if (lzma_raw_encoder(s.get(), filters) != LZMA_OK) {
    throw std::runtime_error("liblzma cannot start an encoder");
  }
  std::vector<uint8_t> out(data.size() / 2 + (1u << 16));
  const lzma_ret ret = RunToEnd(s.get(), data, out, SIZE_MAX);
  if (ret != LZMA_STREAM_END) {
    throw std::runtime_error("liblzma failed to encode (status " +
                             std::to_string(static_cast<int>(ret)) + ")");
  }
  // The 13-byte header, then the stream: one buffer sized once (GCC 12 takes
  // an insert at the end of a 13-byte vector for a write past it).
  std::vector<uint8_t> packed(kHeaderSize + out.size());
  packed[0] = properties.lcLpPb;
  std::memcpy(packed.data() + 1, &options.dict_size, 4);
  const uint64_t size = data.size();
  std::memcpy(packed.data() + 5, &size, 8);
  std::copy(out.begin(), out.end(), packed.begin() + kHeaderSize);
  return packed;
}

} // namespace fvimage
