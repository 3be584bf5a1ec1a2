#include "emu/EmulatedCpu.h"

#include "sim/Sim.h"
#include "te/MapFile.h"
#include "te/PeimFile.h"
#include "te/TeImage.h"

#include "fvimage/FvImage.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace emu {
namespace {

// Thunks and the sentinel live on a guest page of their own, outside every
// simulated region: one RET per thunk, each 16 bytes apart. The page is the
// local APIC's, which no platform's flash or memory covers, so that flash
// keeps every address up to 4 GiB.
constexpr uint32_t kThunkPage = 0xFEE00000u;
constexpr uint32_t kThunkStride = 16;
constexpr uint32_t kMaxThunks = 0xF00 / kThunkStride;
constexpr uint32_t kSentinel = kThunkPage + 0xFF0;
constexpr uint32_t kPage = 0x1000;

// Writes this far below the stack base are watched: pushes and frames that
// run out of the stack land here first.
constexpr uint32_t kStackGuard = 0x1000;

// Not measuring, the stack is RAM where stores cost least that way: a store
// to guest RAM takes Unicorn through a check for code on the page that
// allocates, and ASan's allocator makes that three times slower than MMIO.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kStackInRam = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kStackInRam = false;
#else
constexpr bool kStackInRam = true;
#endif
#else
constexpr bool kStackInRam = true;
#endif

uint32_t PageRound(uint32_t size) { return (size + kPage - 1) & ~(kPage - 1); }

// Simulated memory mapped as MMIO: its host bytes and guest address.
struct DataRange {
  uint8_t *host = nullptr;
  uint32_t base = 0;
  EmulatedCpu::State *state = nullptr;
};

struct Engine {
  uc_engine *uc = nullptr;
  // The MMIO ranges' callbacks hold pointers into this list.
  std::vector<std::unique_ptr<DataRange>> data;
  // Instructions per translated block, by address and size: decoded once.
  // Both halves of the key are hashed: std::hash of a 64-bit key keeps only
  // its low 32 bits where size_t is 32-bit, and would file every block of a
  // size in one bucket. A direct-mapped cache in front holds the blocks that
  // run now.
  struct BlockHash {
    size_t operator()(uint64_t key) const {
      return static_cast<size_t>((key >> 32) * 0x9E3779B1u) ^ static_cast<size_t>(key);
    }
  };
  std::unordered_map<uint64_t, uint32_t, BlockHash> blockInstructions;
  struct CachedBlock {
    uint64_t key = 0; // 0: empty (no block has size 0)
    uint32_t instructions = 0;
  };
  static constexpr size_t kCacheSize = 1024;
  std::array<CachedBlock, kCacheSize> cache{};
  ~Engine() {
    if (uc != nullptr) {
      uc_close(uc);
    }
  }
};

struct Disassembler {
  csh handle = 0;
  Disassembler() {
    if (cs_open(CS_ARCH_X86, CS_MODE_32, &handle) != CS_ERR_OK) {
      throw std::runtime_error("emu: cannot open the disassembler");
    }
  }
  ~Disassembler() { cs_close(&handle); }
  Disassembler(const Disassembler &) = delete;
  Disassembler &operator=(const Disassembler &) = delete;
  // The instructions in [address, address + size) of the guest's memory.
  uint32_t count(uc_engine *uc, uint32_t address, uint32_t size) const {
    std::vector<uint8_t> code(size);
    if (size == 0 || uc_mem_read(uc, address, code.data(), size) != UC_ERR_OK) {
      return 0;
    }
    const uint8_t *at = code.data();
    size_t left = size;
    uint64_t pc = address;
    cs_insn *insn = cs_malloc(handle);
    uint32_t n = 0;
    while (left > 0 && cs_disasm_iter(handle, &at, &left, &pc, insn)) {
      n++;
    }
    cs_free(insn, 1);
    // Bytes the decoder cannot read are one instruction each, as the
    // emulator runs them (or faults at them).
    return n + static_cast<uint32_t>(left > 0 ? 1 : 0);
  }
};

void Check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("emu: ") + what + ": " + uc_strerror(err));
  }
}

} // namespace

std::vector<Symbol> readMapFile(const std::filesystem::path &path) {
  std::vector<Symbol> symbols;
  for (const te::MapSymbol &s : te::readImageMap(path).symbols) {
    symbols.push_back({s.rva, te::undecoratedName(s.name)});
  }
  if (symbols.empty()) {
    throw std::runtime_error("emu: " + path.string() + " lists no symbol");
  }
  return symbols;
}

