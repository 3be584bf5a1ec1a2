#include "Rig.h"

#include "emu/EmulatedCpu.h"
#include "judge/Judge.h"
#include "module/Guids.h"
#include "module/entry/Entry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace rig {

namespace {

// Enough permanent memory for the platform's three copies (64 KiB) and the
// save page, and little enough to put back and audit after every boot.
constexpr uint32_t kMemoryBase = 0x80000000u;
constexpr uint32_t kMemorySize = 0x80000u;
// Replaces the temporary RAM size in the loaded platform's configuration, for the probe machine
// and the real one alike.
constexpr uint32_t kTempRamSize = 0x60000u;
constexpr uint32_t kSetupSize = 402;

// Keeps the low 32 bits only, so the result names the object just when it lies below 4 GiB, as
// simulated addresses do.
uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The two statuses a callback may return. The entry point is held to a stricter rule in check():
// EFI_SUCCESS alone.
bool ModuleStatus(EFI_STATUS status) { return status == EFI_SUCCESS || status == EFI_UNSUPPORTED; }

std::string Hex(uint64_t value) { return fvimage::hex(value); }

} // namespace

// These strings equal the courses check() gives to a boot that went as its kind intends, and the
// fault sweep compares them, so a name changed here must change there too.
const char *kindName(Kind kind) {
  switch (kind) {
  case Kind::Fresh:
    return "fresh";
  case Kind::Reuse:
    return "reuse";
  case Kind::S3:
    return "s3";
  }
  return "?";
}

// One line for the course, then each failure on its own indented line; a sound boot yields just
// "course fresh" or the like.
std::string Verdict::describe() const {
  std::string text = "course " + course;
  for (const std::string &f : failures) {
    text += "\n  " + f;
  }
  return text;
}

// What checkpoint() stores and rollback() puts back: permanent memory, variables and CMOS. Flash
// patches and PCD tokens are not in it, so a caller that changes those between the two calls has
// to undo them by restoreFlash() or applyPolicy().
struct Rig::Saved {
  std::vector<uint8_t> memory;
  std::map<sim::VariableKey, sim::Variable> variables;
  std::array<std::array<uint8_t, 256>, 2> cmos{};
};

namespace {
CpuKind gCpuKind = CpuKind::Native;
} // namespace

// Takes effect only before the first get(), which reads the kind once to build the single rig; a
// later call leaves the existing machine as it is.
void Rig::useCpu(CpuKind kind) { gCpuKind = kind; }

Rig &Rig::get() {
  // Lives as long as the process: the machine owns fixed addresses.
  static Rig *rig = new Rig(gCpuKind);
  return *rig;
}

Rig::Rig(CpuKind cpu) : cpu_(cpu), saved_(std::make_unique<Saved>()) {
  image_ = fvimage::buildFile(FVSHADOW_RIG_DESCRIPTION);
  fvsim::PlatformChoice choice;
  choice.image = FVSHADOW_RIG_DESCRIPTION;
  choice.memoryBase = kMemoryBase;
  choice.memorySize = kMemorySize;
  choice.nativeModule = cpu_ != CpuKind::Emulated;
  platform_ = fvsim::loadPlatform(choice);
  if (!platform_.view.empty()) {
    // Native module code sees flash lower, its ROM layout relocated: inputs
    // are laid over, and restored to, the image as the machine holds it.
    platform_.bytes = image_.bytes = platform_.view;
    platform_.relocated.clear();
  }
  // The core's FVs are those of the image, whatever later patches do to
  // their headers: a core checks each one when it opens it.
  sim::MachineConfig config = platform_.config;
  config.tempRamSize = kTempRamSize;
  {
    sim::Machine probe(config);
    config.coreFvs = probe.coreFvs();
  }
  if (cpu_ == CpuKind::Emulated) {
    emu::ModuleImage module =
        emu::loadModuleImage(FVSHADOW_MODULE_TE, FVSHADOW_MODULE_MAP, FVSHADOW_MODULE_STACK);
    if (const fvimage::FileInfo *f = image_.file(module.fileName)) {
      const uint32_t sections = f->offset + sizeof(EFI_FFS_FILE_HEADER);
      moduleCode_.emplace(sections, f->offset + f->size - sections);
    }
    // The rig's checks read no figure of the CPU's: they are not measured
    // exactly, which keeps the guest's loads and stores on the emulator's
    // fast path.
    machine_ = std::make_unique<sim::Machine>(
        config,
        std::make_unique<emu::EmulatedCpu>(std::move(module), emu::Limits{.measure = false}));
  } else {
    machine_ = std::make_unique<sim::Machine>(config);
    memoryDiscoveredList_ = Addr(&mMemoryDiscoveredNotifyList);
    endOfPeiCopyList_ = Addr(&mEndOfPeiCopyNotifyList);
    endOfPeiFv2List_ = Addr(&mEndOfPeiFv2NotifyList);
  }
  volumes_ = imageVolumes_ = fvimage::scan(platform_.bytes);

  // The PEIMs a core has run before memory: the first half of the boot FV's.
  if (const fvimage::VolumeInfo *v = judge::imageVolume(flashImage(), config.coreFvs[0])) {
    for (const fvimage::FileInfo &f : v->files) {
      if (f.type == EFI_FV_FILETYPE_PEIM && judge::fileValid(f, *v)) {
        dispatched_.push_back(f.name);
      }
    }
  }
  dispatched_.resize((dispatched_.size() + 1) / 2);
  clear();
  checkpoint();
}

