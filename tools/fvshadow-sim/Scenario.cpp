#include "Scenario.h"

#include "Lists.h"
#include "ModuleConfiguration.h"
#include "Record.h"
#include "SavedCheck.h"
#include "ScenarioValues.h"
#include "fvshadow/Version.h"

#include "emu/EmulatedCpu.h"
#include "fvimage/FvImage.h"
#include "judge/Judge.h"
#include "module/Guids.h"
#include "module/digest/FvDigest.h"
#include "module/discovery/RomLayout.h"
#include "module/entry/Entry.h"
#include "module/foundation/CoreFvCheck.h"
#include "module/foundation/FirmwareVolume.h"
#include "module/policy/Policy.h"
#include "module/record/RecordLookup.h"
#include "module/record/RomImageBook.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fvsim {

using nlohmann::json;
using namespace values;

namespace {

// Applies {"index": value} pairs to CMOS bank 1, the bank behind 0x72/0x73.
void applyCmos(sim::Machine &machine, const json &values) {
  // JSON object keys are strings, so the index is wrapped in json() to let number() parse it like
  // a value.
  for (const auto &[index, value] : values.items()) {
    machine.setCmos(1, static_cast<uint8_t>(number(json(index), "cmos")),
                    static_cast<uint8_t>(number(value, "cmos")));
  }
}

struct KnownVariable {
  std::u16string name;
  EFI_GUID vendor;
};

// An explicit "guid" wins even over the names known here. Another name without one throws, because
// a variable is identified by name and vendor together. The name is widened character by
// character, which is right for ASCII names.
KnownVariable variableKey(const std::string &name, const json &description) {
  std::u16string wide(name.begin(), name.end());
  if (description.contains("guid")) {
    return {wide, guid(description["guid"], "guid")};
  }
  if (name == "Setup") {
    return {wide, gSetupVariableGuid};
  }
  if (name == "HobRomImage") {
    return {wide, gHobRomImageVariableGuid};
  }
  if (name == "HobRomImageDigest") {
    return {wide, gHobRomImageDigestVariableGuid};
  }
  throw std::runtime_error("variable '" + name + "' needs a \"guid\"");
}

// {"size": N, "bytes": {"offset": value}} or {"hex": "..."} or {"address": A}.
void applyVariable(sim::Machine &machine, const std::string &name, const json &description) {
  KnownVariable key = variableKey(name, description);
  // Work starts from the variable's present value, so a description changes only what it names.
  // The steps run in a fixed order: address replaces the data, size cuts or extends it, bytes
  // patch it, and delete overrides them all. With 3 bytes present, size 5 and bytes {"6": 1} give
  // 7 bytes: 3 old ones, three zeros and a 1.
  std::vector<uint8_t> data =
      machine.getVariable(key.name, key.vendor).value_or(std::vector<uint8_t>{});
  if (description.contains("address")) {
    uint64_t address = number(description["address"], "address");
    // Stores the address as 8 bytes in host order, the form savedAddressVariable() reads back.
    data.assign(reinterpret_cast<uint8_t *>(&address), reinterpret_cast<uint8_t *>(&address) + 8);
  }
  if (description.contains("size")) {
    data.resize(number(description["size"], "size"), 0);
  }
  if (description.contains("bytes")) {
    for (const auto &[offset, value] : description["bytes"].items()) {
      size_t at = number(json(offset), "bytes");
      // An offset past the end extends the data with zeros, so "bytes" alone can create a
      // variable.
      if (at >= data.size()) {
        data.resize(at + 1, 0);
      }
      data[at] = static_cast<uint8_t>(number(value, "bytes"));
    }
  }
  if (description.contains("delete") && description["delete"].get<bool>()) {
    machine.eraseVariable(key.name, key.vendor);
    return;
  }
  machine.setVariable(key.name, key.vendor, data);
}

// [ { base, length } ]; a base of 0 has the platform allocate the FV's pages.
std::vector<sim::Fv2Volume> fv2Volumes(const json &list) {
  std::vector<sim::Fv2Volume> volumes;
  for (const json &fv2 : list) {
    sim::Fv2Volume f;
    // at() throws when a member is missing. The base is kept as written; converting it to a
    // simulated address is left to the caller.
    f.base = number(fv2.at("base"), "fv2");
    f.length = number(fv2.at("length"), "fv2");
    volumes.push_back(f);
  }
  return volumes;
}

// ---- what the module did ----

uint32_t hostAddress(const void *p) {
  // Keeps the low 32 bits, so the result is right only where the process has its code and data
  // below 4 GiB.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// The module linked into this process, by the names the report uses.
std::map<std::string, uint32_t> nativeSymbols() {
  // callbacks() and replayHooks() look symbols up by exactly these strings. A renamed callback
  // list would otherwise yield address 0 there, and its status would drop out of the report.
  return {{"_ModuleEntryPoint", hostAddress(reinterpret_cast<const void *>(&_ModuleEntryPoint))},
          {"mMemoryDiscoveredNotifyList", hostAddress(&mMemoryDiscoveredNotifyList)},
          {"mEndOfPeiCopyNotifyList", hostAddress(&mEndOfPeiCopyNotifyList)},
          {"mEndOfPeiFv2NotifyList", hostAddress(&mEndOfPeiFv2NotifyList)},
          {"IsFreshCopyNeededByOptions",
           hostAddress(reinterpret_cast<const void *>(&IsFreshCopyNeededByOptions))},
          {"IsFreshCopyNeededBySetup",
           hostAddress(reinterpret_cast<const void *>(&IsFreshCopyNeededBySetup))}};
}

// The firmware build the host configuration made for the sample platform.
const emu::ModuleImage &firmwareModule() {
  static const emu::ModuleImage image = [] {
    const std::filesystem::path te = firmwareFile("fvshadow.te", FVSHADOW_MODULE_TE);
    requireSameConfiguration(firmwareFile("fvshadow.config", FVSHADOW_MODULE_CONFIG),
                             FVSHADOW_MODULE_CONFIGURATION);
    return emu::loadModuleImage(te.string(),
                                firmwareFile("fvshadow.map", FVSHADOW_MODULE_MAP).string(),
                                firmwareFile("fvshadow.stack", FVSHADOW_MODULE_STACK).string());
  }();
  return image;
}

// Addresses of the notify descriptors, used to tell which callback a NotifyRun belongs to. 0
// stands for a symbol the CPU does not know.
struct ModuleCallbacks {
  uint32_t memoryDiscovered = 0, endOfPeiCopy = 0, endOfPeiFv2 = 0;
};
ModuleCallbacks callbacks(const sim::Cpu &cpu) {
  return {cpu.symbol("mMemoryDiscoveredNotifyList").value_or(0),
          cpu.symbol("mEndOfPeiCopyNotifyList").value_or(0),
          cpu.symbol("mEndOfPeiFv2NotifyList").value_or(0)};
}

// Returns a copy, so later writes to the machine's memory do not change it. The caller must know
// that the whole record lies in memory.
HOB_ROM_IMAGE readRecord(const sim::Memory &memory, uint32_t address) {
  HOB_ROM_IMAGE record;
  std::memcpy(&record, memory.bytes(address, sizeof record), sizeof record);
  return record;
}

// An absent variable gives nullopt, while one that holds 0 gives 0, and callers treat the two
// differently. Fewer than 8 bytes are extended with zeros and bytes past the eighth are ignored:
// on a little-endian host the four bytes 00 00 00 7F give 0x7F000000.
std::optional<uint64_t> savedAddressVariable(const sim::Machine &machine) {
  auto value = machine.getVariable(u"HobRomImage", gHobRomImageVariableGuid);
  if (!value) {
    return std::nullopt;
  }
  uint64_t address = 0;
  std::memcpy(&address, value->data(), std::min<size_t>(value->size(), 8));
  return address;
}

sim::DigestVariableStep digestVariableStep(const json &value) {
  static const std::map<std::string, sim::DigestVariableStep> steps = {
      {"write", sim::DigestVariableStep::Write},
      {"omit", sim::DigestVariableStep::Omit},
      {"corrupt", sim::DigestVariableStep::Corrupt}};
  // A value that is not a string goes straight to end(), so it meets the same error as an unknown
  // word.
  auto it = value.is_string() ? steps.find(value.get<std::string>()) : steps.end();
  if (it == steps.end()) {
    throw std::runtime_error("digestVariable: expected \"write\", \"omit\" or \"corrupt\"");
  }
  return it->second;
}

// Writes `value` to the byte at `at`, or flips the bits of `xor` there.
void writeOrFlip(sim::Memory &memory, uint32_t at, const json &change, const std::string &key) {
  memory.write8(
      at, change.contains("xor")
              ? static_cast<uint8_t>(memory.read8(at) ^ values::number(change["xor"], key + " xor"))
              : static_cast<uint8_t>(values::number(change.at("value"), key + " value")));
}

// { fv, offset, value } or { fv, offset, xor }: writes or flips a byte of a
// RAM copy that the saved page named by "HobRomImage" lists. fv is the
// entry's index or its flash address.
void corruptCopy(sim::Machine &machine, const LoadedPlatform &platform, const json &c,
                 const std::string &path) {
  std::optional<uint64_t> page = savedAddressVariable(machine);
  sim::Memory &memory = machine.memory();
  if (!page || *page > 0xFFFFFFFFu ||
      !memory.contains(static_cast<uint32_t>(*page), ROM_IMAGE_RECORD_SIZE)) {
    fail(path, "there is no saved page that lists RAM copies after this boot");
  }
  HOB_ROM_IMAGE saved;
  std::memcpy(&saved, memory.bytes(static_cast<uint32_t>(*page), sizeof saved), sizeof saved);
  uint64_t fv = number(c.at("fv"), "corrupt fv");
  const ROM_IMAGE_FV_ENTRY *entry = nullptr;
  for (unsigned i = 0; i < std::min<unsigned>(saved.FvCount, ROM_IMAGE_MAX_FVS); i++) {
    if (fv == i || fv == platform.real(saved.Fv[i].FvBase)) {
      entry = &saved.Fv[i];
      break;
    }
  }
  uint64_t offset = number(c.at("offset"), "corrupt offset");
  if (entry == nullptr || offset >= entry->FvSize ||
      !memory.contains(entry->RamBase + static_cast<uint32_t>(offset), 1)) {
    std::string copies;
    for (unsigned i = 0; i < std::min<unsigned>(saved.FvCount, ROM_IMAGE_MAX_FVS); i++) {
      copies += (copies.empty() ? "" : ", ") + std::to_string(i) + " (" +
                address(platform.real(saved.Fv[i].FvBase)) + ", " + hex(saved.Fv[i].FvSize) +
                " bytes)";
    }
    fail(path, "no RAM copy " + (fv < ROM_IMAGE_MAX_FVS ? std::to_string(fv) : address(fv)) +
                   " holds offset " + hex(offset) + "; the saved page lists " +
                   (copies.empty() ? std::string("none") : copies));
  }
  uint32_t at = entry->RamBase + static_cast<uint32_t>(offset);
  writeOrFlip(memory, at, c, "corrupt");
}

// [base, base + length) lies in the union of the sorted ranges.
bool reservedIn(const std::vector<std::pair<uint32_t, uint32_t>> &ranges, uint32_t base,
                uint32_t length) {
  uint64_t at = base;
  const uint64_t end = uint64_t{base} + length;
  for (const auto &[start, size] : ranges) {
    if (start <= at && uint64_t{start} + size > at) {
      at = uint64_t{start} + size;
    }
  }
  return at >= end;
}

// On an S3 resume: whether the saved page at `page` and the copies it lists
// lie in memory the last full boot reserved, which the OS the resume returns
// to keeps. The module cannot see that memory map; a copy outside it may have
// been the OS's to change, which only the digests stand against.
json s3MemoryJson(const sim::Memory &memory, uint32_t page,
                  const std::vector<std::pair<uint32_t, uint32_t>> &reserved) {
  json unreserved = json::array();
  if (!reservedIn(reserved, page, EFI_PAGE_SIZE)) {
    unreserved.push_back("the saved page at " + address(page));
  }
  // Copies are read only from a page in RAM: flash names no copy, wherever
  // the simulator holds it.
  if (memory.contains(page, ROM_IMAGE_RECORD_SIZE) &&
      !memory.isFlash(page, ROM_IMAGE_RECORD_SIZE)) {
    const HOB_ROM_IMAGE saved = readRecord(memory, page);
    for (unsigned i = 0; i < std::min<unsigned>(saved.FvCount, ROM_IMAGE_MAX_FVS); i++) {
      const ROM_IMAGE_FV_ENTRY &e = saved.Fv[i];
      if (!reservedIn(reserved, e.RamBase, e.FvSize)) {
        unreserved.push_back("the copy at " + address(e.RamBase));
      }
    }
  }
  return {{"reserved", unreserved.empty()}, {"unreserved", unreserved}};
}

json hobsJson(sim::Boot &boot, const LoadedPlatform &p) {
  json fv = json::array(), fv2 = json::array(), alloc = json::array();
  sim::Memory &memory = boot.memory();
  // One walk over the HOB list sorts three kinds into their own arrays, each in list order. FV
  // addresses are turned into real ones because they may point into flash; memory allocations are
  // reported as they stand.
  for (const sim::HobInfo &h : boot.hobs()) {
    if (h.type == EFI_HOB_TYPE_FV) {
      auto hob = memory.read<EFI_HOB_FIRMWARE_VOLUME>(h.address);
      uint64_t base = hob.BaseAddress, length = hob.Length;
      fv.push_back({{"BaseAddress", address(p.real(base))}, {"Length", length}});
    } else if (h.type == EFI_HOB_TYPE_FV2) {
      auto hob = memory.read<EFI_HOB_FIRMWARE_VOLUME2>(h.address);
      uint64_t base = hob.BaseAddress, length = hob.Length;
      fv2.push_back({{"BaseAddress", address(p.real(base))}, {"Length", length}});
    } else if (h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto hob = memory.read<EFI_HOB_MEMORY_ALLOCATION>(h.address);
      uint64_t base = hob.AllocDescriptor.MemoryBaseAddress,
               length = hob.AllocDescriptor.MemoryLength;
      alloc.push_back({{"MemoryBaseAddress", address(base)},
                       {"MemoryLength", length},
                       {"MemoryType", hob.AllocDescriptor.MemoryType}});
    }
  }
  json ppis = json::array();
  // The PPIs are not HOBs, so they are located by GUID. FvInfo is a pointer in the structure and
  // is reduced to its 32-bit address before conversion.
  for (uint32_t ppi : boot.locateAll(gEfiPeiFirmwareVolumeInfoPpiGuid)) {
    auto info = memory.read<EFI_PEI_FIRMWARE_VOLUME_INFO_PPI>(ppi);
    ppis.push_back(
        {{"address", address(ppi)},
         {"FvInfo",
          address(p.real(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.FvInfo))))},
         {"FvInfoSize", info.FvInfoSize}});
  }
  return {{"fvHobs", fv}, {"fv2Hobs", fv2}, {"memoryAllocationHobs", alloc}, {"fvInfoPpis", ppis}};
}