const Symbol *symbolAt(const std::vector<Symbol> &symbols, uint32_t rva) {
  auto it = std::upper_bound(symbols.begin(), symbols.end(), rva,
                             [](uint32_t value, const Symbol &s) { return value < s.rva; });
  return it == symbols.begin() ? nullptr : &*(it - 1);
}

ModuleImage loadModuleImage(const std::filesystem::path &te, const std::filesystem::path &map,
                            const std::filesystem::path &stackFigure) {
  ModuleImage image;
  image.te = te::readFile(te);
  image.symbols = readMapFile(map);
  image.fileName = te::gFvShadowPeimFileGuid;
  std::ifstream in(stackFigure);
  uint32_t depth = 0;
  if (in >> depth) {
    image.staticStackDepth = depth;
  }
  return image;
}

struct EmulatedCpu::State {
  ModuleImage image;
  Limits limits;
  std::vector<sim::HostFunction> thunks;
  // The flash last scanned for the module's file, and what was found.
  struct Scan {
    uint32_t bootFv = 0;
    std::vector<uint8_t> flash;
    uint32_t teOffset = 0, teSize = 0; // TE header from the flash base; size 0: none
  } scanned;
  std::map<const void *, uint32_t> thunkIndex;

  // The current boot.
  sim::Boot *boot = nullptr;
  uint32_t imageBase = 0, imageEnd = 0, teHeader = 0;
  uint32_t stackBase = 0, stackTop = 0; // the boot's, read once: the hooks run per block
  uint32_t guardBegin = 0; // writes from here to stackTop are watched, where mapped as MMIO
  // Not measuring: the pages mapped as MMIO, watched.
  uint32_t watchBegin = 0, watchEnd = 0;
  bool inFlash = false;
  uint32_t codeBegin = 0, codeEnd = 0; // pages of the TE copy in temporary RAM, if any
  uint32_t flashBase = 0;
  uint64_t flashEnd = 0;                        // exclusive: flash may end at 4 GiB
  std::vector<bool> flashRead;                  // per byte of flash: read by module code this boot
  std::vector<std::unique_ptr<Engine>> engines; // one per nesting depth
  uint32_t enginesTeHeader = 0;
  std::vector<uint8_t> enginesCode; // the image's bytes as the engines translated them
  bool ranOutsideImage = false;     // a block outside the image and the thunks ran
  unsigned depth = 0;
  sim::CpuFigures figures;

  // The call in progress at the innermost depth.
  uint64_t callInstructions = 0;
  uint32_t returnSlot = 0;
  std::optional<sim::CpuFault> fault;
  std::exception_ptr error;

  // The stack's depth, from ESP at each block's start and from the lowest
  // stack address written (0: none yet). A call into a thunk pushes its
  // return address as its last write; the thunk's RET is no module
  // instruction, so that slot counts no more than it did per instruction.
  uint32_t lowestBlockEsp = 0, lowestWrite = 0;
  uint32_t lastWrite = 0, lowestBeforeLastWrite = 0;
  bool lastWriteLowered = false;
  Disassembler disassembler;

  void raiseAt(uc_engine *uc, const std::string &kind, uint32_t eip,
               std::optional<uint32_t> address) {
    if (!fault) {
      fault = sim::CpuFault{kind, eip, functionAt(eip), address};
    }
    uc_emu_stop(uc);
  }

  [[nodiscard]] std::string functionAt(uint32_t eip) const {
    if (eip < imageBase || eip >= imageEnd) {
      return "";
    }
    const Symbol *s = symbolAt(image.symbols, eip - imageBase);
    return s != nullptr ? s->name : "";
  }
  void raise(uc_engine *uc, const std::string &kind, std::optional<uint32_t> address) {
    uint32_t eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (!fault) {
      fault = sim::CpuFault{kind, eip, functionAt(eip), address};
    }
    uc_emu_stop(uc);
  }
  Engine &engine();

  // Not measuring, the stack is filled with this at the boot's start, and the
  // lowest word that differs is the lowest written.
  static constexpr uint8_t kStackFill = 0xA5;
  void findLowestWrite() {
    const uint32_t limit = lowestWrite != 0 ? lowestWrite : stackTop;
    if (limit <= stackBase) {
      return;
    }
    const uint8_t *bytes = boot->memory().bytes(stackBase, limit - stackBase);
    const uint8_t *found =
        std::find_if(bytes, bytes + (limit - stackBase), [](uint8_t b) { return b != kStackFill; });
    if (found != bytes + (limit - stackBase)) {
      lowestWrite = stackBase + (static_cast<uint32_t>(found - bytes) & ~3u);
    }
  }
};