uint32_t Rig::memoryBase() const { return kMemoryBase; }
uint32_t Rig::memorySize() const { return kMemorySize; }

// ---- flash ----

void Rig::patchFlash(uint32_t offset, std::span<const uint8_t> bytes) {
  // Bytes past the end of flash are cut off, and a patch that starts there is ignored. The parsed
  // volumes are not refreshed here, so a caller whose patch touches volume or file headers must
  // call rescan() before the next boot is judged.
  if (offset >= platform_.bytes.size() || bytes.empty()) {
    return;
  }
  const uint32_t end =
      offset +
      static_cast<uint32_t>(std::min<size_t>(bytes.size(), platform_.bytes.size() - offset));
  // One write of the pages from the first that differs to the last: each
  // write of simulated flash costs two changes of its protection.
  auto pageEnd = [&](uint32_t from) {
    // The end of the page holding `from`, or the patch's end if that comes first. A patch of 4
    // bytes at 0xFFE is walked as 0xFFE to 0x1000, then 0x1000 to 0x1002.
    return std::min(end, (from / EFI_PAGE_SIZE + 1) * EFI_PAGE_SIZE);
  };
  auto differs = [&](uint32_t from) {
    return std::memcmp(platform_.bytes.data() + from, bytes.data() + (from - offset),
                       pageEnd(from) - from) != 0;
  };
  uint32_t first = end, last = end;
  for (uint32_t at = offset; at < end; at = pageEnd(at)) {
    if (differs(at)) {
      first = std::min(first, at);
      last = pageEnd(at);
    }
  }
  // No page differs, so flash is left alone and no patch is recorded for restoreFlash() to undo.
  if (first == end) {
    return;
  }
  // If only the byte at 0x1001 differs in a 4-byte patch at 0xFFE, first is 0x1000 and last
  // 0x1002, so the run is the patch's last two bytes.
  std::span<const uint8_t> run = bytes.subspan(first - offset, last - first);
  std::memcpy(platform_.bytes.data() + first, run.data(), run.size());
  // The mirror and the simulated flash get the same run; if one were skipped, check() would report
  // "flash changed" on the next boot.
  machine_->memory().patchFlash(flashBase() + first, run);
  flashPatches_.emplace_back(first, last - first);
}

void Rig::restoreFlash() {
  if (flashPatches_.empty()) {
    return;
  }
  // One write spans all patches: (0x1000, 0x10) and (0x5000, 0x1000) restore 0x1000 to 0x6000. The
  // bytes between patches already equal the image, so writing them again changes nothing.
  uint32_t first = UINT32_MAX, last = 0;
  for (const auto &[offset, length] : flashPatches_) {
    first = std::min(first, offset);
    last = std::max(last, offset + length);
  }
  std::span<const uint8_t> original(image_.bytes.data() + first, last - first);
  std::memcpy(platform_.bytes.data() + first, original.data(), original.size());
  machine_->memory().patchFlash(flashBase() + first, original);
  flashPatches_.clear();
  volumes_ = imageVolumes_;
}