json coreTableJson(sim::Boot &boot, const LoadedPlatform &p) {
  json table = json::array();
  for (unsigned j = 0; j < std::min<unsigned>(boot.coreData().CoreFvCount, boot.coreFvCapacity());
       j++) {
    const sim::CoreFvEntryRef entry = boot.coreFvEntry(j);
    json handles = json::array();
    for (uint32_t handle : boot.fvFileHandles(j)) {
      handles.push_back(address(p.real(handle)));
    }
    table.push_back({{"FvHeader", address(p.real(entry.FvHeader))},
                     {"FvHandle", address(p.real(entry.FvHandle))},
                     {"handles", handles}});
  }
  return table;
}

// The module's view of the PEI core: the layouts it reads and the simulated
// core keeps, and the verdict of its checks from its CORE_VIEW_HOB (null
// without one).
json coreViewJson(sim::Boot &boot) {
  static const char *const kVerdicts[] = {"usable", "signature", "fvCount", "table",
                                          "bootFv", "fvHeader",  "handles", "current"};
  json view = {{"coreLayout", boot.coreLayout().name},
               {"moduleLayout", sim::coreLayoutInfo(sim::moduleCoreLayout()).name},
               {"verdict", nullptr}};
  if (std::optional<uint32_t> hob = boot.findGuidHob(gCoreViewHobGuid)) {
    auto h = boot.memory().read<CORE_VIEW_HOB>(*hob);
    view["verdict"] =
        h.Verdict < std::size(kVerdicts) ? json(kVerdicts[h.Verdict]) : json(h.Verdict);
  }
  return view;
}

