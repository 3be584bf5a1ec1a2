// Simulated 32-bit physical memory: regions mapped into this 32-bit process at
// their own addresses, so that module code can dereference the addresses the
// simulated foundation hands it; a region this process cannot map at its
// address (flash in the top 256 MiB) is held elsewhere (Region::host).
//
// Simulator code reaches simulated memory only through this map (address ->
// bytes, bounds-checked), never by casting an address, so that another runner
// may place the regions elsewhere in its host memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

enum class RegionKind { Flash, TempRam, Permanent };

const char *regionKindName(RegionKind kind);

struct Region {
  uint32_t base = 0;
  uint32_t size = 0;
  RegionKind kind = RegionKind::TempRam;
  // Where this process holds the region's bytes, when not at base (0): flash
  // whose own addresses this process cannot map. Simulator and emulated code
  // see the region at base; only native module code needs both equal.
  uint32_t host = 0;
  [[nodiscard]] uint32_t hostBase() const { return host != 0 ? host : base; }
  // End address, exclusive, in 64 bits so that a region ending at 4 GiB works.
  [[nodiscard]] uint64_t end() const { return uint64_t{base} + size; }
  [[nodiscard]] bool contains(uint32_t addr, uint32_t len) const {
    return addr >= base && uint64_t{addr} + len <= end();
  }
  [[nodiscard]] bool overlaps(uint32_t addr, uint32_t len) const {
    return len != 0 && addr < end() && uint64_t{addr} + len > base;
  }
};

class Memory {
public:
  Memory();
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // Maps a zero-filled region. Throws std::runtime_error with a clear message
  // when the range overlaps another region or cannot be mapped at its address.
  void map(const Region &region);
  // Unmaps the region that starts at base; its addresses return to the
  // process's reservation (if any) so that nothing else lands there.
  void unmap(uint32_t base);

  // Flash is read-only once loaded: any write through a pointer into it faults.
  // loadFlash maps the region, copies the image in and write-protects it;
  // host, when not 0, is where this process holds the bytes (Region::host).
  void loadFlash(uint32_t base, std::span<const uint8_t> image, uint32_t host = 0);
  // Rewrites flash bytes (a flash update between boots); flash stays read-only.
  void patchFlash(uint32_t addr, std::span<const uint8_t> data);

  // Only one Memory occupies the simulated addresses at a time; the others
  // keep their contents aside. Every accessor below makes its Memory resident
  // first; code that dereferences simulated addresses itself (module code)
  // must make sure its machine's memory is resident (Boot::services() does).
  void makeResident() const;
  [[nodiscard]] bool resident() const;

  [[nodiscard]] const std::vector<Region> &regions() const { return regions_; }
  // The region that holds all of [addr, addr + len), or nullptr.
  [[nodiscard]] const Region *regionOf(uint32_t addr, uint32_t len = 1) const;
  [[nodiscard]] const Region *region(RegionKind kind) const;
  [[nodiscard]] bool contains(uint32_t addr, uint32_t len) const {
    return regionOf(addr, len) != nullptr;
  }
  // True when [addr, addr + len) lies inside the flash region.
  [[nodiscard]] bool isFlash(uint32_t addr, uint32_t len) const;
  // Bytes of [addr, addr + len) that lie in flash (any overlap counts).
  [[nodiscard]] uint32_t flashOverlap(uint32_t addr, uint32_t len) const;
  // True when the range touches any region or reserved window.
  [[nodiscard]] bool touchesSimulated(uint32_t addr, uint32_t len) const;

  // Host bytes of [addr, addr + len). Throws std::out_of_range unless the
  // whole range lies inside one region. Writing through the pointer of a
  // flash range faults.
  [[nodiscard]] uint8_t *bytes(uint32_t addr, uint32_t len);
  [[nodiscard]] const uint8_t *bytes(uint32_t addr, uint32_t len) const;