void Rig::rescan() { volumes_ = fvimage::scan(platform_.bytes); }

void Rig::rescan(uint32_t offset, uint32_t length) {
  // Drops the volumes that start inside the range and parses only that range anew. A volume that
  // starts before it keeps its old description even if it reaches into the range.
  std::erase_if(volumes_, [&](const fvimage::VolumeInfo &v) {
    return v.offset >= offset && v.offset - offset < length;
  });
  const uint8_t *start = platform_.bytes.data() + offset;
  std::vector<uint8_t> range(start, start + length);
  for (fvimage::VolumeInfo &v : fvimage::scan(range)) {
    // The scan saw a copy that starts at 0, so every volume and file offset is moved back to its
    // place in the whole flash.
    v.offset += offset;
    for (fvimage::FileInfo &f : v.files) {
      f.offset += offset;
      f.dataOffset += offset;
    }
    volumes_.push_back(std::move(v));
  }
}

// ---- platform state ----

void Rig::applyPolicy(const Policy &policy) {
  sim::Machine &m = *machine_;
  m.setCmos(1, 0x84, policy.cmos84);
  m.setCmos(1, 0xF0, policy.cmosF0);
  if (policy.setupPresent) {
    // All Setup bytes but the three the policy names are zero, so a value left by an earlier
    // policy cannot linger in the variable.
    std::vector<uint8_t> setup(kSetupSize, 0);
    setup[246] = policy.setup246;
    setup[247] = policy.setup247;
    setup[258] = policy.setup258;
    m.setVariable(u"Setup", gSetupVariableGuid, setup);
  } else {
    m.eraseVariable(u"Setup", gSetupVariableGuid);
  }
  // A list address of 0 means that no option hooks are listed: the token is removed, not set to 0.
  if (policy.optionHookList != 0) {
    m.pcdTokens()[5] = policy.optionHookList;
  } else {
    m.pcdTokens().erase(5);
  }
}

void Rig::clear(const Policy &policy) {
  sim::Machine &m = *machine_;
  m.memory().fill(kMemoryBase, kMemorySize, 0);
  // The keys are gathered first, so that nothing is erased from the map while the loop walks it.
  std::vector<sim::VariableKey> keys;
  for (const auto &[key, value] : m.variables()) {
    keys.push_back(key);
  }
  for (const sim::VariableKey &key : keys) {
    m.eraseVariable(key.name, key.vendor);
  }
  for (unsigned bank = 0; bank < 2; bank++) {
    for (unsigned i = 0; i < 256; i++) {
      m.setCmos(bank, static_cast<uint8_t>(i), 0);
    }
  }
  // Comes last, since the loops above would otherwise wipe the CMOS bytes and the Setup variable
  // the policy sets.
  applyPolicy(policy);
}

void Rig::checkpoint() {
  sim::Machine &m = *machine_;
  saved_->memory = m.memory().readBytes(kMemoryBase, kMemorySize);
  saved_->variables = m.variables();
  for (unsigned bank = 0; bank < 2; bank++) {
    for (unsigned i = 0; i < 256; i++) {
      saved_->cmos[bank][i] = m.cmos(bank, static_cast<uint8_t>(i));
    }
  }
}