std::vector<EFI_GUID> defaultDispatched(const judge::FlashImage &image, uint32_t bootFv) {
  // The PEIMs a core has run before memory: the first half of the boot FV's
  // PEIMs that the core lists, which are the first CORE_FV_FILE_HANDLE_COUNT
  // PEIM and combined files. A PEIM past those is in no list the module can
  // read, so it cannot be known as dispatched.
  std::vector<EFI_GUID> peims;
  if (const fvimage::VolumeInfo *v = judge::imageVolume(image, bootFv)) {
    unsigned listed = 0;
    for (const fvimage::FileInfo &f : v->files) {
      if (listed == CORE_FV_FILE_HANDLE_COUNT) {
        break;
      }
      if ((f.type == EFI_FV_FILETYPE_PEIM || f.type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER) &&
          judge::fileValid(f, *v)) {
        listed++;
        if (f.type == EFI_FV_FILETYPE_PEIM) {
          peims.push_back(f.name);
        }
      }
    }
  }
  peims.resize((peims.size() + 1) / 2);
  return peims;
}

// Asks the reuse hooks again, on the live boot with CMOS as it was before it,
// so the report can say which hook decided. CMOS is restored. Null when the
// module does not answer (its code faulted).
json replayHooks(sim::Machine &machine, sim::Boot &boot, uint8_t cmosF0Before) {
  // The value the boot left is saved so that it can be put back after the hooks have run with the
  // earlier one. This covers CMOS index 0xF0 of bank 1 only; the rest of the machine is as the
  // boot left it.
  uint8_t after = machine.cmos(1, 0xF0);
  machine.setCmos(1, 0xF0, cmosF0Before);
  sim::Cpu &cpu = machine.cpu();
  json answers = json::object();
  try {
    for (const char *hook : {"IsFreshCopyNeededByOptions", "IsFreshCopyNeededBySetup"}) {
      std::optional<uint32_t> at = cpu.symbol(hook);
      if (!at) {
        throw std::runtime_error(std::string("the module has no ") + hook);
      }
      (void)boot.services();
      answers[hook] = cpu.callHook(*at, boot.servicesAddress()) != 0;
    }
  } catch (const sim::CpuFaultError &) {
    // A fault in either hook discards both answers, since a half-filled object would break readers
    // that expect both keys. Catching it here also lets the CMOS restore below run.
    answers = nullptr;
  }
  machine.setCmos(1, 0xF0, after);
  return answers;
}

// Addresses as the platform's real ones (flash simulated lower moves back).
json faultJson(const sim::CpuFault &fault, const LoadedPlatform &platform) {
  return {
      {"kind", fault.kind},
      {"eip", address(platform.real(fault.eip))},
      {"function", fault.function},
      {"address", fault.address ? json(address(platform.real(*fault.address))) : json(nullptr)}};
}

std::string describe(const sim::CpuFault &fault, const LoadedPlatform &platform) {
  // An empty function name means that the EIP lay in no known function, which the text says
  // outright.
  std::string text = fault.kind + " at EIP " + address(platform.real(fault.eip)) + " in " +
                     (fault.function.empty() ? "no module function" : fault.function);
  if (fault.address) {
    text += ", address " + address(platform.real(*fault.address));
  }
  return text;
}

void writeFile(const std::filesystem::path &path, const uint8_t *bytes, size_t length) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(length));
  // One test after the write also covers a failed open, because a stream that did not open stays
  // in a failed state.
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// The simulator's options for one boot of the scenario.
sim::BootOptions bootOptions(const json &b, const LoadedPlatform &platform,
                             const judge::FlashImage &image, uint32_t bootFv,
                             const std::vector<sim::Fv2Volume> &fv2s,
                             const std::optional<EFI_GUID> &stopFile, const json &peiCore) {
  sim::BootOptions o;
  // The core: the scenario's, with what the boot says over it.
  json core = peiCore;
  core.update(b.value("peiCore", json::object()));
  const std::string layout = core.value("layout", std::string("module"));
  o.coreLayout = layout == "module" ? sim::moduleCoreLayout() : *sim::coreLayoutNamed(layout);
  for (const json &g : core.value("garbage", json::array())) {
    o.coreGarbage.push_back(*sim::coreGarbageNamed(g.get<std::string>()));
  }
  o.bootMode = bootMode(b.value("mode", json("FULL")), "mode");
  if (b.contains("modeAtMemoryDiscovered")) {
    o.modeAtMemoryDiscovered = bootMode(b["modeAtMemoryDiscovered"], "mode");
  }
  if (b.contains("modeAtEndOfPei")) {
    o.modeAtEndOfPei = bootMode(b["modeAtEndOfPei"], "mode");
  }
  o.notifyOrder = b.value("notifyOrder", std::string("registration")) == "reverse"
                      ? sim::NotifyOrder::Reverse
                      : sim::NotifyOrder::Registration;
  json dispatched = b.value("dispatched", json("default"));
  if (dispatched.is_array()) {
    for (const json &g : dispatched) {
      o.dispatchedPeims.push_back(guid(g, "dispatched"));
    }
  } else if (dispatched == "all") {
    o.allBootFvPeimsDispatched = true;
  } else if (dispatched != "none") {
    o.dispatchedPeims = defaultDispatched(image, bootFv);
  }
  // Explicit states; the soundness checks take a PEIM as run when the core's
  // layout says its state means run.
  const sim::CoreLayoutInfo &coreLayout = sim::coreLayoutInfo(o.coreLayout);
  const json states = b.value("peimStates", json::object());
  for (const auto &[name, value] : states.items()) {
    const EFI_GUID g = guid(json(name), "peimStates");
    const auto state = static_cast<uint8_t>(number(value, "peimStates"));
    o.peimStates.emplace_back(g, state);
    std::erase_if(o.dispatchedPeims, [&](const EFI_GUID &d) { return sim::sameGuid(d, g); });
    if (state < 8 && ((coreLayout.stateMask >> state) & 1) != 0) {
      o.dispatchedPeims.push_back(g);
    }
  }
  for (const json &f : b.value("fail", json::array())) {
    o.faults.push_back({service(f.at("service"), "service"),
                        static_cast<unsigned>(number(f.value("call", json(1)), "call")),
                        status(f.value("status", json("EFI_OUT_OF_RESOURCES")), "status")});
  }
  o.fv2s = b.contains("fv2") ? fv2Volumes(b["fv2"]) : fv2s;
  o.copyLimitStopFile = stopFile;
  applyLayout(platform, o);
  return o;
}

