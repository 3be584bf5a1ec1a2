// The saved page, into a reuse boot and an S3 boot. The input replaces the
// start of the page that a complete fresh boot saved (the record and what
// follows it); each boot starts from the machine as that boot left it.
#include "Rig.h"

namespace {

// The machine after a fresh boot, the platform's variable write and the OS.
uint64_t SavedPage(rig::Rig &r) {
  static uint64_t page = [&] {
    r.clear();
    rig::Verdict verdict = r.boot(rig::Kind::Fresh);
    if (!verdict.sound() || verdict.course != "fresh") {
      rig::finding(verdict, "the fresh boot before the saved page");
    }
    r.between();
    r.checkpoint();
    return r.savedAddress().value_or(0);
  }();
  return page;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  rig::Rig &r = rig::Rig::get();
  const uint64_t page = SavedPage(r);
  std::span<const uint8_t> bytes(data, std::min<size_t>(size, EFI_PAGE_SIZE));
  for (rig::Kind kind : {rig::Kind::Reuse, rig::Kind::S3}) {
    r.rollback();
    r.writeMemory(static_cast<uint32_t>(page), bytes);
    rig::Verdict verdict = r.boot(kind);
    if (!verdict.sound()) {
      rig::finding(verdict, rig::kindName(kind));
    }
  }
  return 0;
}
