// What outlives a boot: flash, permanent memory, CMOS, variables, PCD tokens,
// and the steps between boots (the OS run, the platform's variable writer).
#include "Internal.h"

#include "module/Guids.h"
#include "module/digest/CopyDigest.h"
#include "module/record/RomImageRecord.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace sim {

// Equal names fall back to the raw bytes of the GUID, so the order is total but not the GUID's
// printed order. Two keys with the same name and vendor are one map entry, which is what lets
// setVariable overwrite.
bool VariableKey::operator<(const VariableKey &other) const {
  if (name != other.name) {
    return name < other.name;
  }
  return std::memcmp(&vendor, &other.vendor, sizeof vendor) < 0;
}

namespace {

// The FV holding a file of this type, if any.
std::optional<uint32_t> FvWithFile(const Memory &mem, const std::vector<uint32_t> &fvs,
                                   uint8_t type) {
  // The order of fvs decides between several matches. An address where OpenFv finds no valid
  // header is skipped, and a file counts only if its header checksum verifies.
  for (uint32_t address : fvs) {
    std::optional<FvView> fv = OpenFv(mem, address);
    if (fv && NextFile(mem, *fv, 0, type, true) != 0) {
      return address;
    }
  }
  return std::nullopt;
}

void CheckRegion(const MachineConfig &c, std::span<const uint8_t> flash) {
  // The sum is taken in 64 bits, so a region may end exactly at 4 GiB: 0xFF000000 + 0x1000000
  // gives 0x100000000 and passes, one byte more fails. A size of zero fails too.
  auto fits = [](uint64_t base, uint64_t size) { return size != 0 && base + size <= 1ull << 32; };
  if (flash.empty() || flash.size() > 0xFFFFFFFFu || !fits(c.flashBase, flash.size())) {
    throw std::invalid_argument("sim: the flash image must be non-empty and end by 4 GiB");
  }
  if (!fits(c.memoryBase, c.memorySize) || !fits(c.tempRamBase, c.tempRamSize) ||
      c.memoryBase % EFI_PAGE_SIZE != 0 || c.memorySize % EFI_PAGE_SIZE != 0) {
    throw std::invalid_argument("sim: memory regions must be page-aligned and end by 4 GiB");
  }
}

// "HobRomImageDigest" for the saved page of record: the digest of its record
// and book, read now, before the OS runs.
std::vector<uint8_t> DigestVariableFor(const Memory &mem, const HOB_ROM_IMAGE &record,
                                       bool corrupt) {
  ROM_IMAGE_DIGEST_VARIABLE v{};
  v.SaveAddress = record.SaveAddress;
  const uint32_t page = static_cast<uint32_t>(record.SaveAddress);
  if (mem.contains(page, ROM_IMAGE_SAVED_SIZE)) {
    ComputeSha256(mem.bytes(page, ROM_IMAGE_SAVED_SIZE), ROM_IMAGE_SAVED_SIZE, &v.PageDigest);
  }
  if (corrupt) {
    v.PageDigest.Bytes[0] ^= 0xFF;
  }
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&v);
  return std::vector<uint8_t>(bytes, bytes + sizeof v);
}

} // namespace

Machine::Machine(MachineConfig config, std::unique_ptr<Cpu> cpu) : s_(std::make_unique<State>()) {
  if (!config.flash.empty() && !config.flashImage.empty()) {
    throw std::invalid_argument("sim: flash and flashImage are both given");
  }
  std::span<const uint8_t> flash =
      config.flash.empty() ? config.flashImage : std::span<const uint8_t>(config.flash);
  CheckRegion(config, flash);
  s_->cpu = cpu ? std::move(cpu) : std::make_unique<NativeCpu>();
  s_->config = std::move(config);
  const MachineConfig &c = s_->config;
  Memory &mem = s_->memory;
  mem.loadFlash(c.flashBase, flash, c.flashHost);
  mem.map({c.tempRamBase, c.tempRamSize, RegionKind::TempRam});
  mem.map({c.memoryBase, c.memorySize, RegionKind::Permanent});
  if (c.digestVariable) {
    s_->pcd[PCD_TOKEN_DIGEST_VARIABLE_LOCKED] = 1;
  }
  s_->config.flash = {}; // the bytes live in flash now
  s_->config.flashImage = {};
  findCoreFvs();
}