// Why a boot took its course, from what it left and what held before it:
// the judge's course, the host's reading of the saved page, the digest check
// and the hooks' answers.
std::string courseWhy(judge::Course course, const json &statuses, EFI_BOOT_MODE modeAtMd,
                      const std::optional<HOB_ROM_IMAGE> &record,
                      std::optional<uint64_t> variableBefore, bool savedUsableBefore,
                      const json &digests, const json &hookAnswers) {
  const bool hadVariable = variableBefore.has_value();
  const bool digestsMatch = !digests.is_object() || digests["match"].get<bool>();
  const std::string variable = digests.is_object() ? digests["variable"].get<std::string>() : "";
  const bool pageDiffers = digests.is_object() && digests["pageDigest"] == "differs";
  const char *digestWhy =
      variable == "missing"    ? "\"HobRomImageDigest\" missing though the platform locks it"
      : variable == "unusable" ? "\"HobRomImageDigest\" does not describe the saved page"
      : pageDiffers            ? "the saved page does not match \"HobRomImageDigest\""
                               : "a RAM copy does not match its digest";
  switch (course) {
  case judge::Course::Nothing:
    return !statuses.contains("MemoryDiscoveredNotify") ? "no memory-discovered callback ran"
           : modeAtMd == BOOT_IN_RECOVERY_MODE          ? "recovery mode"
           : record && record->FvCount == 0 && record->SaveAddress != 0
               ? "flash-update mode: an empty record saved, so that the next boot builds afresh"
               : "flash-update mode";
  case judge::Course::S3:
    return "re-pointed from the saved record";
  case judge::Course::S3NoRecord:
    return !hadVariable         ? "no \"HobRomImage\" variable"
           : !savedUsableBefore ? "saved record failed validation"
           : !digestsMatch      ? digestWhy
                                : "nothing re-pointed";
  case judge::Course::Failed:
    return "MemoryDiscoveredNotify returned " +
           statuses.value("MemoryDiscoveredNotify", std::string("nothing"));
  case judge::Course::Reuse:
    return "hooks allow reuse, saved record valid, save page at the same address";
  case judge::Course::Fresh:
    break;
  }
  if (!hadVariable) {
    return "no \"HobRomImage\" variable";
  }
  if (hookAnswers.is_object() && hookAnswers["IsFreshCopyNeededBySetup"].get<bool>()) {
    return "IsFreshCopyNeededBySetup asks for a fresh copy";
  }
  if (!savedUsableBefore) {
    return "saved record failed validation";
  }
  if (record->SaveAddress != *variableBefore) {
    return "save page landed elsewhere";
  }
  return !digestsMatch ? digestWhy : "reuse refused";
}

// Why a boot whose record ended with SaveAddress 0 (or without a record)
// failed, from what it left: the module's steps fail in this order, and each
// leaves a trace the next would have covered.
std::string failureReason(const json &statuses, const std::optional<HOB_ROM_IMAGE> &record,
                          const sim::Boot &boot, const LoadedPlatform &platform) {
  const std::string md = statuses.value("MemoryDiscoveredNotify", std::string("not run"));
  if (md == "EFI_SUCCESS") {
    return "EndOfPeiCopyNotify returned " +
           statuses.value("EndOfPeiCopyNotify", std::string("nothing")) +
           ": the copy at end of PEI failed, the boot runs from flash";
  }
  std::string why = "MemoryDiscoveredNotify returned " + md + ": ";
  if (!record) {
    return why + (boot.serviceCalls(sim::Service::CreateHob) == 0
                      ? "the boot mode could not be read (GetBootMode failed)"
                      : "the record HOB could not be created");
  }
  const std::vector<sim::PageAllocation> &allocations = boot.allocations();
  if (allocations.empty()) {
    return why + "the save page could not be allocated";
  }
  if (record->FvCount == 0) {
    if (!boot.findGuidHob(gRomLayoutHobGuid)) {
      return why + "no ROM layout (no ROM layout HOB and no valid \"ROML\" block in the boot " +
             "FV; 'fvshadow-sim plan' shows the image, '--layout synthesize' tries one area " +
             "per FV)";
    }
    return why + "no area of the ROM layout holds an FV the module can list ('fvshadow-sim " +
           "plan' gives each area's verdict)";
  }
  // The save page is the first allocation, then one buffer per FV in order.
  const size_t buffers = allocations.size() - 1;
  const unsigned count = std::min<unsigned>(record->FvCount, ROM_IMAGE_MAX_FVS);
  if (buffers < count) {
    const ROM_IMAGE_FV_ENTRY &fv = record->Fv[buffers];
    if (record->Reuse) {
      return why + "the buffer for the RAM copy of the FV at " + address(platform.real(fv.FvBase)) +
             " did not land at " + address(fv.RamBase) + " again";
    }
    return why + "no room for the RAM copy of the FV at " + address(platform.real(fv.FvBase)) +
           " (" + hex(fv.FvSize) + " bytes): permanent memory holds " +
           hex(platform.config.memorySize) + " bytes, of which this boot had already allocated " +
           hex(uint64_t{boot.pagesAllocated()} * EFI_PAGE_SIZE);
  }
  return why + "copying the file-by-file FVs failed";
}

// The scenario's fail entries of a boot that never fired: a call number the
// boot did not reach, or a service it never called.
json unfiredFailures(const json &fails, const sim::Boot &boot) {
  json warnings = json::array();
  for (size_t i = 0; i < fails.size(); i++) {
    const json &f = fails[i];
    const sim::Service service = values::service(f.at("service"), "service");
    const auto call = static_cast<unsigned>(number(f.value("call", json(1)), "call"));
    const unsigned made = boot.serviceCalls(service);
    if (made == 0 || (call != 0 && call > made)) {
      warnings.push_back("fail[" + std::to_string(i) + "] (" + sim::serviceName(service) +
                         " call " + std::to_string(call) + ") never fired: the boot made " +
                         std::to_string(made) + " " + sim::serviceName(service) + " calls");
    }
  }
  return warnings;
}

// Each key of `expect` the report does not meet: {key, expected, got}.
json unmetExpectations(const json &report, const json &expect) {
  json unmet = json::array();
  auto miss = [&](const std::string &key, const json &expected, const json &got) {
    unmet.push_back({{"key", key}, {"expected", expected}, {"got", got}});
  };
  for (const auto &[key, want] : expect.items()) {
    if (!key.empty() && key[0] == '_') {
      continue;
    }
    if (key == "statuses") {
      for (const auto &[callback, status] : want.items()) {
        const std::string wanted =
            status == "not run" ? "not run" : statusName(values::status(status, callback));
        const std::string got = report["statuses"].value(callback, std::string("not run"));
        if (got != wanted) {
          miss("statuses." + callback, wanted, got);
        }
      }
    } else if (key == "flashBytesCopied" || key == "pagesAllocated") {
      if (number(want, key) != report[key].get<uint64_t>()) {
        miss(key, number(want, key), report[key]);
      }
    } else if (key == "port80") {
      json wanted = json::array();
      for (const json &v : want) {
        wanted.push_back(number(v, key));
      }
      if (wanted != report["port80"]) {
        miss(key, wanted, report["port80"]);
      }
    } else if (report[key] != want) {
      miss(key, want, report[key]);
    }
  }
  return unmet;
}

// An FV's RAM copy as a copy of real flash would hold it.
std::vector<uint8_t> restoredCopy(const sim::Memory &memory, const ROM_IMAGE_FV_ENTRY &e,
                                  const LoadedPlatform &platform) {
  std::vector<uint8_t> copy = memory.readBytes(e.RamBase, e.FvSize);
  platform.restore(e.FvBase, copy.data(), e.FvSize);
  return copy;
}

// What a boot's dump holds: its course, and the boot whose fresh build made
// the copies it ran on (0: none yet).
struct DumpContext {
  std::string course;
  unsigned madeBy = 0;
};

std::string copyWhat(const ROM_IMAGE_FV_ENTRY &e, const DumpContext &c, unsigned number) {
  std::string what = "RAM copy of the FV at its flash address, ";
  what += e.CopyMode ? "copied file by file: every file at its flash offset, pad files and the "
                       "bodies of the PEIMs reduced to their header erased (an FV viewer may "
                       "show those as padding)"
                     : "copied whole";
  if (c.course == "fresh") {
    return what + "; made by boot " + std::to_string(number);
  }
  what += "; made by boot " + std::to_string(c.madeBy);
  return what +
         (c.course == "reuse" ? ", reused and its refresh files rewritten by boot "
                              : ", run from by the S3 resume of boot ") +
         std::to_string(number);
}