namespace {

EmulatedCpu::State &From(void *user) { return *static_cast<EmulatedCpu::State *>(user); }

// A thunk is about to run its RET: the host function runs first and sets
// EAX and EDX.
__attribute__((noinline)) void OnThunk(uc_engine *uc, EmulatedCpu::State &s, uint32_t eip,
                                       uint32_t esp) {
  uint32_t index = (eip - kThunkPage) / kThunkStride;
  if (index >= s.thunks.size() || (eip - kThunkPage) % kThunkStride != 0) {
    s.raise(uc, "jump into the thunk page", eip);
    return;
  }
  // EFIAPI arguments sit above the return address; 64 bytes cover every
  // service's.
  uint8_t arguments[64] = {};
  sim::Memory &mem = s.boot->memory();
  if (mem.contains(esp + 4, sizeof arguments)) {
    std::memcpy(arguments, mem.bytes(esp + 4, sizeof arguments), sizeof arguments);
  } else if (mem.contains(esp + 4, 16)) {
    std::memcpy(arguments, mem.bytes(esp + 4, 16), 16);
  }
  try {
    uint64_t result = s.thunks[index].invoke(arguments);
    auto eax = static_cast<uint32_t>(result), edx = static_cast<uint32_t>(result >> 32);
    uc_reg_write(uc, UC_X86_REG_EAX, &eax);
    uc_reg_write(uc, UC_X86_REG_EDX, &edx);
  } catch (const sim::CpuFaultError &e) {
    // A service refused the call: the fault lies with its caller.
    uint32_t caller = 0;
    if (s.boot->memory().contains(esp, 4)) {
      caller = s.boot->memory().read32(esp);
    }
    if (!s.fault) {
      s.fault = e.fault();
      s.fault->eip = caller;
      s.fault->function = s.functionAt(caller);
    }
    uc_emu_stop(uc);
  } catch (...) {
    // No exception may cross the emulator: it is rethrown once it stopped.
    s.error = std::current_exception();
    uc_emu_stop(uc);
  }
}

// Runs before every instruction on the thunk page only: the thunks' RETs
// and the sentinel.
__attribute__((no_sanitize("address", "undefined"))) void
OnThunkCode(uc_engine *uc, uint64_t address, uint32_t, void *user) {
  EmulatedCpu::State &s = From(user);
  const auto eip = static_cast<uint32_t>(address);
  if (eip == kSentinel) {
    return;
  }
  uint32_t esp = 0;
  uc_reg_read(uc, UC_X86_REG_ESP, &esp);
  if (s.lastWriteLowered && s.lastWrite == esp) {
    s.lowestWrite = s.lowestBeforeLastWrite;
    s.lastWriteLowered = false;
  }
  OnThunk(uc, s, eip, esp);
}

// Runs before every translated block of module code: counts its
// instructions, holds the budget, and checks ESP as it stands at the block's
// start. Small, and kept out of the sanitizers' reach.
__attribute__((no_sanitize("address", "undefined"))) void OnBlock(uc_engine *uc, uint64_t address,
                                                                  uint32_t size, void *user) {
  EmulatedCpu::State &s = From(user);
  const auto eip = static_cast<uint32_t>(address);
  if (eip - kThunkPage < kPage) {
    return;
  }
  if (eip - s.imageBase >= s.imageEnd - s.imageBase) {
    s.ranOutsideImage = true;
  }
  Engine &e = *s.engines[s.depth - 1];
  const uint64_t key = (address << 32) | size;
  Engine::CachedBlock &cached = e.cache[(eip ^ (eip >> 10) ^ size) % Engine::kCacheSize];
  if (cached.key != key) {
    auto it = e.blockInstructions.find(key);
    if (it == e.blockInstructions.end()) {
      it = e.blockInstructions.emplace(key, s.disassembler.count(uc, eip, size)).first;
    }
    cached = {key, it->second};
  }
  const uint32_t n = cached.instructions;
  if (s.callInstructions + n > s.limits.instructionBudget) {
    s.figures.instructions += s.limits.instructionBudget - s.callInstructions + 1;
    s.callInstructions = s.limits.instructionBudget + 1;
    s.raiseAt(uc, "instruction budget", eip, std::nullopt);
    return;
  }
  s.figures.instructions += n;
  s.callInstructions += n;
  uint32_t esp = 0;
  uc_reg_read(uc, UC_X86_REG_ESP, &esp);
  if (esp < s.lowestBlockEsp || s.lowestBlockEsp == 0) {
    s.lowestBlockEsp = esp;
  }
  if (esp < s.stackBase) {
    s.raiseAt(uc, "stack overflow", eip, esp);
  } else if (esp > s.returnSlot) {
    s.raiseAt(uc, "return elsewhere than the sentinel", eip, eip);
  }
}

// Runs before every write to the stack or the guard below it (from the MMIO
// store of temporary RAM, which holds the stack). A write below the stack
// base is an overflow when it is the stack's own: ESP already below the base,
// or the write within a PUSHA's reach below ESP (a push or call stores before
// it lowers ESP). Other writes there (the module's data, where its image lies
// below the stack) are no overflow.
__attribute__((no_sanitize("address", "undefined"))) void
OnStackWrite(uc_engine *uc, EmulatedCpu::State &s, uint32_t at) {
  if (at < s.stackBase) {
    uint32_t esp = 0;
    uc_reg_read(uc, UC_X86_REG_ESP, &esp);
    if (esp < s.stackBase || at >= esp - 32) {
      s.raise(uc, "stack overflow", at);
    }
    return;
  }
  s.lastWrite = at;
  s.lastWriteLowered = at < s.lowestWrite || s.lowestWrite == 0;
  if (s.lastWriteLowered) {
    s.lowestBeforeLastWrite = s.lowestWrite;
    s.lowestWrite = at;
  }
}

bool OnUnmapped(uc_engine *uc, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
  const char *kind = type == UC_MEM_WRITE_UNMAPPED   ? "unmapped write"
                     : type == UC_MEM_FETCH_UNMAPPED ? "unmapped fetch"
                                                     : "unmapped read";
  From(user).raise(uc, kind, static_cast<uint32_t>(address));
  return false;
}

bool OnProtected(uc_engine *uc, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
  EmulatedCpu::State &s = From(user);
  const auto at = static_cast<uint32_t>(address);
  const bool flash = at >= s.flashBase && at < s.flashEnd;
  // The thunk page is the emulator's, not simulated memory, and mapped for
  // fetches only: code may run its RETs, never read or write it.
  const bool thunks = at - kThunkPage < kPage;
  const char *kind = type == UC_MEM_WRITE_PROT   ? (flash ? "flash write" : "unmapped write")
                     : type == UC_MEM_FETCH_PROT ? "fetch from non-executable memory"
                     : thunks                    ? "unmapped read"
                                                 : "read of unreadable memory";
  s.raise(uc, kind, at);
  return false;
}

// Reads of the module's own image (its constants, where it runs in place)
// are not reads of the flash it inspects. The image's bytes start at the TE
// header: the stripped headers' span below it holds the file's own headers.
void OnFlashRead(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user) {
  EmulatedCpu::State &s = From(user);
  for (uint64_t at = address; at < address + static_cast<uint64_t>(size); at++) {
    if ((at < s.teHeader || at >= s.imageEnd) && at >= s.flashBase &&
        at - s.flashBase < s.flashRead.size() && !s.flashRead[at - s.flashBase]) {
      s.flashRead[at - s.flashBase] = true;
      s.figures.flashBytesReadDirectly++;
    }
  }
}

uint32_t OnIn(uc_engine *, uint32_t port, int size, void *user) {
  EmulatedCpu::State &s = From(user);
  uint32_t value = 0;
  for (int i = 0; i < size; i++) {
    value |= uint32_t{s.boot->ioRead8(static_cast<uint16_t>(port + i))} << (8 * i);
  }
  return value;
}

void OnOut(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
  EmulatedCpu::State &s = From(user);
  for (int i = 0; i < size; i++) {
    s.boot->ioWrite8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
  }
}

void OnInterrupt(uc_engine *uc, uint32_t number, void *user) {
  From(user).raise(uc, "interrupt " + std::to_string(number), std::nullopt);
}

bool OnInvalid(uc_engine *uc, void *user) {
  From(user).raise(uc, "invalid opcode", std::nullopt);
  return false;
}

// Simulated memory that holds no guest code is mapped as MMIO over the host
// bytes that back it: Unicorn takes every store to guest RAM through its check
// for code on the page, which allocates, and MMIO stores skip it.
// Called for every guest load and store there, and kept out of the
// sanitizers' reach as the block hook is: the simulator maps these bytes
// itself, outside what ASan tracks.
template <typename T>
__attribute__((no_sanitize("address", "undefined"))) T Load(const uint8_t *at) {
  T value;
  __builtin_memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
__attribute__((no_sanitize("address", "undefined"))) void Store(uint8_t *at, uint64_t value) {
  const auto narrow = static_cast<T>(value);
  __builtin_memcpy(at, &narrow, sizeof narrow);
}

__attribute__((no_sanitize("address", "undefined"))) uint64_t
OnMmioRead(uc_engine *, uint64_t offset, unsigned size, void *range) {
  const uint8_t *at = static_cast<const DataRange *>(range)->host + offset;
  switch (size) {
  case 1:
    return Load<uint8_t>(at);
  case 2:
    return Load<uint16_t>(at);
  case 4:
    return Load<uint32_t>(at);
  default:
    return Load<uint64_t>(at);
  }
}

// Stores to the stack and the guard below it are watched here, with no
// memory hook: a hook would send every load and store of the guest through
// the emulator's slow path.
__attribute__((no_sanitize("address", "undefined"))) void
OnMmioWrite(uc_engine *uc, uint64_t offset, unsigned size, uint64_t value, void *data) {
  const DataRange &range = *static_cast<const DataRange *>(data);
  EmulatedCpu::State &s = *range.state;
  const uint32_t address = range.base + static_cast<uint32_t>(offset);
  if (address - s.guardBegin < s.stackTop - s.guardBegin) {
    OnStackWrite(uc, s, address);
  }
  uint8_t *at = range.host + offset;
  switch (size) {
  case 1:
    Store<uint8_t>(at, value);
    break;
  case 2:
    Store<uint16_t>(at, value);
    break;
  case 4:
    Store<uint32_t>(at, value);
    break;
  default:
    Store<uint64_t>(at, value);
  }
}

void MapData(Engine &e, EmulatedCpu::State &s, uint32_t base, uint32_t size, uint8_t *host) {
  if (size != 0) {
    e.data.push_back(std::make_unique<DataRange>(DataRange{host, base, &s}));
    DataRange *range = e.data.back().get();
    Check(uc_mmio_map(e.uc, base, size, OnMmioRead, range, OnMmioWrite, range),
          "cannot map simulated memory");
  }
}

} // namespace

Engine &EmulatedCpu::State::engine() {
  while (engines.size() <= depth) {
    auto e = std::make_unique<Engine>();
    Check(uc_open(UC_ARCH_X86, UC_MODE_32, &e->uc), "cannot open the emulator");
    uc_engine *uc = e->uc;
    sim::Memory &mem = boot->memory();
    for (const sim::Region &r : mem.regions()) {
      uint8_t *host = mem.bytes(r.base, r.size);
      const uint32_t size = PageRound(r.size);
      if (r.kind == sim::RegionKind::Flash) {
        Check(uc_mem_map_ptr(uc, r.base, size, UC_PROT_READ | UC_PROT_EXEC, host),
              "cannot map simulated memory");
        continue;
      }
      // The TE copy's pages, where it runs from temporary RAM, are RAM the
      // guest may run. Measuring, the rest is MMIO, where the stack is
      // watched; otherwise only the watched pages (the guard below the stack,
      // and the stack where it is not RAM) are, the rest RAM without
      // execution.
      const uint32_t end = r.base + size;
      auto clip = [&](uint32_t at) { return std::clamp(at, r.base, end); };
      const uint32_t code = clip(codeBegin), codeStop = clip(codeEnd);
      const uint32_t watch = limits.measure ? r.base : clip(watchBegin);
      const uint32_t watchStop = limits.measure ? end : clip(watchEnd);
      for (uint32_t at = r.base; at < end;) {
        uint32_t next = end;
        for (uint32_t edge : {code, codeStop, watch, watchStop}) {
          if (edge > at && edge < next) {
            next = edge;
          }
        }
        if (at >= code && at < codeStop) {
          Check(uc_mem_map_ptr(uc, at, next - at, UC_PROT_ALL, host + (at - r.base)),
                "cannot map simulated memory");
        } else if (at >= watch && at < watchStop) {
          MapData(*e, *this, at, next - at, host + (at - r.base));
        } else {
          Check(
              uc_mem_map_ptr(uc, at, next - at, UC_PROT_READ | UC_PROT_WRITE, host + (at - r.base)),
              "cannot map simulated memory");
        }
        at = next;
      }
    }
    Check(uc_mem_map(uc, kThunkPage, kPage, UC_PROT_EXEC), "cannot map thunks");
    std::vector<uint8_t> rets(kPage, 0xC3);
    Check(uc_mem_write(uc, kThunkPage, rets.data(), rets.size()), "cannot write thunks");
    uc_hook hook;
    Check(uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(OnBlock), this, 1, 0),
          "hook");
    Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(OnThunkCode), this,
                      uint64_t{kThunkPage}, uint64_t{kThunkPage} + kPage - 1),
          "hook");
    Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(OnUnmapped), this,
                      1, 0),
          "hook");
    Check(
        uc_hook_add(uc, &hook, UC_HOOK_MEM_PROT, reinterpret_cast<void *>(OnProtected), this, 1, 0),
        "hook");
    if (limits.measure && flashEnd > flashBase) {
      Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(OnFlashRead), this,
                        uint64_t{flashBase}, flashEnd - 1),
            "hook");
    }
    Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnIn), this, 1, 0,
                      UC_X86_INS_IN),
          "hook");
    Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(OnOut), this, 1, 0,
                      UC_X86_INS_OUT),
          "hook");
    Check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), this, 1, 0),
          "hook");
    Check(uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(OnInvalid), this, 1,
                      0),
          "hook");
    engines.push_back(std::move(e));
  }
  return *engines[depth];
}

