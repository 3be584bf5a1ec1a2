// Regions of simulated physical memory, mapped at their own addresses.
//
// Only one Memory is resident at a time: its regions occupy their addresses,
// while every other Memory keeps its contents in host buffers. A Memory that
// is used again (or whose machine boots) is swapped back in, so several
// machines may exist at once although they share addresses.
#include "sim/Memory.h"

#include "Internal.h"

#include "fvimage/FvImage.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr uint32_t kPage = 0x1000;

struct Window {
  uint32_t base;
  uint32_t size;
  bool reserved;
};

// Filled by the start-up constructor below, before any static constructor of
// ordinary priority and before the tests run.
Window gWindows[] = {{0xE0000000u, 0x10000000u, false}, {0x80000000u, 0x10000000u, false}};

void *At(uint32_t addr) { return reinterpret_cast<void *>(static_cast<uintptr_t>(addr)); }

__attribute__((constructor(101))) void ReserveWindows() {
  for (Window &w : gWindows) {
    void *p = mmap(At(w.base), w.size, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == At(w.base)) {
      w.reserved = true;
    } else if (p != MAP_FAILED) {
      munmap(p, w.size); // a kernel that ignores MAP_FIXED_NOREPLACE
    }
  }
}

const Window *WindowHolding(uint32_t base, uint32_t size) {
  for (const Window &w : gWindows) {
    if (w.reserved && base >= w.base && uint64_t{base} + size <= uint64_t{w.base} + w.size) {
      return &w;
    }
  }
  return nullptr;
}

uint32_t PageRound(uint32_t size) { return (size + kPage - 1) & ~(kPage - 1); }

std::string Describe(const Region &r) {
  return std::string(regionKindName(r.kind)) + " [" + fvimage::hex(r.base) + ", " +
         fvimage::hex(r.end()) + ")" +
         (r.hostBase() != r.base ? " held at " + fvimage::hex(r.hostBase()) : std::string());
}

// Huge pages for the 2 MiB blocks inside [p, p + length), where the kernel
// offers them: for ranges about to be written whole (flash at loading, large
// buffers), which then fill with a page fault per 2 MiB instead of per 4 KiB.
// Only there: a huge page costs a 2 MiB clear at its first touch.
void AdviseHugePages(void *p, uint64_t length) {
  constexpr uint64_t kHuge = 0x200000;
  uint64_t from = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uint64_t to = (reinterpret_cast<uintptr_t>(p) + length) & ~(kHuge - 1);
  if (from < to) {
    madvise(reinterpret_cast<void *>(static_cast<uintptr_t>(from)), static_cast<size_t>(to - from),
            MADV_HUGEPAGE);
  }
}

// Maps [base, base + size) read-write at its own address.
void MapFixed(const Region &r) {
  uint32_t length = PageRound(r.size);
  void *want = At(r.hostBase());
  void *p;
  if (WindowHolding(r.hostBase(), length) != nullptr) {
    p = mmap(want, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  } else {
    p = mmap(want, length, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED && p != want) {
      munmap(p, length);
      p = MAP_FAILED;
      errno = EEXIST;
    }
  }
  if (p != MAP_FAILED && r.kind == RegionKind::Flash) {
    AdviseHugePages(p, length);
  }
  if (p == MAP_FAILED) {
    int error = errno;
    throw std::runtime_error("sim: cannot map " + Describe(r) + ": " + std::strerror(error) +
                             " (the address range is in use; flash in the top 256 MiB must be "
                             "held lower, see Region::host)");
  }
}

// Gives [host, host + length) of a reserved window back to the reservation,
// so that nothing else is placed there. Fatal when that fails: a hole in a
// window would let the host allocator take simulated addresses.
void Rereserve(void *host, uint32_t length, const Region &r) {
  if (mmap(host, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1,
           0) == MAP_FAILED) {
    Fatal("cannot give " + Describe(r) + " back to its reserved window: " + std::strerror(errno));
  }
}

void UnmapFixed(const Region &r) {
  uint32_t length = PageRound(r.size);
  if (WindowHolding(r.hostBase(), length) != nullptr) {
    Rereserve(At(r.hostBase()), length, r);
  } else {
    munmap(At(r.hostBase()), length);
  }
}

const Memory *gResident = nullptr;

struct sigaction gPreviousSegv;

} // namespace