void Rig::rollback() {
  sim::Machine &m = *machine_;
  uint8_t *now = m.memory().bytes(kMemoryBase, kMemorySize);
  const uint8_t *then = saved_->memory.data();
  // Page by page, so that a page the boot left alone is compared but not written.
  for (uint32_t at = 0; at < kMemorySize; at += EFI_PAGE_SIZE) {
    if (std::memcmp(now + at, then + at, EFI_PAGE_SIZE) != 0) {
      std::memcpy(now + at, then + at, EFI_PAGE_SIZE);
    }
  }
  // All present variables go before the saved ones return; otherwise one created since the
  // checkpoint, such as "HobRomImage" after a fresh boot, would survive the rollback.
  std::vector<sim::VariableKey> keys;
  for (const auto &[key, value] : m.variables()) {
    keys.push_back(key);
  }
  for (const sim::VariableKey &key : keys) {
    m.eraseVariable(key.name, key.vendor);
  }
  for (const auto &[key, value] : saved_->variables) {
    m.setVariable(key.name, key.vendor, value.data, value.attributes);
  }
  for (unsigned bank = 0; bank < 2; bank++) {
    for (unsigned i = 0; i < 256; i++) {
      m.setCmos(bank, static_cast<uint8_t>(i), saved_->cmos[bank][i]);
    }
  }
}

std::optional<uint64_t> Rig::savedAddress() const {
  auto value = machine_->getVariable(u"HobRomImage", gHobRomImageVariableGuid);
  if (!value) {
    return std::nullopt;
  }
  // Starting from zero makes a value shorter than 8 bytes read as a zero-extended address; of a
  // longer one the first 8 bytes count. An absent variable gives nullopt, which differs from a
  // stored address of 0.
  uint64_t address = 0;
  std::memcpy(&address, value->data(), std::min<size_t>(value->size(), 8));
  return address;
}

void Rig::writeMemory(uint32_t address, std::span<const uint8_t> bytes) {
  machine_->memory().writeBytes(address, bytes);
}

// Bytes of permanent memory that changed during the boot outside every range
// a memory-allocation HOB reserves. The simulator's write audit lists the
// pages the boot wrote, with their content when it started.
// ---- inputs the platform cannot model ----

bool Rig::readsAbsentMemory(const ROM_LAYOUT_AREA &area) const {
  const uint32_t base = static_cast<uint32_t>(area.Address);
  const bool qualifies = area.Type == 0 && (area.Attributes & 0x2E) != 0;
  // The sum is taken in 64 bits: base 0xFFFFF000 with size 0x1000 ends exactly at 4 GiB and still
  // qualifies, while in 32 bits a larger size would wrap to a small number and pass.
  return qualifies && base != 0 && base % 8 == 0 &&
         area.Size >= sizeof(EFI_FIRMWARE_VOLUME_HEADER) &&
         uint64_t{base} + area.Size <= 0x100000000ull &&
         !machine_->memory().contains(base, area.Size);
}

namespace {

// The area a descriptor of `stride` bytes holds, a short one zero-filled.
ROM_LAYOUT_AREA AreaAt(const uint8_t *descriptor, size_t stride) {
  ROM_LAYOUT_AREA a{};
  std::memcpy(&a, descriptor, std::min(stride, sizeof a));
  return a;
}

} // namespace

bool Rig::blockReadsAbsentMemory(std::span<const uint8_t> bytes) const {
  ROM_LAYOUT_BLOCK block{};
  if (bytes.size() < sizeof block) {
    return false;
  }
  std::memcpy(&block, bytes.data(), sizeof block);
  // A zero size would divide by zero in the count below.
  if (block.DescriptorSize == 0) {
    return false;
  }
  // Only whole descriptors within the bytes are looked at, whatever AreaCount claims: with 50
  // bytes after the block and a DescriptorSize of 20, at most 2 are read.
  const size_t count =
      std::min<size_t>(block.AreaCount, (bytes.size() - sizeof block) / block.DescriptorSize);
  for (size_t k = 0; k < count; k++) {
    if (readsAbsentMemory(
            AreaAt(bytes.data() + sizeof block + k * block.DescriptorSize, block.DescriptorSize))) {
      return true;
    }
  }
  return false;
}