EmulatedCpu::EmulatedCpu(ModuleImage image, Limits limits) : s_(std::make_unique<State>()) {
  s_->image = std::move(image);
  s_->limits = limits;
  (void)te::inspectTe(s_->image.te);
}

EmulatedCpu::~EmulatedCpu() = default;

uint32_t EmulatedCpu::expose(const sim::HostFunction &function) {
  auto it = s_->thunkIndex.find(function.function);
  if (it != s_->thunkIndex.end()) {
    return kThunkPage + it->second * kThunkStride;
  }
  if (s_->thunks.size() >= kMaxThunks) {
    throw std::runtime_error("emu: too many host functions for the thunk page");
  }
  auto index = static_cast<uint32_t>(s_->thunks.size());
  s_->thunks.push_back(function);
  s_->thunkIndex[function.function] = index;
  return kThunkPage + index * kThunkStride;
}

namespace {
// Records in s.scanned where the TE image of the module's first readable
// file lies, its FV the boot FV if that one holds one.
void findInFlash(EmulatedCpu::State &s, uint32_t flashBase) {
  std::vector<fvimage::VolumeInfo> volumes = fvimage::scan(s.scanned.flash);
  std::stable_partition(volumes.begin(), volumes.end(), [&](const fvimage::VolumeInfo &v) {
    return flashBase + v.offset == s.scanned.bootFv;
  });
  for (const fvimage::VolumeInfo &v : volumes) {
    for (const fvimage::FileInfo &f : v.files) {
      if (f.type != EFI_FV_FILETYPE_PEIM ||
          std::memcmp(&f.name, &s.image.fileName, sizeof f.name) != 0) {
        continue;
      }
      std::span<const uint8_t> file(s.scanned.flash.data() + f.offset, f.size);
      try {
        const auto offset = static_cast<uint32_t>(te::findTeInPeimFile(file));
        s.scanned.teOffset = f.offset + offset;
        s.scanned.teSize = f.size - offset;
        return;
      } catch (const te::Error &) {
        // A file whose sections cannot be read carries no image to run.
      }
    }
  }
}
} // namespace