// Page bookkeeping of the permanent region. Everything the fault handler
// touches is sized when the region is mapped, so that the handler allocates
// nothing but pool chunks (mmap).
struct Memory::Audit {
  static constexpr uint16_t kMixed = 0x100;
  static constexpr uint32_t kChunkPages = 64;

  Audit(uint8_t *host_, uint32_t base_, uint32_t pages_)
      : host(host_), base(base_), pages(pages_), fill(pages_, 0), before(pages_, -1) {
    written.reserve(pages_);
    chunks.reserve(pages_ / kChunkPages + 1);
  }
  ~Audit() {
    for (uint8_t *chunk : chunks) {
      munmap(chunk, kChunkPages * kPage);
    }
  }

  uint8_t *host; // the region's bytes while resident
  uint32_t base;
  uint32_t pages;
  // Per page: the one byte value it holds throughout, or kMixed. A page that
  // is open for writing is always kMixed.
  std::vector<uint16_t> fill;
  // Per page while an audit runs: -1 not written yet; 0..255 the value it
  // held throughout; 256 + k its content in pool slot k.
  std::vector<int32_t> before;
  std::vector<uint32_t> written; // pages with before != -1, in order of first write
  std::vector<uint8_t *> chunks; // pool of page copies
  uint32_t slots = 0;            // pool slots in use
  bool active = false;

  uint8_t *slot(uint32_t k) const { return chunks[k / kChunkPages] + (k % kChunkPages) * kPage; }

  // Records page i as written, keeping what it holds now. False when no pool
  // memory could be had.
  bool record(uint32_t i) {
    if (!active || before[i] != -1) {
      return true;
    }
    if (fill[i] != kMixed) {
      before[i] = fill[i];
    } else {
      if (slots == chunks.size() * kChunkPages) {
        void *chunk = mmap(nullptr, kChunkPages * kPage, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (chunk == MAP_FAILED || chunks.size() == chunks.capacity()) {
          return false;
        }
        chunks.push_back(static_cast<uint8_t *>(chunk));
      }
      std::memcpy(slot(slots), host + i * kPage, kPage);
      before[i] = static_cast<int32_t>(256 + slots++);
    }
    written.push_back(i);
    return true;
  }

  // Opens pages [first, first + count) for writing, recorded as written.
  void open(uint32_t first, uint32_t count) {
    for (uint32_t i = first; i < first + count; i++) {
      if (!record(i)) {
        Abort("sim: no memory to keep a page's content for the write audit\n");
      }
      fill[i] = kMixed;
    }
    mprotect(host + first * kPage, count * kPage, PROT_READ | PROT_WRITE);
  }

  void clear() {
    for (uint32_t i : written) {
      before[i] = -1;
    }
    written.clear();
    slots = 0;
  }

  // Closes every page: the next write to any of them faults.
  void protectAll() const { mprotect(host, pages * kPage, PROT_READ); }

  [[noreturn]] static void Abort(const char *message) {
    (void)!::write(2, message, std::strlen(message));
    abort();
  }

  // A write fault in the resident permanent region opens its page; any other
  // fault goes to the handler that was there before (the sanitizers' report,
  // or the default action, which then ends the process).
  static void OnFault(int signal, siginfo_t *info, void *context) {
    const Memory *m = gResident;
    auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (m != nullptr && address <= 0xFFFFFFFFu) {
      if (Audit *a = m->pagesOf(static_cast<uint32_t>(address), 1)) {
        a->open(static_cast<uint32_t>((address - a->base) / kPage), 1);
        return;
      }
    }
    CatchNativeFault(info, context,
                     m != nullptr && address <= 0xFFFFFFFFu &&
                         m->flashOverlap(static_cast<uint32_t>(address), 1) != 0);
    if ((gPreviousSegv.sa_flags & SA_SIGINFO) != 0 && gPreviousSegv.sa_sigaction != nullptr) {
      gPreviousSegv.sa_sigaction(signal, info, context);
    } else if (gPreviousSegv.sa_handler != SIG_DFL && gPreviousSegv.sa_handler != SIG_IGN) {
      gPreviousSegv.sa_handler(signal);
    } else {
      (void)::signal(SIGSEGV, SIG_DFL); // the faulting access runs again and ends the process
    }
  }

  static void Install() {
    static bool installed = false;
    if (installed) {
      return;
    }
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &gPreviousSegv) != 0) {
      throw std::runtime_error("sim: cannot install the write audit's fault handler");
    }
    installed = true;
  }
};

