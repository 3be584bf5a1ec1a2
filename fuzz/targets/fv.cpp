// FV bytes, into the FV list and the copy. The first byte's bit 0 picks the
// slot (the file-by-file FV or the whole-copy FV); bit 1 asks for the header
// and file checksums to be made right first, so that mutated volumes reach
// past the first checks. The rest of the slot stays erased.
#include "Rig.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  rig::Rig &r = rig::Rig::get();
  r.rollback();
  // The slot keeps the last input's volume: only what differs is written.
  static unsigned lastSlot = 2;
  if ((data[0] & 1) != lastSlot) {
    r.restoreFlash();
    lastSlot = data[0] & 1;
  }
  const fvimage::VolumeInfo &slot = *r.image().volume(data[0] & 1 ? "dxe" : "main");
  static std::vector<uint8_t> fv;
  fv.assign(slot.length, 0xFF);
  std::copy_n(data + 1, std::min<size_t>(size - 1, fv.size()), fv.begin());
  if (data[0] & 2) {
    rig::repairChecksums(fv);
  }
  r.patchFlash(slot.offset, fv);
  r.rescan(slot.offset, slot.length);
  rig::Verdict verdict = r.boot(rig::Kind::Fresh);
  if (!verdict.sound()) {
    rig::finding(verdict, "fresh boot");
  }
  return 0;
}