void Machine::findCoreFvs() {
  const MachineConfig &c = s_->config;
  Memory &mem = s_->memory;
  s_->coreFvs.clear();
  // A configured list is taken as given, order included, and no search of the flash is made.
  if (!c.coreFvs.empty()) {
    s_->coreFvs = c.coreFvs;
  } else {
    const Region *flash = mem.region(RegionKind::Flash);
    std::vector<uint32_t> fvs =
        findFvs({mem.bytes(flash->base, flash->size), flash->size}, c.flashBase);
    // The boot volume goes first: the one with a PEI core, else one with a SEC core, else the last
    // volume found. The rest follow in the order found, so volumes A, B, C with the PEI core in B
    // give B, A, C. With no volume at all the list stays empty.
    std::optional<uint32_t> boot = FvWithFile(mem, fvs, EFI_FV_FILETYPE_PEI_CORE);
    if (!boot) {
      boot = FvWithFile(mem, fvs, EFI_FV_FILETYPE_SECURITY_CORE);
    }
    if (!boot && !fvs.empty()) {
      boot = fvs.back();
    }
    if (boot) {
      s_->coreFvs.push_back(*boot);
      for (uint32_t fv : fvs) {
        if (fv != *boot) {
          s_->coreFvs.push_back(fv);
        }
      }
    }
  }
}

Machine::~Machine() {
  // The boot holds references to the state's memory and CPU, so it is detached and destroyed while
  // both still exist.
  if (s_->boot) {
    s_->cpu->detach(*s_->boot);
  }
  s_->boot.reset();
}

Cpu &Machine::cpu() { return *s_->cpu; }

Memory &Machine::memory() {
  // Another machine may have taken over the shared addresses since the last use; this swaps the
  // regions back in before the caller touches them.
  s_->memory.makeResident();
  return s_->memory;
}
const MachineConfig &Machine::config() const { return s_->config; }
const std::vector<uint32_t> &Machine::coreFvs() const { return s_->coreFvs; }

// Ends the previous boot and makes a new one current. References to the old boot dangle
// afterwards, and the returned one holds until the next startBoot or reset.
Boot &Machine::startBoot(const BootOptions &options) {
  if (s_->boot) {
    s_->cpu->detach(*s_->boot);
  }
  s_->boot.reset();
  // Started before the Boot is constructed, so that writes to permanent memory from its
  // constructor onwards are recorded along with what the pages held before.
  s_->memory.beginWriteAudit();
  s_->boot.reset(new Boot(*this, options));
  s_->boot->s_->makeLive();
  s_->cpu->attach(*s_->boot);
  return *s_->boot;
}

namespace {
BootReport RunPhases(Boot &boot, uint32_t entry) {
  BootReport report;
  // Assumed true until dispatch returns. A fault in one of the two later phases therefore leaves
  // entryFaulted false but still fills in fault, and the phases after a fault are skipped.
  // Exceptions other than CpuFaultError pass through to the caller.
  report.entryFaulted = true;
  try {
    report.entryStatus = boot.dispatch(entry);
    report.entryFaulted = false;
    boot.installMemoryDiscovered();
    boot.installEndOfPei();
  } catch (const CpuFaultError &e) {
    report.fault = e.fault();
  }
  report.notifies = boot.notifyRuns();
  return report;
}
} // namespace

BootReport Machine::runBoot(const BootOptions &options, uint32_t entry) {
  return RunPhases(startBoot(options), entry);
}

BootReport Machine::runModule(const BootOptions &options) {
  Boot &boot = startBoot(options);
  // The boot is already started here, so when the lookup fails the exception leaves the new boot
  // as the current one.
  std::optional<uint32_t> entry = s_->cpu->symbol("_ModuleEntryPoint");
  if (!entry) {
    throw std::runtime_error("sim: the CPU knows no module entry point");
  }
  return RunPhases(boot, *entry);
}

BootReport Machine::runBoot(const BootOptions &options, EFI_PEIM_ENTRY_POINT2 entry) {
  // The address is narrowed to 32 bits, so the entry function has to lie below 4 GiB.
  return runBoot(options, static_cast<uint32_t>(
                              reinterpret_cast<uintptr_t>(reinterpret_cast<const void *>(entry))));
}

// Null before the first boot and after a reset. A boot stays current through osStep.
Boot *Machine::currentBoot() { return s_->boot.get(); }