bool Rig::layoutHobReadsAbsentMemory(std::span<const uint8_t> body) const {
  // Every slot that a walk by SlotSize could reach, in the HOB as the
  // foundation builds it: rounded up to 8 bytes with zeros.
  std::vector<uint8_t> hob(body.begin(), body.end());
  // A body of 13 bytes grows to 16, and one of 16 stays as it is.
  hob.resize((hob.size() + 7) & ~size_t{7}, 0);
  if (hob.size() < 16) {
    return false;
  }
  uint32_t slotSize;
  std::memcpy(&slotSize, hob.data() + 8, 4);
  // The body starts after the 24-byte GUID HOB header, hence the subtraction. The 64-bit counter
  // keeps a huge slotSize from wrapping back into the HOB, and a slotSize of 0 ends the walk after
  // the first slot.
  for (uint64_t slot = ROM_LAYOUT_FIRST_SLOT - 24; slot + ROM_LAYOUT_SLOT_SIZE <= hob.size();
       slot += slotSize) {
    if (readsAbsentMemory(AreaAt(hob.data() + slot + PI_OFFSET_OF(ROM_LAYOUT_SLOT, Area),
                                 sizeof(ROM_LAYOUT_AREA)))) {
      return true;
    }
    if (slotSize == 0) {
      break;
    }
  }
  return false;
}

bool Rig::flashLayoutReadsAbsentMemory() const {
  const std::vector<uint8_t> &flash = platform_.bytes;
  // Tries each 4-byte aligned offset that holds the signature, and passes all flash from there on,
  // so the descriptor count is limited by the end of flash.
  for (size_t at = 0; at + sizeof(ROM_LAYOUT_BLOCK) <= flash.size(); at += 4) {
    uint32_t signature;
    std::memcpy(&signature, flash.data() + at, 4);
    if (signature == ROM_LAYOUT_SIGNATURE &&
        blockReadsAbsentMemory(std::span<const uint8_t>(flash).subspan(at))) {
      return true;
    }
  }
  return false;
}

bool Rig::leaveOut(bool reaches, const char *why) {
  static const bool reproduce = std::getenv("FVSHADOW_RUN_LEFT_OUT") != nullptr;
  // True tells the caller to drop the input. With the environment variable set, to any value, the
  // answer is false for every input, so those inputs run too.
  if (!reaches || reproduce) {
    return false;
  }
  // The first input left out registers the exit report, so it prints once. It may still use the
  // rig at exit, because get() never deletes it.
  if (skipped_.empty()) {
    (void)std::atexit([] {
      for (const auto &[what, count] : Rig::get().skipped_) {
        (void)std::fprintf(stderr, "fvshadow: %llu inputs left out - %s\n",
                           static_cast<unsigned long long>(count), what.c_str());
      }
    });
  }
  skipped_[why]++;
  return true;
}

// ---- boots ----

sim::BootOptions Rig::options(Kind kind) const {
  sim::BootOptions o;
  // Fresh and Reuse get identical options: which of the two courses a boot takes depends on the
  // variable, memory and policy the machine already holds.
  o.bootMode = kind == Kind::S3 ? BOOT_ON_S3_RESUME : BOOT_WITH_FULL_CONFIGURATION;
  o.dispatchedPeims = dispatched_;
  return o;
}

void Rig::between(bool scribble) {
  sim::Machine &m = *machine_;
  // The platform's step needs the boot that just ended and comes before the OS step, which may
  // overwrite memory that boot left. Before the first boot there is none, and only the OS step
  // runs.
  if (sim::Boot *boot = m.currentBoot()) {
    m.platformStep(*boot);
  }
  m.osStep(scribble);
}

Verdict Rig::boot(const sim::BootOptions &options) {
  Verdict verdict;
  // Read before the module runs: the boot is judged against the record this variable led to at its
  // start, and the variable may change later.
  const std::optional<uint64_t> variableBefore = savedAddress();
  sim::BootReport report = cpu_ == CpuKind::Emulated
                               ? machine_->runModule(options)
                               : machine_->runBoot(options, _ModuleEntryPoint);
  if (cpu_ == CpuKind::Emulated) {
    // Where this boot placed the image (the CPU knows once a boot runs).
    const sim::Cpu &c = machine_->cpu();
    // These must be set before the notifies are matched below. A symbol that is not found becomes
    // 0.
    memoryDiscoveredList_ = c.symbol("mMemoryDiscoveredNotifyList").value_or(0);
    endOfPeiCopyList_ = c.symbol("mEndOfPeiCopyNotifyList").value_or(0);
    endOfPeiFv2List_ = c.symbol("mEndOfPeiFv2NotifyList").value_or(0);
  }
  sim::Boot &boot = *machine_->currentBoot();
  // If the callback ran more than once, the status of its last run stands.
  for (const sim::NotifyRun &n : report.notifies) {
    if (n.descriptor == memoryDiscoveredList_) {
      verdict.memoryDiscoveredRan = true;
      verdict.memoryDiscovered = n.status;
    }
  }
  check(boot, report, options, variableBefore, verdict);
  return verdict;
}

