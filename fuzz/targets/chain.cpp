// A chain of boots (fresh, reuse, S3) over a mutated flash image. The input
// is a list of patches to the rig's flash image: a 4-byte offset (taken modulo
// the image size), a 2-byte length and that many bytes. Bit 0 of the first
// byte asks for every FV's checksums to be made right after patching. Under
// emulation the sections of the module's own file stay as built: the module
// runs in place from them, and its code is not input.
#include "Rig.h"

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef FVSHADOW_RIG_EMULATED
// Built as chain_emulated: the shipped firmware image runs under CPU
// emulation, where any access of the module's outside simulated memory is a
// fault, and so a finding.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
  rig::Rig::useCpu(rig::CpuKind::Emulated);
  return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  rig::Rig &r = rig::Rig::get();
  r.restoreFlash();
  r.clear();
  std::vector<uint8_t> image = r.image().bytes;
  for (size_t at = 1; at + 6 <= size;) {
    uint32_t offset;
    uint16_t length;
    std::memcpy(&offset, data + at, 4);
    std::memcpy(&length, data + at + 4, 2);
    at += 6;
    offset %= static_cast<uint32_t>(image.size());
    size_t n = std::min<size_t>({size_t{length}, size - at, image.size() - offset});
    std::memcpy(image.data() + offset, data + at, n);
    at += n;
  }
  if (const auto code = r.moduleCode()) {
    std::memcpy(image.data() + code->first, r.image().bytes.data() + code->first, code->second);
  }
  if (data[0] & 1) {
    for (const fvimage::VolumeInfo &v : r.image().volumes) {
      rig::repairChecksums(std::span<uint8_t>(image).subspan(v.offset, v.length));
    }
  }
  r.patchFlash(0, image);
  r.rescan();
  if (r.leaveOut(r.flashLayoutReadsAbsentMemory(),
                 "chain: an area names memory the platform does not have")) {
    return 0;
  }
  for (rig::Kind kind : {rig::Kind::Fresh, rig::Kind::Reuse, rig::Kind::S3}) {
    rig::Verdict verdict = r.boot(kind);
    if (!verdict.sound()) {
      rig::finding(verdict, rig::kindName(kind));
    }
    r.between();
  }
  return 0;
}