void Machine::reset(std::span<const uint8_t> flash) {
  s_->boot.reset();
  s_->memory.reset();
  if (!flash.empty()) {
    CheckRegion(s_->config, flash);
    Memory &mem = s_->memory;
    if (mem.region(RegionKind::Flash)->size == flash.size()) {
      mem.replaceFlash(s_->config.flashBase, flash);
    } else {
      mem.unmap(s_->config.flashBase);
      mem.loadFlash(s_->config.flashBase, flash, s_->config.flashHost);
    }
    findCoreFvs();
  }
  s_->variables.clear();
  s_->cmos = {};
  s_->pcd.clear();
  if (s_->config.digestVariable) {
    s_->pcd[PCD_TOKEN_DIGEST_VARIABLE_LOCKED] = 1;
  }
  s_->runtimeData.clear();
  s_->fullBootRuntimeData.clear();
}

void Machine::osStep(bool scribble) {
  // Ended first, so that the scribbling below is not recorded as writes of the boot. This also
  // empties the list that writtenPages reports.
  s_->memory.endWriteAudit();
  std::vector<std::pair<uint32_t, uint32_t>> keep;
  if (Boot *boot = s_->boot.get()) {
    boot->s_->dropLive();
    const Memory &mem = s_->memory;
    for (const HobInfo &h : boot->hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
      // A HOB too short for the whole structure is skipped, since reading it would run into the
      // next HOB.
      if (h.length < sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
        continue;
      }
      auto m = mem.read<EFI_HOB_MEMORY_ALLOCATION>(h.address);
      if (m.AllocDescriptor.MemoryType != EfiRuntimeServicesData) {
        continue;
      }
      // The range is clipped to permanent memory. With memory at 0x80000000 of size 0x10000000, a
      // HOB at 0x8FFFF000 of length 0x2000 keeps just 0x1000 bytes; one wholly outside gives lo >=
      // hi and is dropped.
      uint64_t lo = std::max<uint64_t>(m.AllocDescriptor.MemoryBaseAddress, s_->config.memoryBase);
      uint64_t hi =
          std::min<uint64_t>(m.AllocDescriptor.MemoryBaseAddress + m.AllocDescriptor.MemoryLength,
                             uint64_t{s_->config.memoryBase} + s_->config.memorySize);
      if (m.AllocDescriptor.MemoryBaseAddress <= 0xFFFFFFFFull && lo < hi) {
        keep.emplace_back(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo));
      }
    }
  }
  // An S3 resume returns to the OS of the last full boot, whose memory map
  // still reserves that boot's runtime data; a full boot starts a new map.
  if (s_->boot && s_->boot->bootMode() == BOOT_ON_S3_RESUME) {
    // The saved list itself is left unchanged, so several resumes in a row all return to the
    // reservations of the same full boot.
    keep.insert(keep.end(), s_->fullBootRuntimeData.begin(), s_->fullBootRuntimeData.end());
  } else {
    std::sort(keep.begin(), keep.end());
    s_->fullBootRuntimeData = keep;
  }
  // The sweep below relies on ascending bases, and the S3 branch has just appended a second list.
  std::sort(keep.begin(), keep.end());
  s_->runtimeData = keep;
  if (!scribble) {
    return;
  }
  // Kept in 64 bits because memory may end exactly at 4 GiB, which does not fit in 32.
  uint64_t at = s_->config.memoryBase;
  uint64_t end = at + s_->config.memorySize;
  Memory &mem = memory();
  // Fills the gaps between kept ranges; at is the first byte not dealt with yet. For memory 0 to
  // 0x8000 with ranges 0x1000+0x2000 and 0x2000+0x3000, it fills 0 to 0x1000, moves to 0x3000,
  // finds no gap, moves to 0x5000, and the tail fills up to 0x8000. The max stops a range nested
  // in an earlier one from moving at backwards.
  for (const auto &[base, length] : keep) {
    if (base > at) {
      mem.fill(static_cast<uint32_t>(at), static_cast<uint32_t>(base - at), kScribble);
    }
    at = std::max<uint64_t>(at, uint64_t{base} + length);
  }
  if (at < end) {
    mem.fill(static_cast<uint32_t>(at), static_cast<uint32_t>(end - at), kScribble);
  }
}

std::vector<std::pair<uint32_t, uint32_t>> Machine::runtimeData() const { return s_->runtimeData; }
std::vector<std::pair<uint32_t, uint32_t>> Machine::lastFullBootRuntimeData() const {
  return s_->fullBootRuntimeData;
}

