// Regions of simulated physical memory, mapped at their own addresses.
//
// Only one Memory is resident at a time: its regions occupy their addresses,
// while every other Memory keeps its contents in host buffers. A Memory that
// is used again (or whose machine boots) is swapped back in, so several
// machines may exist at once although they share addresses.
#include "sim/Memory.h"

#include "Internal.h"

#include "fvimage/FvImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
         fvimage::hex(r.end()) + ")";
}

// Maps [base, base + size) read-write at its own address.
void MapFixed(const Region &r) {
  uint32_t length = PageRound(r.size);
  void *want = At(r.base);
  void *p;
  if (WindowHolding(r.base, length) != nullptr) {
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
  if (p == MAP_FAILED) {
    int error = errno;
    throw std::runtime_error("sim: cannot map " + Describe(r) +
                             " at its own address: " + std::strerror(error) +
                             " (the address range is in use; flash of a platform that ends at "
                             "4 GiB is simulated 0x10000000 lower, e.g. 0xEFE00000)");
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
  if (WindowHolding(r.base, length) != nullptr) {
    Rereserve(At(r.base), length, r);
  } else {
    munmap(At(r.base), length);
  }
}

const Memory *gResident = nullptr;

} // namespace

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
    uint8_t *host = static_cast<uint8_t *>(At(m.region.base));
    if (m.stash != nullptr) {
      // Claim the addresses (outside a window they must still be free), then
      // move the pages back over the claim.
      if (WindowHolding(m.region.base, length) == nullptr) {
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
      if (WindowHolding(m.region.base, length) != nullptr) {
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
  for (const Region &r : regions_) {
    if (r.overlaps(region.base, PageRound(region.size))) {
      throw std::runtime_error("sim: " + Describe(region) + " overlaps " + Describe(r));
    }
  }
  makeResident();
  MapFixed(region);
  regions_.push_back(region);
  mappings_.push_back({region, static_cast<uint8_t *>(At(region.base)), nullptr, {}});
}

void Memory::unmap(uint32_t base) {
  makeResident();
  for (size_t i = 0; i < mappings_.size(); i++) {
    if (mappings_[i].region.base == base) {
      UnmapFixed(mappings_[i].region);
      mappings_.erase(mappings_.begin() + static_cast<std::ptrdiff_t>(i));
      regions_.erase(regions_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void Memory::loadFlash(uint32_t base, std::span<const uint8_t> image) {
  map({base, static_cast<uint32_t>(image.size()), RegionKind::Flash});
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
  if (!data.empty()) {
    std::memcpy(bytes(addr, static_cast<uint32_t>(data.size())), data.data(), data.size());
  }
}

void Memory::fill(uint32_t addr, uint32_t len, uint8_t value) {
  if (len != 0) {
    std::memset(bytes(addr, len), value, len);
  }
}

} // namespace sim