const char *regionKindName(RegionKind kind) {
  switch (kind) {
  case RegionKind::Flash:
    return "flash";
  case RegionKind::TempRam:
    return "temporary RAM";
  case RegionKind::Permanent:
    return "permanent memory";
  }
  return "?";
}

std::vector<ReservedWindow> reservedWindows() {
  std::vector<ReservedWindow> out;
  for (const Window &w : gWindows) {
    out.push_back({w.base, w.size, w.reserved});
  }
  return out;
}

Memory::Memory() = default;

Memory::~Memory() {
  for (const Mapping &m : mappings_) {
    if (gResident == this) {
      UnmapFixed(m.region);
    } else if (m.stash != nullptr) {
      munmap(m.stash, PageRound(m.region.size));
    }
  }
  if (gResident == this) {
    gResident = nullptr;
  }
}

bool Memory::resident() const { return gResident == this; }

void Memory::makeResident() const {
  if (gResident == this) {
    return;
  }
  if (gResident != nullptr) {
    const_cast<Memory *>(gResident)->evict();
  }
  auto *self = const_cast<Memory *>(this);
  for (Mapping &m : self->mappings_) {
    uint32_t length = PageRound(m.region.size);
    uint8_t *host = static_cast<uint8_t *>(At(m.region.hostBase()));
    if (m.stash != nullptr) {
      // Claim the addresses (outside a window they must still be free), then
      // move the pages back over the claim.
      if (WindowHolding(m.region.hostBase(), length) == nullptr) {
        void *claim =
            mmap(host, length, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (claim != host) {
          throw std::runtime_error("sim: cannot map " + Describe(m.region) +
                                   " again: its addresses are in use");
        }
      }
      if (mremap(m.stash, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, host) != host) {
        throw std::runtime_error("sim: cannot move " + Describe(m.region) + " back in place");
      }
      m.stash = nullptr;
    } else {
      MapFixed(m.region);
      for (const auto &[offset, chunk] : m.saved) {
        std::memcpy(host + offset, chunk.data(), chunk.size());
      }
      m.saved.clear();
      if (m.region.kind == RegionKind::Flash) {
        mprotect(host, length, PROT_READ);
      }
      if (Audit *a = pagesOf(m.region.base, m.region.size)) {
        // Every page closed again: a page written before faults once more
        // and is opened without being recorded twice.
        std::fill(a->fill.begin(), a->fill.end(), Audit::kMixed);
        a->protectAll();
      }
    }
    m.host = host;
  }
  gResident = this;
}

void Memory::evict() {
  for (Mapping &m : mappings_) {
    uint32_t length = PageRound(m.region.size);
    // Move the pages aside (their protection goes with them) and give the
    // addresses back to the reservation.
    void *aside =
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (aside != MAP_FAILED &&
        mremap(m.host, length, length, MREMAP_MAYMOVE | MREMAP_FIXED, aside) == aside) {
      m.stash = static_cast<uint8_t *>(aside);
      if (WindowHolding(m.region.hostBase(), length) != nullptr) {
        Rereserve(m.host, length, m.region);
      }
    } else {
      // No room to move them: keep the non-zero chunks in host buffers.
      if (aside != MAP_FAILED) {
        munmap(aside, length);
      }
      constexpr uint32_t kChunk = 0x10000;
      static const uint8_t kZeroChunk[kChunk] = {};
      m.saved.clear();
      for (uint32_t offset = 0; offset < m.region.size; offset += kChunk) {
        uint32_t len = std::min(kChunk, m.region.size - offset);
        const uint8_t *p = m.host + offset;
        if (std::memcmp(p, kZeroChunk, len) != 0) {
          m.saved.emplace_back(offset, std::vector<uint8_t>(p, p + len));
        }
      }
      UnmapFixed(m.region);
    }
    m.host = nullptr;
  }
  gResident = nullptr;
}

void Memory::map(const Region &region) {
  if (region.size == 0 || region.base % kPage != 0 || region.end() > 0x100000000ull) {
    throw std::runtime_error("sim: " + Describe(region) +
                             " must be non-empty, start on a 4 KiB page and end by 4 GiB");
  }
  const Region held{region.hostBase(), region.size, region.kind};
  for (const Region &r : regions_) {
    const Region other{r.hostBase(), r.size, r.kind};
    if (r.overlaps(region.base, PageRound(region.size)) ||
        other.overlaps(held.base, PageRound(held.size))) {
      throw std::runtime_error("sim: " + Describe(region) + " overlaps " + Describe(r));
    }
  }
  if (uint64_t{region.hostBase()} + PageRound(region.size) > 0x100000000ull ||
      region.hostBase() % kPage != 0) {
    throw std::runtime_error("sim: " + Describe(region) + " cannot be held at " +
                             fvimage::hex(region.hostBase()));
  }
  makeResident();
  MapFixed(region);
  regions_.push_back(region);
  mappings_.push_back({region, static_cast<uint8_t *>(At(region.hostBase())), nullptr, {}});
  std::unique_ptr<Audit> &pages = region.kind == RegionKind::Permanent ? audit_ : temp_;
  if (region.kind != RegionKind::Flash && pages == nullptr) {
    Audit::Install();
    pages =
        std::make_unique<Audit>(mappings_.back().host, region.base, PageRound(region.size) / kPage);
    pages->protectAll();
  }
}

void Memory::unmap(uint32_t base) {
  makeResident();
  for (size_t i = 0; i < mappings_.size(); i++) {
    if (mappings_[i].region.base == base) {
      for (std::unique_ptr<Audit> *pages : {&audit_, &temp_}) {
        if (*pages != nullptr && (*pages)->base == base) {
          pages->reset();
        }
      }
      UnmapFixed(mappings_[i].region);
      mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));
      regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void Memory::loadFlash(uint32_t base, std::span<const uint8_t> image, uint32_t host) {
  map({base, static_cast<uint32_t>(image.size()), RegionKind::Flash, host});
  Mapping &m = mappings_.back();
  std::memcpy(m.host, image.data(), image.size());
  // The tail of the last page, beyond the image, reads as erased flash.
  uint32_t mapped = PageRound(m.region.size);
  std::memset(m.host + m.region.size, 0xFF, mapped - m.region.size);
  mprotect(m.host, mapped, PROT_READ);
}

void Memory::patchFlash(uint32_t addr, std::span<const uint8_t> data) {
  if (data.empty()) {
    return;
  }
  if (!isFlash(addr, static_cast<uint32_t>(data.size()))) {
    throw std::out_of_range("sim: patchFlash outside flash at " + fvimage::hex(addr));
  }
  makeResident();
  const Mapping *m = mappingOf(addr, static_cast<uint32_t>(data.size()));
  uint32_t mapped = PageRound(m->region.size);
  if (flashAsLoaded_.empty()) {
    flashAsLoaded_.assign(m->host, m->host + m->region.size);
    flashAsLoadedBase_ = m->region.base;
    patchedFrom_ = patchedTo_ = addr;
  }
  patchedFrom_ = std::min(patchedFrom_, addr);
  patchedTo_ = std::max(patchedTo_, addr + static_cast<uint32_t>(data.size()));
  mprotect(m->host, mapped, PROT_READ | PROT_WRITE);
  std::memcpy(m->host + (addr - m->region.base), data.data(), data.size());
  mprotect(m->host, mapped, PROT_READ);
}

const Memory::Mapping *Memory::mappingOf(uint32_t addr, uint32_t len) const {
  for (const Mapping &m : mappings_) {
    if (m.region.contains(addr, len)) {
      return &m;
    }
  }
  return nullptr;
}

const Region *Memory::regionOf(uint32_t addr, uint32_t len) const {
  for (const Region &r : regions_) {
    if (r.contains(addr, len)) {
      return &r;
    }
  }
  return nullptr;
}

const Region *Memory::region(RegionKind kind) const {
  for (const Region &r : regions_) {
    if (r.kind == kind) {
      return &r;
    }
  }
  return nullptr;
}

bool Memory::isFlash(uint32_t addr, uint32_t len) const {
  const Region *r = regionOf(addr, len);
  return r != nullptr && r->kind == RegionKind::Flash;
}

uint32_t Memory::flashOverlap(uint32_t addr, uint32_t len) const {
  uint64_t total = 0;
  for (const Region &r : regions_) {
    if (r.kind != RegionKind::Flash || !r.overlaps(addr, len)) {
      continue;
    }
    uint64_t lo = std::max<uint64_t>(addr, r.base);
    uint64_t hi = std::min<uint64_t>(uint64_t{addr} + len, r.end());
    total += hi - lo;
  }
  return static_cast<uint32_t>(total);
}

bool Memory::touchesSimulated(uint32_t addr, uint32_t len) const {
  uint32_t span = len == 0 ? 1 : len;
  for (const Region &r : regions_) {
    if (r.overlaps(addr, span)) {
      return true;
    }
  }
  for (const Window &w : gWindows) {
    Region window{w.base, w.size, RegionKind::TempRam};
    if (w.reserved && window.overlaps(addr, span)) {
      return true;
    }
  }
  return false;
}

uint8_t *Memory::bytes(uint32_t addr, uint32_t len) {
  return const_cast<uint8_t *>(static_cast<const Memory *>(this)->bytes(addr, len));
}

const uint8_t *Memory::bytes(uint32_t addr, uint32_t len) const {
  const Mapping *m = mappingOf(addr, len);
  if (m == nullptr) {
    throw std::out_of_range("sim: [" + fvimage::hex(addr) + ", " +
                            fvimage::hex(uint64_t{addr} + len) +
                            ") is not inside one simulated region");
  }
  makeResident();
  return m->host + (addr - m->region.base);
}

std::vector<uint8_t> Memory::readBytes(uint32_t addr, uint32_t len) const {
  const uint8_t *p = bytes(addr, len);
  return std::vector<uint8_t>(p, p + len);
}

void Memory::writeBytes(uint32_t addr, std::span<const uint8_t> data) {
  if (data.empty()) {
    return;
  }
  uint8_t *p = bytes(addr, static_cast<uint32_t>(data.size()));
  if (Audit *a = pagesOf(addr, data.size())) {
    // The pages opened together, not with a fault each.
    uint32_t first = (addr - a->base) / kPage;
    uint32_t last =
        static_cast<uint32_t>((uint64_t{addr} + data.size() - a->base + kPage - 1) / kPage);
    a->open(first, last - first);
  }
  std::memcpy(p, data.data(), data.size());
}

void Memory::fill(uint32_t addr, uint32_t len, uint8_t value) {
  if (len == 0) {
    return;
  }
  uint8_t *p = bytes(addr, len);
  Audit *a = pagesOf(addr, len);
  const uint64_t end = uint64_t{addr} + len;
  uint64_t first = a == nullptr ? 0 : (uint64_t{addr} - a->base + kPage - 1) / kPage;
  uint64_t last = a == nullptr ? 0 : (end - a->base) / kPage;
  if (first >= last) {
    std::memset(p, value, len);
    return;
  }
  // Whole pages: each run of pages that does not hold the value yet is
  // opened, filled and closed again knowing its value.
  uint32_t head = static_cast<uint32_t>(a->base + first * kPage - addr);
  std::memset(p, value, head);
  for (auto i = static_cast<uint32_t>(first); i < last;) {
    if (a->fill[i] == value) {
      i++;
      continue;
    }
    uint32_t j = i;
    while (j < last && a->fill[j] != value) {
      j++;
    }
    uint8_t *run = a->host + uint64_t{i} * kPage;
    a->open(i, j - i);
    std::memset(run, value, uint64_t{j - i} * kPage);
    std::fill(a->fill.begin() + static_cast<std::ptrdiff_t>(i),
              a->fill.begin() + static_cast<std::ptrdiff_t>(j), uint16_t{value});
    mprotect(run, uint64_t{j - i} * kPage, PROT_READ);
    i = j;
  }
  uint32_t tail = static_cast<uint32_t>(end - (a->base + last * kPage));
  std::memset(a->host + last * kPage, value, tail);
}

void Memory::beginWriteAudit() {
  makeResident();
  if (audit_ == nullptr) {
    return;
  }
  audit_->clear();
  audit_->active = true;
  audit_->protectAll();
}

void Memory::endWriteAudit() {
  if (audit_ != nullptr) {
    audit_->clear();
    audit_->active = false;
  }
}

Memory::Audit *Memory::pagesOf(uint32_t addr, uint64_t len) const {
  for (Audit *a : {audit_.get(), temp_.get()}) {
    if (a != nullptr && addr >= a->base &&
        uint64_t{addr} + len <= uint64_t{a->base} + uint64_t{a->pages} * kPage) {
      return a;
    }
  }
  return nullptr;
}

void Memory::expectWrites(uint32_t addr, uint32_t len) {
  Audit *a = audit_.get();
  const uint64_t end = uint64_t{addr} + len;
  const uint64_t top = a == nullptr ? 0 : uint64_t{a->base} + uint64_t{a->pages} * kPage;
  if (a == nullptr || len == 0 || end <= a->base || addr >= top) {
    return;
  }
  makeResident();
  uint64_t from = std::max<uint64_t>(addr, a->base), to = std::min(end, top);
  uint32_t first = static_cast<uint32_t>((from - a->base) / kPage);
  uint32_t last = static_cast<uint32_t>((to - a->base + kPage - 1) / kPage);
  a->open(first, last - first);
  AdviseHugePages(a->host + first * kPage, uint64_t{last - first} * kPage);
}

std::vector<Memory::WrittenPage> Memory::writtenPages() const {
  std::vector<WrittenPage> out;
  if (audit_ == nullptr) {
    return out;
  }
  // One page of each byte value, made when first needed.
  static std::array<std::unique_ptr<uint8_t[]>, 256> uniform;
  std::vector<uint32_t> pages = audit_->written;
  std::sort(pages.begin(), pages.end());
  out.reserve(pages.size());
  for (uint32_t i : pages) {
    int32_t b = audit_->before[i];
    const uint8_t *content;
    if (b < 256) {
      std::unique_ptr<uint8_t[]> &page = uniform[static_cast<size_t>(b)];
      if (page == nullptr) {
        page = std::make_unique<uint8_t[]>(kPage);
        std::memset(page.get(), b, kPage);
      }
      content = page.get();
    } else {
      content = audit_->slot(static_cast<uint32_t>(b - 256));
    }
    out.push_back({audit_->base + i * kPage, content});
  }
  return out;
}

void Memory::reset() {
  makeResident();
  if (!flashAsLoaded_.empty()) {
    replaceFlash(patchedFrom_,
                 std::span<const uint8_t>(flashAsLoaded_)
                     .subspan(patchedFrom_ - flashAsLoadedBase_, patchedTo_ - patchedFrom_));
    flashAsLoaded_.clear();
  }
  endWriteAudit();
  // Only the pages that hold anything but zero are cleared: they stay
  // mapped, so the next boot takes no page fault for them.
  for (const Mapping &m : mappings_) {
    if (m.region.kind != RegionKind::Flash) {
      fill(m.region.base, m.region.size, 0);
    }
  }
}

void Memory::replaceFlash(uint32_t addr, std::span<const uint8_t> data) {
  const Mapping *m = mappingOf(addr, static_cast<uint32_t>(data.size()));
  if (m == nullptr || m->region.kind != RegionKind::Flash) {
    throw std::out_of_range("sim: replaceFlash outside flash at " + fvimage::hex(addr));
  }
  uint32_t mapped = PageRound(m->region.size);
  mprotect(m->host, mapped, PROT_READ | PROT_WRITE);
  std::memcpy(m->host + (addr - m->region.base), data.data(), data.size());
  mprotect(m->host, mapped, PROT_READ);
}

} // namespace sim