void dumpBoot(const std::filesystem::path &dir, unsigned number, sim::Memory &memory,
              const std::optional<HOB_ROM_IMAGE> &described, const json &savePage,
              const LoadedPlatform &platform, const DumpContext &context) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    throw std::runtime_error("--dump " + dir.string() + ": cannot make the directory (" +
                             error.message() + ")");
  }
  json index = json::array();
  const std::string prefix = "boot" + std::to_string(number);
  // Only a boot that runs on copies has copies of its own to show: the buffers
  // of a failed boot hold whatever an earlier boot or the OS left there.
  const bool copies =
      context.course == "fresh" || context.course == "reuse" || context.course == "s3";
  if (described && copies) {
    for (unsigned i = 0; i < std::min<unsigned>(described->FvCount, ROM_IMAGE_MAX_FVS); i++) {
      const ROM_IMAGE_FV_ENTRY &e = described->Fv[i];
      if (e.RamBase == 0 || e.Copied != 1 || !memory.contains(e.RamBase, e.FvSize)) {
        continue;
      }
      const std::string fvBase = address(platform.real(e.FvBase));
      const std::string name = prefix + "-fv-" + fvBase + ".fv";
      writeFile(dir / name, restoredCopy(memory, e, platform).data(), e.FvSize);
      index.push_back({{"file", name},
                       {"what", copyWhat(e, context, number)},
                       {"boot", number},
                       {"madeBy", context.course == "fresh" ? number : context.madeBy},
                       {"FvBase", fvBase},
                       {"RamBase", address(e.RamBase)},
                       {"FvSize", e.FvSize},
                       {"UsedSize", e.UsedSize},
                       {"CopyMode", e.CopyMode}});
    }
  }
  if (savePage.is_object()) {
    // The page as the machine would hold it at real addresses: the record's
    // and the book's flash addresses real, and each digest the book holds of
    // a copy as the machine holds it, taken of the copy as real flash gives it.
    const uint32_t page = static_cast<uint32_t>(addressValue(savePage["address"]));
    std::vector<uint8_t> bytes = memory.readBytes(page, EFI_PAGE_SIZE);
    HOB_ROM_IMAGE record;
    std::memcpy(&record, bytes.data(), sizeof record);
    // The book as a run at the real addresses would hold it: each FvBase, and
    // each digest of a copy the relocation changed, so that the page checks as
    // the machine's would (fvshadow-sim record).
    ROM_IMAGE_BOOK book;
    std::memcpy(&book, bytes.data() + ROM_IMAGE_BOOK_OFFSET, sizeof book);
    if (book.Signature == ROM_IMAGE_BOOK_SIGNATURE) {
      for (unsigned i = 0; i < std::min<unsigned>(record.FvCount, ROM_IMAGE_MAX_FVS); i++) {
        const ROM_IMAGE_FV_ENTRY &e = record.Fv[i];
        ROM_IMAGE_BOOK_FV_ENTRY &entry = book.Fv[i];
        SHA256_DIGEST held{}, restored{};
        if (!platform.relocated.empty() && e.RamBase != 0 && memory.contains(e.RamBase, e.FvSize) &&
            DigestFvBytes(memory.bytes(e.RamBase, e.FvSize), e.FvSize, e.UsedSize, &held) &&
            std::memcmp(&held, &entry.Digest, sizeof held) == 0 &&
            DigestFvBytes(restoredCopy(memory, e, platform).data(), e.FvSize, e.UsedSize,
                          &restored)) {
          entry.Digest = restored;
        }
        entry.FvBase = static_cast<uint32_t>(platform.real(entry.FvBase));
      }
      std::memcpy(bytes.data() + ROM_IMAGE_BOOK_OFFSET, &book, sizeof book);
    }
    record = realRecord(record, platform);
    std::memcpy(bytes.data(), &record, sizeof record);
    const std::string name = prefix + "-saved-page.bin";
    writeFile(dir / name, bytes.data(), bytes.size());
    index.push_back({{"file", name},
                     {"what", "the saved page (the 0x188-byte record, then the book) as boot " +
                                  std::to_string(number) +
                                  " left it, flash addresses real; decode it with "
                                  "'fvshadow-sim record FILE --at ADDRESS'"},
                     {"boot", number},
                     {"address", address(page)}});
  }
  std::ofstream(dir / (prefix + "-index.json")) << index.dump(2) << "\n";
}

} // namespace

namespace {
// The host's reading of the saved page at each boot, as a run observed it.
using SavedChecks = std::vector<std::optional<SavedPageCheck>>;

// What the simulator observed of one boot, before the report is built.
struct Observation {
  // Not noexcept: a JSON value's construction may allocate.
  Observation() noexcept(false) = default;
  sim::BootReport run;
  std::optional<uint64_t> variableBefore; // "HobRomImage" before the boot
  std::vector<std::pair<uint32_t, uint32_t>> lastFullBootReserved;
  std::optional<SavedPageCheck> savedCheck; // the host's reading, FvBase real
  json digests;                             // judged before the boot, or null
  json statuses;
  std::optional<HOB_ROM_IMAGE> record; // the boot's record HOB
  std::optional<HOB_ROM_IMAGE> saved;  // the saved page's record, where it lies in RAM
  EFI_BOOT_MODE modeAtMd = BOOT_WITH_FULL_CONFIGURATION;
  std::optional<sim::CpuFigures> figures;
  std::vector<uint8_t> port80;
  json cmos;
  json hookAnswers;
  judge::Course course = judge::Course::Nothing;
  std::string why;
};

// One run of a scenario on one CPU, in its steps: the platform, the machine
// and its start state, then per boot its set-up, what the simulator observed,
// the report, and the platform's and the OS's step before the next boot.
//
// The saved-page check in the report is the host's reading of the saved
// page: the module's check built for the host, run on the state the
// memory-discovered callback finds. That needs module code that reads flash
// where this process maps it, so an emulated run, whose flash lies at its
// real addresses, takes the readings of a native run of the same scenario
// (`twin`); `observed` collects a run's readings.
class ScenarioRun {
public:
  ScenarioRun(const json &scenario, const ScenarioOptions &options, CpuMode mode)
      : scenario_(scenario), options_(options), mode_(mode),
        platform_(loadPlatform(platformChoice())),
        lists_(listsFromScenario(scenario.value("lists", json()), platform_)), scopedLists_(lists_),
        volumes_(fvimage::scan(platform_.bytes)), machine_(machineConfig(), cpu()) {
    startState();
  }

  json run(SavedChecks *observed, const SavedChecks *twin) {
    const json platformReport = platformJson();
    json boots = json::array();
    bool sound = true;
    const json &list = scenario_.at("boots");
    for (size_t i = 0; i < list.size(); i++) {
      const json &b = list[i];
      const unsigned number = static_cast<unsigned>(i + 1);
      sim::BootOptions o = prepareBoot(b, number);
      Observation seen;
      observe(b, o, twin != nullptr && i < twin->size() ? &(*twin)[i] : nullptr, seen);
      if (observed != nullptr) {
        observed->push_back(seen.savedCheck);
      }
      sim::Boot &boot = *machine_.currentBoot();
      const json report = bootReport(b, o, number, boot, seen);
      sound = sound && report["sound"].get<bool>() && report["unmet"].empty();
      if (seen.course == judge::Course::Fresh && seen.record && seen.record->SaveAddress != 0) {
        madeBy_ = number;
      }
      if (options_.dumpDir) {
        dumpBoot(*options_.dumpDir, number, boot.memory(), copiesRunOn(seen), report["savePage"],
                 platform_, {report["course"].get<std::string>(), madeBy_});
      }
      if (options_.onBoot) {
        options_.onBoot(platformReport, report); // the caller keeps what it needs
      } else {
        boots.push_back(report);
      }
      betweenBoots(b, number, boot, i + 1 == list.size());
    }
    return {
        {"schemaVersion", kReportSchemaVersion},
        {"tool",
         {{"name", "fvshadow-sim"}, {"version", FVSHADOW_VERSION}, {"commit", FVSHADOW_COMMIT}}},
        {"platform", platformReport},
        {"boots", boots},
        {"sound", sound}};
  }

private:
  // ---- the platform and the machine ----

