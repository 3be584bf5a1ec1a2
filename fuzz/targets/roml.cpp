// The "ROML" block, into the ROM layout HOB, the area walk and the FV list.
// The first byte picks the way in: even, the block in the boot FV's layout
// file (as far as the file reaches); odd, the body of a layout HOB that
// another component built.
#include "Rig.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  rig::Rig &r = rig::Rig::get();
  r.rollback();
  sim::BootOptions options = r.options(rig::Kind::Fresh);
  std::span<const uint8_t> block(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const fvimage::FileInfo &file = *r.sample().file(gRomLayoutFileGuid);
    const uint32_t room = file.size - ROM_LAYOUT_BLOCK_OFFSET;
    r.patchFlash(file.offset + ROM_LAYOUT_BLOCK_OFFSET,
                 block.first(std::min<size_t>(block.size(), room)));
  } else {
    options.romLayoutHobData.emplace(block.begin(),
                                     block.begin() + std::min<size_t>(block.size(), 0xFF00));
  }
  rig::Verdict verdict = r.boot(options);
  r.restoreFlash();
  if (!verdict.sound()) {
    rig::finding(verdict, "fresh boot");
  }
  return 0;
}