judge::FlashImage Rig::flashImage() const { return {platform_.base, platform_.bytes, volumes_}; }

// Module code ran only where simulated memory lies, and to its end, and
// returned only statuses the module defines.
void Rig::checkModuleCode(const sim::BootReport &report, std::vector<std::string> &fail) const {
  if (report.fault) {
    const sim::CpuFault &f = *report.fault;
    fail.push_back("module code faulted: " + f.kind + " at EIP " + Hex(f.eip) +
                   (f.function.empty() ? "" : " in " + f.function) +
                   (f.address ? ", address " + Hex(*f.address) : ""));
  }
  if (report.entryStatus != EFI_SUCCESS) {
    fail.push_back("entry point returned " + Hex(report.entryStatus));
  }
  for (const sim::NotifyRun &n : report.notifies) {
    bool ours = n.descriptor == memoryDiscoveredList_ || n.descriptor == endOfPeiCopyList_ ||
                n.descriptor == endOfPeiFv2List_;
    if (ours && !ModuleStatus(n.status)) {
      fail.push_back("a callback returned " + Hex(n.status));
    }
  }
}

// Nothing is written outside reserved memory; flash is unchanged.
void Rig::checkMemory(sim::Boot &boot, std::vector<std::string> &fail) const {
  for (const sim::StrayWrite &w : boot.strayWrites()) {
    fail.push_back(std::string("stray ") + sim::serviceName(w.service) + " at " + Hex(w.address) +
                   " length " + Hex(w.length));
  }
  if (uint64_t unowned = judge::unownedWrites(boot)) {
    fail.push_back(std::to_string(unowned) + " bytes written outside reserved memory");
  }
  if (std::memcmp(boot.memory().bytes(flashBase(), static_cast<uint32_t>(platform_.bytes.size())),
                  platform_.bytes.data(), platform_.bytes.size()) != 0) {
    fail.push_back("flash changed");
  }
}

// The invariants of a sound boot, and the course the boot took.
void Rig::check(sim::Boot &boot, const sim::BootReport &report, const sim::BootOptions &options,
                const std::optional<uint64_t> &variableBefore, Verdict &verdict) {
  sim::Memory &memory = boot.memory();
  checkModuleCode(report, verdict.failures);
  checkMemory(boot, verdict.failures);

  // The records that describe RAM copies: this boot's record HOB, and the
  // saved page the variable leads to (an S3 resume runs on its copies).
  std::vector<ROM_IMAGE_FV_ENTRY> copies;
  std::optional<HOB_ROM_IMAGE> record;
  if (std::optional<uint32_t> at = boot.findGuidHob(gHobRomImageGuid)) {
    if (memory.contains(*at, ROM_IMAGE_RECORD_SIZE)) {
      record = memory.read<HOB_ROM_IMAGE>(*at);
      copies.insert(copies.end(), record->Fv,
                    record->Fv + std::min<unsigned>(record->FvCount, ROM_IMAGE_MAX_FVS));
    }
  }
  std::optional<HOB_ROM_IMAGE> saved;
  if (variableBefore && *variableBefore <= 0xFFFFFFFFu &&
      memory.contains(static_cast<uint32_t>(*variableBefore), ROM_IMAGE_RECORD_SIZE)) {
    saved = memory.read<HOB_ROM_IMAGE>(static_cast<uint32_t>(*variableBefore));
    copies.insert(copies.end(), saved->Fv,
                  saved->Fv + std::min<unsigned>(saved->FvCount, ROM_IMAGE_MAX_FVS));
  }
  for (std::string &problem :
       judge::pointerProblems(boot, copies, flashImage(), options.dispatchedPeims)) {
    verdict.failures.push_back(std::move(problem));
  }

  judge::CourseFacts facts;
  facts.faulted = report.fault.has_value();
  facts.memoryDiscoveredRan = verdict.memoryDiscoveredRan;
  facts.memoryDiscovered = verdict.memoryDiscovered;
  facts.modeAtMemoryDiscovered = options.modeAtMemoryDiscovered.value_or(options.bootMode);
  facts.record = record;
  if (variableBefore) {
    if (const std::optional<HOB_ROM_IMAGE> page = judge::savedRecord(memory, *variableBefore)) {
      facts.movedOntoSavedCopies = judge::movedOntoSavedCopies(boot, *page);
    }
  }
  verdict.course = judge::courseName(judge::courseOf(facts));
}