  PlatformChoice platformChoice() {
    PlatformChoice choice;
    choice.image = scenario_.value("image", std::string("sample"));
    if (choice.image != "sample" && std::filesystem::path(choice.image).is_relative()) {
      choice.image = (options_.baseDir / choice.image).string();
    }
    if (scenario_.contains("base")) {
      choice.base = static_cast<uint32_t>(number(scenario_["base"], "base"));
    }
    if (scenario_.contains("bootFv")) {
      choice.bootFv = static_cast<uint32_t>(number(scenario_["bootFv"], "bootFv"));
    }
    if (scenario_.value("layout", std::string("image")) == "synthesize") {
      choice.layout = LayoutSource::Synthesize;
    }
    if (scenario_.contains("memory")) {
      choice.memoryBase = static_cast<uint32_t>(
          number(scenario_["memory"].value("base", json("0x80000000")), "memory.base"));
      choice.memorySize = static_cast<uint32_t>(
          number(scenario_["memory"].value("size", json("0x4000000")), "memory.size"));
    }
    choice.nativeModule = mode_ != CpuMode::Emulated;
    layout_ = choice.layout;
    return choice;
  }

  const sim::MachineConfig &machineConfig() {
    platform_.config.digestVariable = scenario_.value("digestVariable", false);
    return platform_.config;
  }

  [[nodiscard]] std::unique_ptr<sim::Cpu> cpu() const {
    if (mode_ == CpuMode::Emulated) {
      return std::make_unique<emu::EmulatedCpu>(firmwareModule());
    }
    return std::make_unique<sim::NativeCpu>(nativeSymbols());
  }

  // CMOS, variables and PCD tokens before the first boot; the stop file and
  // FV2 volumes every boot gets unless it says otherwise.
  void startState() {
    applyCmos(machine_, scenario_.value("cmos", json::object()));
    const json variables = scenario_.value("variables", json::object());
    for (const auto &[name, variable] : variables.items()) {
      applyVariable(machine_, name, variable);
    }
    const json pcd = scenario_.value("pcd", json::object());
    for (const auto &[token, value] : pcd.items()) {
      machine_.pcdTokens()[static_cast<uint32_t>(number(json(token), "pcd"))] =
          static_cast<uint32_t>(number(value, "pcd"));
    }
    if (scenario_.contains("copyLimitFile")) {
      stopFile_ = guid(scenario_["copyLimitFile"], "copyLimitFile");
    }
    fv2s_ = fv2Volumes(scenario_.value("fv2", json::array()));
    for (sim::Fv2Volume &f : fv2s_) {
      f.base = platform_.simulated(f.base);
    }
    bootFv_ = machine_.coreFvs().empty() ? 0 : machine_.coreFvs().front();
  }

  [[nodiscard]] json platformJson() const {
    return {{"image", platform_.name},
            {"base", address(platform_.realBase())},
            {"size", platform_.bytes.size()},
            {"bootFv", address(platform_.real(bootFv_))},
            {"layout", layout_ == LayoutSource::Synthesize ? "synthesize" : "image"},
            {"problems", platform_.problems},
            {"lists", lists_.shown}};
  }

  [[nodiscard]] judge::FlashImage flashImage() const {
    return {platform_.base, platform_.bytes, volumes_};
  }

  // ---- one boot ----

  // What the scenario changes before the boot, and the boot's options.
  sim::BootOptions prepareBoot(const json &b, unsigned number) {
    applyCmos(machine_, b.value("cmosBefore", json::object()));
    const json bootVariables = b.value("variables", json::object());
    for (const auto &[name, variable] : bootVariables.items()) {
      applyVariable(machine_, name, variable);
    }
    if (b.contains("setup")) {
      applyVariable(machine_, "Setup", {{"bytes", b["setup"]}});
    }
    // A flash update between boots, at real addresses: the judge then checks
    // copies against flash as it is now.
    for (const json &w : b.value("flashWrite", json::array())) {
      const uint64_t at =
          platform_.simulated(values::number(w.at("address"), "flashWrite.address"));
      const std::vector<uint8_t> bytes = hexBytes(w.at("hex"), "flashWrite.hex");
      if (at < platform_.base || at - platform_.base + bytes.size() > platform_.bytes.size()) {
        throw std::runtime_error("boots[" + std::to_string(number - 1) +
                                 "].flashWrite: " + address(platform_.real(at)) + " + " +
                                 hex(bytes.size()) + " is not inside the flash image");
      }
      machine_.memory().patchFlash(static_cast<uint32_t>(at), bytes);
      std::copy(bytes.begin(), bytes.end(),
                platform_.bytes.begin() + static_cast<long>(at - platform_.base));
      volumes_ = fvimage::scan(platform_.bytes);
    }
    std::optional<EFI_GUID> bootStopFile = stopFile_;
    if (b.contains("copyLimitFile")) {
      bootStopFile = b["copyLimitFile"].is_null()
                         ? std::nullopt
                         : std::optional<EFI_GUID>(guid(b["copyLimitFile"], "copyLimitFile"));
    }
    return bootOptions(b, platform_, flashImage(), bootFv_, fv2s_, bootStopFile,
                       scenario_.value("peiCore", json::object()));
  }

  // Runs the boot and gathers what the simulator saw of it, the host's
  // reading of the saved page and the judge's course.
  void observe(const json &b, sim::BootOptions &o, const std::optional<SavedPageCheck> *twinCheck,
               Observation &seen) {
    seen.lastFullBootReserved = machine_.lastFullBootRuntimeData();
    const uint8_t cmosF0Before = machine_.cmos(1, 0xF0);
    seen.variableBefore = savedAddressVariable(machine_);
    const std::optional<uint64_t> &variableBefore = seen.variableBefore;
    if (variableBefore && twinCheck == nullptr) {
      observeSavedPageCheck(o, *variableBefore, &seen.savedCheck);
    }
    // The digest check the module makes of the copies the page lists, judged
    // before the boot can refresh them; shown when the saved page passed.
    seen.digests = nullptr;
    if (variableBefore && *variableBefore != 0 && *variableBefore <= 0xFFFFFFFFu &&
        machine_.memory().contains(static_cast<uint32_t>(*variableBefore), ROM_IMAGE_SAVED_SIZE)) {
      seen.digests = judge::digestCheck(
          machine_.memory(), static_cast<uint32_t>(*variableBefore),
          machine_.getVariable(u"HobRomImageDigest", gHobRomImageDigestVariableGuid),
          platform_.config.digestVariable);
    }
    seen.run = machine_.runModule(o);
    if (twinCheck != nullptr && variableBefore) {
      seen.savedCheck = *twinCheck;
    }
    if (seen.savedCheck && seen.savedCheck->fvBase) {
      seen.savedCheck->fvBase = static_cast<uint32_t>(platform_.real(*seen.savedCheck->fvBase));
    }
    sim::Boot &boot = *machine_.currentBoot();
    // Taken before the report asks the hooks again.
    seen.figures = machine_.cpu().figures();
    seen.statuses = statusesJson(seen.run);
    if (std::optional<uint32_t> at = boot.findGuidHob(gHobRomImageGuid)) {
      seen.record = readRecord(boot.memory(), *at);
    }
    if (variableBefore) {
      seen.saved = judge::savedRecord(boot.memory(), *variableBefore);
    }
    seen.modeAtMd = o.modeAtMemoryDiscovered.value_or(o.bootMode);
    // What the boot left, before the hooks are asked again for the report.
    seen.port80 = boot.port80Log();
    seen.cmos = {{"0x84", machine_.cmos(1, 0x84)}, {"0xF0", machine_.cmos(1, 0xF0)}};
    seen.hookAnswers = nullptr;
    if (!seen.run.fault && variableBefore && seen.statuses.contains("MemoryDiscoveredNotify") &&
        seen.modeAtMd != BOOT_IN_RECOVERY_MODE && seen.modeAtMd != BOOT_ON_FLASH_UPDATE) {
      seen.hookAnswers = replayHooks(machine_, boot, cmosF0Before);
    }
    judgeCourse(b, boot, seen);
  }

  [[nodiscard]] json statusesJson(const sim::BootReport &run) {
    const ModuleCallbacks module = callbacks(machine_.cpu());
    json statuses = {{"entry", run.entryFaulted ? "fault" : statusName(run.entryStatus)}};
    for (const sim::NotifyRun &n : run.notifies) {
      const char *name = n.descriptor == module.memoryDiscovered ? "MemoryDiscoveredNotify"
                         : n.descriptor == module.endOfPeiCopy   ? "EndOfPeiCopyNotify"
                         : n.descriptor == module.endOfPeiFv2    ? "EndOfPeiFv2Notify"
                                                                 : nullptr;
      if (name != nullptr) {
        statuses[name] = n.faulted ? "fault" : statusName(n.status);
      }
    }
    return statuses;
  }