void EmulatedCpu::attach(sim::Boot &boot) {
  State &s = *s_;
  s.boot = &boot;
  s.depth = 0;
  s.figures = {};
  s.figures.stackTop = boot.stackTop();
  s.stackBase = boot.stackBase();
  s.stackTop = boot.stackTop();
  s.guardBegin = s.stackBase > kStackGuard ? s.stackBase - kStackGuard : 0;
  if (!s.limits.measure) {
    const uint32_t watchBegin = s.guardBegin & ~(kPage - 1);
    const uint32_t watchEnd = PageRound(kStackInRam ? s.stackBase : s.stackTop);
    if (watchBegin != s.watchBegin || watchEnd != s.watchEnd) {
      s.engines.clear(); // mapped for another stack
      s.watchBegin = watchBegin;
      s.watchEnd = watchEnd;
    }
  }
  s.lowestBlockEsp = s.lowestWrite = 0;
  if (!s.limits.measure) {
    boot.memory().fill(s.stackBase, s.stackTop - s.stackBase, State::kStackFill);
  }
  s.lastWrite = s.lowestBeforeLastWrite = 0;
  s.lastWriteLowered = false;
  sim::Memory &mem = boot.memory();
  for (const sim::Region &r : mem.regions()) {
    if (r.overlaps(kThunkPage, kPage)) {
      throw std::runtime_error("emu: simulated memory covers the thunk page " +
                               fvimage::hex(kThunkPage));
    }
  }
  const sim::Region *flash = mem.region(sim::RegionKind::Flash);
  s.flashBase = flash != nullptr ? flash->base : 0;
  s.flashEnd = flash != nullptr ? flash->end() : 0;
  s.flashRead.assign(flash != nullptr ? flash->size : 0, false);

  // The module's file in flash, boot FV first: it runs in place. Flash is
  // scanned again only when its bytes (or the boot FV) changed.
  const uint32_t bootFv = boot.machine().coreFvs().empty() ? 0 : boot.machine().coreFvs()[0];
  const uint8_t *flashBytes = flash != nullptr ? mem.bytes(flash->base, flash->size) : nullptr;
  bool flashChanged = false;
  if (flash != nullptr && (s.scanned.bootFv != bootFv || s.scanned.flash.size() != flash->size ||
                           std::memcmp(s.scanned.flash.data(), flashBytes, flash->size) != 0)) {
    s.scanned = {bootFv, std::vector<uint8_t>(flashBytes, flashBytes + flash->size), 0, 0};
    findInFlash(s, flash->base);
    flashChanged = true;
  }
  s.inFlash = flash != nullptr && s.scanned.teSize != 0;
  s.codeBegin = s.codeEnd = 0;
  s.teHeader = s.inFlash ? flash->base + s.scanned.teOffset : 0;
  uint32_t teSize = s.inFlash ? s.scanned.teSize : 0;
  if (!s.inFlash) {
    // A copy rebased into temporary RAM, its image base page-aligned.
    std::vector<uint8_t> copy = s.image.te;
    EFI_TE_IMAGE_HEADER header;
    std::memcpy(&header, copy.data(), sizeof header);
    teSize = static_cast<uint32_t>(copy.size());
    uint32_t base = boot.reserveTempTop(PageRound(teSize + header.StrippedSize), kPage);
    s.codeBegin = base;
    s.codeEnd = base + PageRound(teSize + header.StrippedSize);
    s.teHeader = base + header.StrippedSize - static_cast<uint32_t>(sizeof header);
    te::rebaseTe(copy, s.teHeader);
    mem.writeBytes(s.teHeader, copy);
  }
  // Engines are kept from boot to boot while the code they translated lies
  // where it lay, unchanged: the module's image at the same address with the
  // same bytes (in flash, whatever else of flash changed, or the copy in
  // temporary RAM rewritten), and no code run outside it, whose bytes
  // may have changed since.
  const uint8_t *code = mem.bytes(s.teHeader, teSize);
  if (s.teHeader != s.enginesTeHeader || s.ranOutsideImage ||
      (flashChanged &&
       !std::equal(code, code + teSize, s.enginesCode.begin(), s.enginesCode.end()))) {
    s.engines.clear();
    s.enginesTeHeader = s.teHeader;
    s.enginesCode.assign(code, code + teSize);
    s.ranOutsideImage = false;
  }
  EFI_TE_IMAGE_HEADER header = mem.read<EFI_TE_IMAGE_HEADER>(s.teHeader);
  s.imageBase = static_cast<uint32_t>(header.ImageBase);
  te::TeInfo info = te::inspectTe(mem.readBytes(s.teHeader, teSize));
  uint32_t end = 0;
  for (const te::SectionInfo &section : info.sections) {
    end = std::max(end, section.virtualAddress + section.virtualSize);
  }
  s.imageEnd = s.imageBase + end;
}

