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
  const fvimage::VolumeInfo &slot = *r.sample().volume(data[0] & 1 ? "dxe" : "main");
  std::vector<uint8_t> fv(slot.length, 0xFF);
  std::copy_n(data + 1, std::min<size_t>(size - 1, fv.size()), fv.begin());
  if (data[0] & 2) {
    rig::repairChecksums(fv);
  }
  r.patchFlash(slot.offset, fv);
  r.rescan();
  rig::Verdict verdict = r.boot(rig::Kind::Fresh);
  r.restoreFlash();
  if (!verdict.sound()) {
    rig::finding(verdict, "fresh boot");
  }
  return 0;
}