  // The judge's course from what was observed, and why.
  void judgeCourse(const json &b, sim::Boot &boot, Observation &seen) {
    const sim::BootReport &run = seen.run;
    judge::CourseFacts facts;
    facts.faulted = run.fault.has_value();
    const ModuleCallbacks module = callbacks(machine_.cpu());
    for (const sim::NotifyRun &n : run.notifies) {
      if (n.descriptor == module.memoryDiscovered) {
        facts.memoryDiscoveredRan = true;
        facts.memoryDiscovered = n.status;
        facts.faulted = facts.faulted || n.faulted;
      }
    }
    facts.modeAtMemoryDiscovered = seen.modeAtMd;
    facts.record = seen.record;
    facts.movedOntoSavedCopies = seen.saved && judge::movedOntoSavedCopies(boot, *seen.saved);
    seen.course = judge::courseOf(facts);
    const bool savedUsableBefore = usable(seen);
    seen.why = courseWhy(seen.course, seen.statuses, seen.modeAtMd, seen.record,
                         seen.variableBefore, savedUsableBefore,
                         savedUsableBefore ? seen.digests : json(nullptr), seen.hookAnswers);
    if (run.fault) {
      seen.why = "module code faulted: " + describe(*run.fault, platform_);
    } else if (seen.course == judge::Course::Failed) {
      seen.why = failureReason(seen.statuses, seen.record, boot, platform_);
      const json fails = b.value("fail", json::array());
      if (fails.size() > unfiredFailures(fails, boot).size()) {
        seen.why += " (the scenario injects service failures into this boot)";
      }
    }
  }

  static bool usable(const Observation &seen) {
    return seen.savedCheck && seen.savedCheck->verdict.Check == SAVED_PAGE_USABLE;
  }

  // The record whose copies the boot runs on: an S3 resume's saved record.
  static std::optional<HOB_ROM_IMAGE> copiesRunOn(const Observation &seen) {
    return seen.course == judge::Course::S3 ? seen.saved : seen.record;
  }

  // ---- the report ----

  json bootReport(const json &b, const sim::BootOptions &o, unsigned number, sim::Boot &boot,
                  const Observation &seen) {
    json report = courseJson(o, number, seen);
    addScenarioActions(report, b, boot, seen);
    addWhatTheBootLeft(report, boot, seen);
    addJudgement(report, b, o, boot, seen);
    return report;
  }

  // The course and why, with what it rests on: the hooks' answers, the
  // host's reading of the saved page and the digest check.
  json courseJson(const sim::BootOptions &o, unsigned number, const Observation &seen) {
    const std::optional<HOB_ROM_IMAGE> &record = seen.record;
    const std::string course = judge::courseName(seen.course);
    json savedCheckReport = seen.savedCheck ? savedPageCheckJson(*seen.savedCheck) : json(nullptr);
    if (savedCheckReport.is_object() && savedCheckReport.contains("fvBase")) {
      savedCheckReport["fvBase"] = address(savedCheckReport["fvBase"].get<uint32_t>());
    }
    json report = {{"boot", number},
                   {"mode", bootModeName(o.bootMode)},
                   {"statuses", seen.statuses},
                   {"course", course},
                   {"why", seen.why},
                   {"hookAnswers", seen.hookAnswers},
                   {"savedPageCheck", savedCheckReport}};
    // Shown for the boots whose course depended on it: S3 resumes and normal
    // boots whose saved page passed and landed where it was.
    json digests = seen.digests;
    const bool digestsChecked =
        usable(seen) && digests.is_object() &&
        (seen.modeAtMd == BOOT_ON_S3_RESUME ||
         (record && (course == "reuse" || (course == "fresh" && !digests["match"].get<bool>() &&
                                           record->SaveAddress == *seen.variableBefore))));
    if (digestsChecked) {
      for (json &row : digests["fvs"]) {
        row["FvBase"] = address(platform_.real(row["FvBase"].get<uint32_t>()));
        row["RamBase"] = address(row["RamBase"].get<uint32_t>());
      }
    }
    report["digests"] = digestsChecked ? digests : json(nullptr);
    return report;
  }

  // What the scenario did to this boot: injected failures, flash writes, and
  // tampering with the saved page after the boot before; and what deserves a
  // warning.
  void addScenarioActions(json &report, const json &b, sim::Boot &boot, const Observation &seen) {
    const std::optional<uint64_t> &variableBefore = seen.variableBefore;
    report["injected"] = b.value("fail", json::array());
    report["flashWrite"] = b.value("flashWrite", json::array());
    report["s3Memory"] = nullptr;
    json warnings = unfiredFailures(report["injected"], boot);
    if (seen.modeAtMd == BOOT_ON_S3_RESUME && variableBefore && *variableBefore != 0 &&
        *variableBefore <= 0xFFFFFFFFu) {
      report["s3Memory"] = s3MemoryJson(boot.memory(), static_cast<uint32_t>(*variableBefore),
                                        seen.lastFullBootReserved);
      for (const json &what : report["s3Memory"]["unreserved"]) {
        warnings.push_back(what.get<std::string>() +
                           " lies outside what the last full boot reserved");
      }
    }
    report["warnings"] = warnings;
    report["tamperedBefore"] = tamperedBefore_;
  }

  // What the boot left: its record and save page, the core's view and table,
  // HOBs and PPIs, CMOS and POST codes, and how the CPU ran it.
  void addWhatTheBootLeft(json &report, sim::Boot &boot, const Observation &seen) {
    sim::Memory &memory = boot.memory();
    const std::optional<HOB_ROM_IMAGE> &record = seen.record;
    report["record"] = record ? recordJson(realRecord(*record, platform_)) : json(nullptr);
    report["savePage"] = nullptr;
    if (record && record->SaveAddress != 0 &&
        memory.contains(static_cast<uint32_t>(record->SaveAddress), ROM_IMAGE_RECORD_SIZE)) {
      const uint32_t page = static_cast<uint32_t>(record->SaveAddress);
      const HOB_ROM_IMAGE saved = realRecord(readRecord(memory, page), platform_);
      report["savePage"] = {
          {"address", address(page)},
          {"hex", hexBytes(reinterpret_cast<const uint8_t *>(&saved), sizeof saved)},
          {"problems", recordProblems(saved, page)}};
    }
    report["coreView"] = coreViewJson(boot);
    report["coreFvTable"] = coreTableJson(boot, platform_);
    report.update(hobsJson(boot, platform_));
    report["cmos"] = seen.cmos;
    report["port80"] = seen.port80;
    if (seen.run.fault) {
      report["fault"] = faultJson(*seen.run.fault, platform_);
    }
    report["cpu"] = cpuJson(seen.figures);
  }

  // The judge's figures and verdict, and the scenario's expectations.
  void addJudgement(json &report, const json &b, const sim::BootOptions &o, sim::Boot &boot,
                    const Observation &seen) {
    const std::optional<HOB_ROM_IMAGE> &record = seen.record;
    report["flashBytesCopied"] = boot.flashBytesCopied();
    report["flashBytesLowerBound"] =
        record || seen.course == judge::Course::S3
            ? judge::flashLowerBound(seen.course, record.value_or(HOB_ROM_IMAGE{}), flashImage(),
                                     layout_ == LayoutSource::Image, o.dispatchedPeims)
            : 0;
    report["pagesAllocated"] = boot.pagesAllocated();
    report["unownedWrites"] = judge::unownedWrites(boot);
    json stray = json::array();
    for (const sim::StrayWrite &w : boot.strayWrites()) {
      stray.push_back({{"service", sim::serviceName(w.service)},
                       {"address", address(platform_.real(w.address))},
                       {"length", w.length}});
    }
    report["strayWrites"] = stray;
    json copies = json::array();
    if (const std::optional<HOB_ROM_IMAGE> described = copiesRunOn(seen)) {
      for (unsigned i = 0; i < std::min<unsigned>(described->FvCount, ROM_IMAGE_MAX_FVS); i++) {
        json copy = judge::ramCopy(boot, described->Fv[i], flashImage(), o.dispatchedPeims);
        copy["FvBase"] = address(platform_.real(described->Fv[i].FvBase));
        copy["RamBase"] = address(described->Fv[i].RamBase);
        copies.push_back(copy);
      }
    }
    report["ramCopies"] = copies;
    const json expect = b.value("expect", json::object());
    report["problems"] =
        judge::soundnessProblems(report, expect.value("course", std::string()) == "failed");
    report["sound"] = report["problems"].empty();
    report["expect"] = expect;
    report["unmet"] = unmetExpectations(report, expect);
  }