void EmulatedCpu::detach(sim::Boot &boot) {
  if (s_->boot == &boot) {
    s_->boot = nullptr;
  }
}

uint32_t EmulatedCpu::call(uint32_t function, const std::vector<uint32_t> &arguments) {
  State &s = *s_;
  if (s.boot == nullptr) {
    throw std::logic_error("emu: a call into module code outside a boot");
  }
  s.boot->memory().makeResident();
  uint32_t esp = s.boot->stackTop();
  if (s.depth > 0) {
    // Below the frames of the call that is waiting in a host function.
    uc_reg_read(s.engines[s.depth - 1]->uc, UC_X86_REG_ESP, &esp);
    esp = (esp - 64) & ~15u;
  }
  Engine &e = s.engine();
  uc_x86_mmr idtr{0, s.boot->idtBase(), 256 * 8 - 1, 0};
  Check(uc_reg_write(e.uc, UC_X86_REG_IDTR, &idtr), "cannot set IDTR");
  std::vector<uint32_t> frame{kSentinel};
  frame.insert(frame.end(), arguments.begin(), arguments.end());
  esp -= static_cast<uint32_t>(4 * frame.size());
  s.boot->memory().writeBytes(
      esp, std::span(reinterpret_cast<const uint8_t *>(frame.data()), 4 * frame.size()));

  const uint64_t outerInstructions = s.callInstructions;
  const uint32_t outerSlot = s.returnSlot;
  s.callInstructions = 0;
  s.returnSlot = esp;
  uint32_t zero = 0;
  uc_reg_write(e.uc, UC_X86_REG_ESP, &esp);
  uc_reg_write(e.uc, UC_X86_REG_EBP, &zero);
  uc_reg_write(e.uc, UC_X86_REG_EAX, &zero);
  s.depth++;
  uc_err err = uc_emu_start(e.uc, function, kSentinel, 0, 0);
  s.depth--;
  if (!s.limits.measure && s.depth == 0) {
    s.findLowestWrite();
  }
  s.callInstructions = outerInstructions;
  s.returnSlot = outerSlot;

  uint32_t eip = 0, eax = 0;
  uc_reg_read(e.uc, UC_X86_REG_EIP, &eip);
  uc_reg_read(e.uc, UC_X86_REG_EAX, &eax);
  if (s.error) {
    std::exception_ptr error = s.error;
    s.error = nullptr;
    std::rethrow_exception(error);
  }
  if (!s.fault && err != UC_ERR_OK) {
    s.fault = sim::CpuFault{uc_strerror(err), eip, s.functionAt(eip), std::nullopt};
  }
  if (!s.fault && eip != kSentinel) {
    s.fault = sim::CpuFault{"return elsewhere than the sentinel", eip, s.functionAt(eip), eip};
  }
  if (s.fault) {
    sim::CpuFault fault = *s.fault;
    s.fault.reset();
    throw sim::CpuFaultError(fault);
  }
  return eax;
}