// Reads the boot's HOBs and RAM copies as they are now, so it belongs before an osStep that
// scribbles, which overwrites memory outside the kept ranges.
void Machine::platformStep(const Boot &boot, DigestVariableStep digest) {
  auto storeDigests = [&](const Memory &mem, const HOB_ROM_IMAGE &record) {
    if (!s_->config.digestVariable) {
      return;
    }
    if (digest == DigestVariableStep::Omit) {
      // Erased rather than left alone, so that no digests from an earlier boot remain.
      eraseVariable(u"HobRomImageDigest", gHobRomImageDigestVariableGuid);
      return;
    }
    setVariable(u"HobRomImageDigest", gHobRomImageDigestVariableGuid,
                DigestVariableFor(mem, record, digest == DigestVariableStep::Corrupt));
  };
  std::optional<uint32_t> hob = boot.findGuidHob(gHobRomImageGuid);
  const Memory &mem = boot.memory();
  if (!hob || !mem.contains(*hob, ROM_IMAGE_RECORD_SIZE)) {
    return;
  }
  std::vector<uint8_t> record = mem.readBytes(*hob, ROM_IMAGE_RECORD_SIZE);
  HOB_ROM_IMAGE r;
  std::memcpy(&r, record.data(), sizeof r);
  uint64_t save = r.SaveAddress;
  // Zero means no saved page. The range is checked before the address is narrowed to 32 bits, as a
  // larger value would otherwise alias a low address.
  if (save == 0 || save > 0xFFFFFFFFull ||
      !mem.contains(static_cast<uint32_t>(save), ROM_IMAGE_RECORD_SIZE)) {
    return;
  }
  if (r.Reuse != 0) {
    // A reuse boot keeps the saved page; its copies may have new files.
    std::optional<std::vector<uint8_t>> named =
        getVariable(u"HobRomImage", gHobRomImageVariableGuid);
    // Stays zero when the variable is absent. As save is nonzero here, the comparison below then
    // fails and the digests are left as they were.
    uint64_t address = 0;
    if (named) {
      std::memcpy(&address, named->data(), std::min<size_t>(named->size(), 8));
    }
    // The count is checked before the loop indexes Fv with it. One entry not marked as copied is
    // enough to keep the stored digests unchanged.
    bool complete = address == save && r.FvCount <= ROM_IMAGE_MAX_FVS;
    for (unsigned i = 0; complete && i < r.FvCount; i++) {
      complete = r.Fv[i].Copied == 1;
    }
    if (complete) {
      storeDigests(mem, r);
    }
    return;
  }
  // The FV2 bookkeeping writes its list into the save page after the save:
  // those bytes may differ from the HOB's.
  std::vector<uint8_t> saved = mem.readBytes(static_cast<uint32_t>(save), ROM_IMAGE_RECORD_SIZE);
  // Takes the HOB's bytes for this span in the local buffer, so the comparison covers everything
  // else and simulated memory is not changed.
  for (size_t i = offsetof(HOB_ROM_IMAGE, Fv2Count); i < offsetof(HOB_ROM_IMAGE, Padding184); i++) {
    saved[i] = record[i];
  }
  if (saved != record) {
    return; // the end-of-PEI save did not happen
  }
  std::vector<uint8_t> value(8);
  std::memcpy(value.data(), &save, 8);
  setVariable(u"HobRomImage", gHobRomImageVariableGuid, std::move(value));
  storeDigests(mem, r);
}

void Machine::setVariable(const std::u16string &name, const EFI_GUID &vendor,
                          std::vector<uint8_t> data, uint32_t attributes) {
  // Replaces attributes and data together when the key exists already.
  s_->variables[{name, vendor}] = {attributes, std::move(data)};
}

std::optional<std::vector<uint8_t>> Machine::getVariable(const std::u16string &name,
                                                         const EFI_GUID &vendor) const {
  auto it = s_->variables.find({name, vendor});
  if (it == s_->variables.end()) {
    return std::nullopt;
  }
  return it->second.data;
}

bool Machine::eraseVariable(const std::u16string &name, const EFI_GUID &vendor) {
  return s_->variables.erase({name, vendor}) != 0;
}

const std::map<VariableKey, Variable> &Machine::variables() const { return s_->variables; }

// A bank other than 0 or 1 throws std::out_of_range; the index needs no check, as a uint8_t cannot
// exceed the 256 bytes of a bank.
uint8_t Machine::cmos(unsigned bank, uint8_t index) const { return s_->cmos.at(bank)[index]; }
void Machine::setCmos(unsigned bank, uint8_t index, uint8_t value) {
  s_->cmos.at(bank)[index] = value;
}

// Hands out the live map, so callers can change tokens between boots. Their changes last until
// reset, which clears the map.
std::map<uint32_t, uint32_t> &Machine::pcdTokens() { return s_->pcd; }

} // namespace sim
