// The "ROML" block, into the ROM layout HOB, the area walk and the FV list.
// The first byte picks the way in: even, the block in the boot FV's layout
// file (as far as the file reaches); odd, the body of a layout HOB that
// another component built.
#include "Rig.h"

#include "module/Guids.h"
#include "module/discovery/RomLayout.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Open finding fuzz/open/roml: the module reads inside whatever a qualifying
// area names. Inputs whose areas the simulated platform does not hold are
// counted and left out until that is decided.
bool NamesAbsentMemory(const rig::Rig &r, const uint8_t *areas, size_t count, size_t stride) {
  for (size_t k = 0; k < count; k++) {
    ROM_LAYOUT_AREA a;
    std::memcpy(&a, areas + k * stride, std::min(stride, sizeof a));
    if (stride < sizeof a) {
      std::memset(reinterpret_cast<uint8_t *>(&a) + stride, 0, sizeof a - stride);
    }
    if (r.readsAbsentMemory(a)) {
      return true;
    }
  }
  return false;
}

// A block as it lies in flash, or a layout HOB body: the areas that the
// module could reach.
bool Skip(const rig::Rig &r, bool inFlash, std::span<const uint8_t> bytes) {
  if (inFlash) {
    ROM_LAYOUT_BLOCK block{};
    if (bytes.size() < sizeof block) {
      return false;
    }
    std::memcpy(&block, bytes.data(), sizeof block);
    if (block.DescriptorSize == 0) {
      return false;
    }
    size_t count =
        std::min<size_t>(block.AreaCount, (bytes.size() - sizeof block) / block.DescriptorSize);
    return NamesAbsentMemory(r, bytes.data() + sizeof block, count, block.DescriptorSize);
  }
  // Every slot that a walk by SlotSize could reach, in the HOB as the
  // foundation builds it: rounded up to 8 bytes with zeros.
  std::vector<uint8_t> hob(bytes.begin(), bytes.end());
  hob.resize((hob.size() + 7) & ~size_t{7}, 0);
  bytes = hob;
  if (bytes.size() < 16) {
    return false;
  }
  uint32_t slotSize;
  std::memcpy(&slotSize, bytes.data() + 8, 4);
  for (uint64_t slot = ROM_LAYOUT_FIRST_SLOT - 24; slot + ROM_LAYOUT_SLOT_SIZE <= bytes.size();
       slot += slotSize) {
    if (NamesAbsentMemory(r, bytes.data() + slot + 8, 1, sizeof(ROM_LAYOUT_AREA))) {
      return true;
    }
    if (slotSize == 0) {
      break;
    }
  }
  return false;
}

} // namespace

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
    const fvimage::FileInfo &file = *r.sample().file(gRomLayoutFileGuid);
    const uint32_t at = file.offset + ROM_LAYOUT_BLOCK_OFFSET;
    const uint32_t room = file.size - ROM_LAYOUT_BLOCK_OFFSET;
    r.patchFlash(at, input.first(std::min<size_t>(input.size(), room)));
    layout = std::span<const uint8_t>(r.flash()).subspan(at, room);
  } else {
    std::span<const uint8_t> body = input.first(std::min<size_t>(input.size(), 0xFF00));
    options.romLayoutHobData.emplace(body.begin(), body.end());
    layout = *options.romLayoutHobData;
  }
  if (r.leaveOut(Skip(r, inFlash, layout),
                 "roml: an area names memory the platform does not have")) {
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