  [[nodiscard]] json cpuJson(const std::optional<sim::CpuFigures> &figures) {
    json cpu = {{"mode", machine_.cpu().mode()}};
    if (const std::optional<sim::CpuFigures> &f = figures) {
      cpu["instructions"] = f->instructions;
      cpu["lowestEsp"] = address(f->lowestEsp);
      cpu["stackDepth"] = f->lowestEsp != 0 ? f->stackTop - f->lowestEsp : 0;
      cpu["staticStackDepth"] = f->staticStackDepth ? json(*f->staticStackDepth) : json(nullptr);
      cpu["flashBytesReadDirectly"] = f->flashBytesReadDirectly;
      cpu["placement"] = f->placement;
      cpu["teHeader"] = address(platform_.real(f->teHeader));
    }
    return cpu;
  }

  // ---- between boots ----

  // The platform stores the saved page's address and the digests, the OS
  // runs, and a scenario may then tamper with the saved page or change a RAM
  // copy. After the last boot nothing reads the scribbled memory.
  void betweenBoots(const json &b, unsigned number, sim::Boot &boot, bool last) {
    machine_.platformStep(boot, digestVariableStep(b.value("digestVariable", json("write"))));
    machine_.osStep(!last && b.value("os", std::string("scribble")) == "scribble");
    tamperedBefore_ = nullptr;
    if (b.contains("tamper")) {
      std::optional<uint64_t> page = savedAddressVariable(machine_);
      if (!page) {
        throw std::runtime_error("boots[" + std::to_string(number - 1) +
                                 "].tamper: there is no saved page to tamper with");
      }
      for (const json &t : b["tamper"]) {
        uint32_t at = static_cast<uint32_t>(*page) +
                      static_cast<uint32_t>(values::number(t.at("offset"), "tamper"));
        writeOrFlip(machine_.memory(), at, t, "tamper");
      }
      tamperedBefore_ = b["tamper"];
    }
    const json corrupt = b.value("corrupt", json::array());
    for (size_t i = 0; i < corrupt.size(); i++) {
      corruptCopy(machine_, platform_, corrupt[i],
                  "boots[" + std::to_string(number - 1) + "].corrupt[" + std::to_string(i) + "]");
    }
  }

  const json &scenario_;
  const ScenarioOptions &options_;
  CpuMode mode_;
  LayoutSource layout_ = LayoutSource::Image;
  LoadedPlatform platform_;
  const ModuleLists lists_;
  ScopedLists scopedLists_;
  std::vector<fvimage::VolumeInfo> volumes_;
  sim::Machine machine_;
  std::optional<EFI_GUID> stopFile_;
  std::vector<sim::Fv2Volume> fv2s_;
  uint32_t bootFv_ = 0;
  json tamperedBefore_ = nullptr;
  unsigned madeBy_ = 0; // the boot whose fresh build made the saved copies
};

json runScenarioOn(const json &scenario, const ScenarioOptions &options, CpuMode mode,
                   SavedChecks *observed = nullptr, const SavedChecks *twin = nullptr) {
  return ScenarioRun(scenario, options, mode).run(observed, twin);
}

} // namespace

// Names must match exactly, in lower case. Anything else throws and does not fall back to a
// default.
CpuMode parseCpuMode(const std::string &name) {
  if (name == "native") {
    return CpuMode::Native;
  }
  if (name == "emulated") {
    return CpuMode::Emulated;
  }
  if (name == "parity") {
    return CpuMode::Parity;
  }
  throw std::runtime_error("unknown CPU mode '" + name + "' (native, emulated or parity)");
}

CpuMode cpuModeFromEnvironment() {
  const char *value = std::getenv("FVSHADOW_CPU");
  // An unset and an empty variable both mean native. A misspelled value throws, so it cannot
  // quietly select the wrong CPU.
  return value == nullptr || *value == 0 ? CpuMode::Native : parseCpuMode(value);
}

namespace {
// Walks both values together and collects the JSON pointer of each difference, such as
// "/boots/0/flashBytesRead". Objects and arrays are entered; all else, including two values of
// different types, is compared as a whole.
void differences(const json &a, const json &b, const std::string &at,
                 std::vector<std::string> &out) {
  if (a.is_object() && b.is_object()) {
    for (const auto &[key, value] : a.items()) {
      // The content of "cpu" under a boot is left out, since the two modes differ there by nature.
      // That the key exists on both sides is still checked.
      if (!b.contains(key)) {
        out.push_back(at + "/" + key);
      } else if (!(key == "cpu" && at.starts_with("/boots/"))) {
        differences(value, b[key], at + "/" + key, out);
      }
    }
    // The first loop cannot see keys that only b has, so a second pass looks for them. Shared keys
    // are not compared again.
    for (const auto &[key, value] : b.items()) {
      if (!a.contains(key)) {
        out.push_back(at + "/" + key);
      }
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    // Runs to the longer length. With 2 items against 3, index 2 is reported as a difference of
    // its own.
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
      if (i >= a.size() || i >= b.size()) {
        out.push_back(at + "/" + std::to_string(i));
      } else {
        differences(a[i], b[i], at + "/" + std::to_string(i), out);
      }
    }
    return;
  }
  if (a != b) {
    out.push_back(at);
  }
}
} // namespace

std::vector<std::string> reportDifferences(const json &a, const json &b) {
  std::vector<std::string> out;
  differences(a, b, "", out);
  return out;
}

json runScenario(const json &scenario, const ScenarioOptions &options) {
  checkScenario(scenario);
  // The firmware image carries the lists it was built with.
  if (scenario.contains("lists")) {
    if (options.cpu == CpuMode::Emulated) {
      throw std::runtime_error("a scenario's \"lists\" change the host build's tables: it runs "
                               "with --cpu native only");
    }
    return runScenarioOn(scenario, options, CpuMode::Native);
  }
  if (options.cpu == CpuMode::Native) {
    return runScenarioOn(scenario, options, CpuMode::Native);
  }
  // The native run that reads the saved page for an emulated one
  // writes no files; neither native run streams its boots, so that a
  // streaming caller sees the emulated boots alone.
  ScenarioOptions nativeOptions = options;
  nativeOptions.onBoot = nullptr;
  if (options.cpu != CpuMode::Parity) {
    nativeOptions.dumpDir.reset();
  }
  SavedChecks checks;
  json native = runScenarioOn(scenario, nativeOptions, CpuMode::Native, &checks);
  json emulated = runScenarioOn(scenario, options, CpuMode::Emulated, nullptr, &checks);
  if (options.cpu == CpuMode::Emulated) {
    return emulated;
  }
  std::vector<std::string> paths = reportDifferences(native, emulated);
  if (!paths.empty()) {
    auto at = [](const json &report, const std::string &path) {
      json::json_pointer pointer(path);
      return report.contains(pointer) ? report[pointer].dump() : std::string("nothing");
    };
    std::string list;
    for (size_t i = 0; i < paths.size() && i < 20; i++) {
      list += "\n  " + paths[i] + ": native " + at(native, paths[i]) + ", emulated " +
              at(emulated, paths[i]);
    }
    throw std::runtime_error("native and emulated reports differ in " +
                             std::to_string(paths.size()) + " values:" + list);
  }
  return emulated;
}

json demoScenario() {
  const std::filesystem::path path = demoScenarioPath();
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read the demo scenario " + path.string());
  }
  // parse() throws on malformed JSON. The content is not checked here; runScenario() does that
  // before it runs anything.
  return json::parse(in);
}

} // namespace fvsim