  template <class T> [[nodiscard]] T read(uint32_t addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, bytes(addr, sizeof(T)), sizeof(T));
    return value;
  }
  template <class T> void write(uint32_t addr, const T &value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(bytes(addr, sizeof(T)), &value, sizeof(T));
  }
  // A typed view for editing structures in place (e.g. core data in tests).
  template <class T> [[nodiscard]] T &at(uint32_t addr) {
    return *reinterpret_cast<T *>(bytes(addr, sizeof(T)));
  }

  [[nodiscard]] uint8_t read8(uint32_t addr) const { return read<uint8_t>(addr); }
  [[nodiscard]] uint16_t read16(uint32_t addr) const { return read<uint16_t>(addr); }
  [[nodiscard]] uint32_t read32(uint32_t addr) const { return read<uint32_t>(addr); }
  [[nodiscard]] uint64_t read64(uint32_t addr) const { return read<uint64_t>(addr); }
  void write8(uint32_t addr, uint8_t v) { write(addr, v); }
  void write16(uint32_t addr, uint16_t v) { write(addr, v); }
  void write32(uint32_t addr, uint32_t v) { write(addr, v); }
  void write64(uint32_t addr, uint64_t v) { write(addr, v); }

  [[nodiscard]] std::vector<uint8_t> readBytes(uint32_t addr, uint32_t len) const;
  void writeBytes(uint32_t addr, std::span<const uint8_t> data);
  // Whole pages of permanent memory and temporary RAM are filled without a
  // fault per page, and not at all when they hold that value already.
  void fill(uint32_t addr, uint32_t len, uint8_t value);

  // ---- write audit of permanent memory ----
  // Permanent memory and temporary RAM are write-protected page by page. The
  // first write to a closed page, by anyone (module code storing through a
  // pointer, the simulator's services, a test), faults once; a SIGSEGV
  // handler opens the page and notes that its content is no longer known.
  // beginWriteAudit() closes every page of permanent memory; until
  // endWriteAudit(), each page opened keeps its content from before its first
  // write: a page known to hold one byte value throughout (never written
  // since mapping, or filled whole by fill()) costs nothing, any other page
  // is copied. An audit thus costs one fault per page written, never a copy
  // of the region. Writes the kernel makes on the process's behalf (read(2)
  // into simulated memory) are not seen: the simulator makes none.
  void beginWriteAudit();
  void endWriteAudit();
  // Opens the pages of [addr, addr + len) in permanent memory for writing
  // now, recording them as written (with their content) when an audit runs:
  // for buffers about to be filled, so that they take no fault per page.
  void expectWrites(uint32_t addr, uint32_t len);
  struct WrittenPage {
    uint32_t address;      // page address
    const uint8_t *before; // its 4 KiB at the audit's start
  };
  // Every page of permanent memory opened since beginWriteAudit(), in address
  // order. A page that is not listed holds what it held then. Valid until
  // the next beginWriteAudit() or endWriteAudit().
  [[nodiscard]] std::vector<WrittenPage> writtenPages() const;

  // Every region back to zero, flash to its loaded image, without unmapping.
  // In permanent memory only the pages that hold anything but zero are
  // cleared, so the cost follows the pages used, not the region's size, and
  // they stay mapped for the next boot.
  void reset();
  // Rewrites flash bytes without keeping the old ones for reset(): a new
  // image in the place of the loaded one.
  void replaceFlash(uint32_t addr, std::span<const uint8_t> data);

private:
  struct Mapping {
    Region region;
    uint8_t *host = nullptr;  // nullptr while not resident
    uint8_t *stash = nullptr; // the pages, moved aside while not resident
    // Contents while not resident when they could not be moved aside:
    // non-zero chunks by offset.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> saved;
  };
  struct Audit;
  friend struct Audit;
  void evict();
  [[nodiscard]] const Mapping *mappingOf(uint32_t addr, uint32_t len) const;
  std::vector<Region> regions_;
  std::vector<Mapping> mappings_;
  std::unique_ptr<Audit> audit_; // pages of the permanent region, once mapped
  std::unique_ptr<Audit> temp_;  // pages of temporary RAM: their values, never audited
  [[nodiscard]] Audit *pagesOf(uint32_t addr, uint64_t len) const;
  // For reset(): flash as loaded, kept from the first patchFlash on, and the
  // span [patchedFrom_, patchedTo_) that patches have rewritten since.
  std::vector<uint8_t> flashAsLoaded_;
  uint32_t flashAsLoadedBase_ = 0;
  uint32_t patchedFrom_ = 0, patchedTo_ = 0;
};

// Windows reserved (PROT_NONE) at start-up so that no other mapping, ASan's
// included, lands where simulated regions go: [0xE0000000, 0xF0000000) and
// [0x80000000, 0x90000000). Regions inside them are mapped over the
// reservation; regions elsewhere are mapped where they are free.
struct ReservedWindow {
  uint32_t base;
  uint32_t size;
  bool reserved; // false when the reservation could not be made
};
[[nodiscard]] std::vector<ReservedWindow> reservedWindows();

} // namespace sim
