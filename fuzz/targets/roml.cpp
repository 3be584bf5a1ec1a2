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
  std::span<const uint8_t> input(data + 1, size - 1);
  const bool inFlash = data[0] % 2 == 0;
  std::span<const uint8_t> layout;
  if (inFlash) {
    const fvimage::FileInfo &file = *r.image().file(gRomLayoutFileGuid);
    const uint32_t at = file.offset + ROM_LAYOUT_BLOCK_OFFSET;
    const uint32_t room = file.size - ROM_LAYOUT_BLOCK_OFFSET;
    r.patchFlash(at, input.first(std::min<size_t>(input.size(), room)));
    layout = std::span<const uint8_t>(r.flash()).subspan(at, room);
  } else {
    std::span<const uint8_t> body = input.first(std::min<size_t>(input.size(), 0xFF00));
    options.romLayoutHobData.emplace(body.begin(), body.end());
    layout = *options.romLayoutHobData;
  }
  const bool absent =
      inFlash ? r.blockReadsAbsentMemory(layout) : r.layoutHobReadsAbsentMemory(layout);
  if (r.leaveOut(absent, "roml: an area names memory the platform does not have")) {
    r.restoreFlash();
    return 0;
  }
  rig::Verdict verdict = r.boot(options);
  r.restoreFlash();
  if (!verdict.sound()) {
    rig::finding(verdict, "fresh boot");
  }
  return 0;
}