// abort() skips the exit handlers, so the counts of inputs left out are not printed after a
// finding.
[[noreturn]] void finding(const Verdict &verdict, const char *where) {
  (void)std::fprintf(stderr, "fvshadow invariant failed (%s): %s\n", where,
                     verdict.describe().c_str());
  std::abort();
}

// ---- checksum repair ----

void repairChecksums(std::span<uint8_t> fv) {
  // Makes a mutated volume's checksums match its contents again, in place. Sizes and offsets are
  // not mended: the walk stops at the first file whose size does not fit.
  if (fv.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return;
  }
  EFI_FIRMWARE_VOLUME_HEADER header;
  std::memcpy(&header, fv.data(), sizeof header);
  const uint32_t headerLength = header.HeaderLength;
  if (headerLength >= sizeof header && headerLength <= fv.size() && headerLength % 2 == 0) {
    // The checksum field lies within the summed header, so it must be zero while the sum is taken.
    std::memset(fv.data() + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0, 2);
    uint16_t sum = fvimage::fvHeaderChecksum(fv.data(), headerLength);
    std::memcpy(fv.data() + PI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), &sum, 2);
  }
  // Files from the header's end (or the extension header's), 8-aligned.
  uint64_t at = headerLength;
  // The extension header is a 16-byte GUID followed by a 4-byte size, hence the 20 bytes that must
  // fit and the read at offset 16.
  if (header.ExtHeaderOffset != 0 && uint64_t{header.ExtHeaderOffset} + 20 <= fv.size()) {
    uint32_t extSize = 0;
    std::memcpy(&extSize, fv.data() + header.ExtHeaderOffset + 16, 4);
    at = std::max<uint64_t>(at, uint64_t{header.ExtHeaderOffset} + extSize);
  }
  const uint64_t end = std::min<uint64_t>(fv.size(), header.FvLength);
  for (unsigned files = 0; files < 4096; files++) {
    // A file at 0x48 of size 0x1D ends at 0x65, so the next one is looked for at 0x68.
    at = (at + 7) & ~uint64_t{7};
    if (at + sizeof(EFI_FFS_FILE_HEADER) > end) {
      return;
    }
    auto *file = reinterpret_cast<EFI_FFS_FILE_HEADER *>(fv.data() + at);
    EFI_FFS_FILE_HEADER h;
    std::memcpy(&h, file, sizeof h);
    const uint32_t size = PiSize24(h.Size);
    // Refusing sizes below the header's keeps the walk moving forward. Erased space reads as size
    // 0xFFFFFF, which ends the walk in any volume smaller than that.
    if (size < sizeof h || at + size > end) {
      return;
    }
    if (h.Attributes & FFS_ATTRIB_CHECKSUM) {
      h.IntegrityCheck.Checksum.File =
          fvimage::ffsFileChecksum(fv.data() + at + sizeof h, size - sizeof h);
    } else {
      // The fixed value the PI specification gives to files without a data checksum.
      h.IntegrityCheck.Checksum.File = 0xAA;
    }
    h.IntegrityCheck.Checksum.Header = 0;
    // Computed last and with its own field cleared, after the file checksum is in place; the
    // header is then copied back whole.
    h.IntegrityCheck.Checksum.Header = fvimage::ffsHeaderChecksum(h);
    std::memcpy(file, &h, sizeof h);
    at += size;
  }
}

} // namespace rig