EFI_STATUS EmulatedCpu::callEntryPoint(uint32_t entry, uint32_t fileHandle, uint32_t services) {
  return call(entry, {fileHandle, services});
}

EFI_STATUS EmulatedCpu::callNotify(uint32_t callback, uint32_t services, uint32_t descriptor,
                                   uint32_t ppi) {
  return call(callback, {services, descriptor, ppi});
}

BOOLEAN EmulatedCpu::callHook(uint32_t hook, uint32_t services) {
  // A BOOLEAN comes back in AL; the rest of EAX is undefined.
  return static_cast<BOOLEAN>(call(hook, {services}) & 0xFF);
}

std::optional<uint32_t> EmulatedCpu::symbol(const std::string &name) const {
  if (s_->boot == nullptr) {
    return std::nullopt;
  }
  if (name == "_ModuleEntryPoint") {
    EFI_TE_IMAGE_HEADER header = s_->boot->memory().read<EFI_TE_IMAGE_HEADER>(s_->teHeader);
    return s_->imageBase + header.AddressOfEntryPoint;
  }
  for (const Symbol &symbol : s_->image.symbols) {
    if (symbol.name == name) {
      return s_->imageBase + symbol.rva;
    }
  }
  return std::nullopt;
}

std::optional<sim::CpuFigures> EmulatedCpu::figures() const {
  sim::CpuFigures f = s_->figures;
  const uint32_t block = s_->lowestBlockEsp, write = s_->lowestWrite;
  f.lowestEsp = block == 0 ? write : write == 0 ? block : std::min(block, write);
  f.placement = s_->inFlash ? "flash" : "temporary RAM";
  f.teHeader = s_->teHeader;
  f.staticStackDepth = s_->image.staticStackDepth;
  return f;
}

void EmulatedCpu::refuse(const std::string &message) {
  throw sim::CpuFaultError(sim::CpuFault{"bad service call: " + message, 0, "", std::nullopt});
}

} // namespace emu
