// The machine across boots: a whole boot's phases, the OS step that
// overwrites unreserved memory, the platform step that writes "HobRomImage",
// and how the core's FVs are found in a realistic image.
#include "FvBuilder.h"

#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/digest/Sha256.h"
#include "module/record/RomImageRecord.h"
#include "support/KnownGuids.h"
#include "support/Limits.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace simtest;

constexpr EFI_STATUS kEntryStatus = 4; // a warning status, passed through unchanged

// A PEIM that registers three callbacks, as the module does; each reports
// the boot mode it saw.
std::vector<EFI_BOOT_MODE> gModes;
// Shared body of the callbacks: appends the mode that GetBootMode gives, then returns the status
// its caller chose. Two markers keep failures apart: 0xEE stands for an error status, and 0xFF
// remains if the service reports success without storing a mode.
EFI_STATUS EFIAPI Record(EFI_PEI_SERVICES **P, EFI_STATUS result) {
  EFI_BOOT_MODE mode = 0xFF;
  if (EFI_ERROR((*P)->GetBootMode(const_cast<const EFI_PEI_SERVICES **>(P), &mode))) {
    mode = 0xEE;
  }
  gModes.push_back(mode);
  return result;
}
EFI_STATUS EFIAPI OnMemory(EFI_PEI_SERVICES **P, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return Record(P, EFI_SUCCESS);
}
// Returns an error on purpose. The report must carry that status, and the callback registered
// after this one must still run.
EFI_STATUS EFIAPI OnEndCopy(EFI_PEI_SERVICES **P, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return Record(P, EFI_UNSUPPORTED);
}
EFI_STATUS EFIAPI OnEndFv2(EFI_PEI_SERVICES **P, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return Record(P, EFI_SUCCESS);
}
// Each descriptor below is a list of its own, so each needs the terminate flag; without it the
// core would read on past the descriptor.
constexpr UINTN kNotify =
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
const EFI_PEI_NOTIFY_DESCRIPTOR kOnMemory = {kNotify, &testsupport::kMemoryDiscoveredPpi, OnMemory};
// This descriptor and the next wait for the same PPI, so the order in which the two run shows
// which NotifyOrder was applied.
const EFI_PEI_NOTIFY_DESCRIPTOR kOnEndCopy = {kNotify, &testsupport::kEndOfPeiSignalPpi, OnEndCopy};
const EFI_PEI_NOTIFY_DESCRIPTOR kOnEndFv2 = {kNotify, &testsupport::kEndOfPeiSignalPpi, OnEndFv2};

// Clears gModes first, so after a boot it holds that boot alone: the mode at entry, then one mode
// for each callback in the order they ran. Its GetBootMode call is the boot's first, which the
// fault test below relies on when it counts calls.
EFI_STATUS EFIAPI Peim(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **P) {
  gModes.clear();
  EFI_BOOT_MODE mode = 0;
  (void)(*P)->GetBootMode(P, &mode);
  gModes.push_back(mode);
  (void)(*P)->NotifyPpi(P, &kOnMemory);
  (void)(*P)->NotifyPpi(P, &kOnEndCopy);
  (void)(*P)->NotifyPpi(P, &kOnEndFv2);
  return kEntryStatus;
}

uint32_t Addr(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(RunBoot, DispatchesThenMemoryDiscoveredThenEndOfPei) {
  sim::Machine machine(Config({BootFv()}));
  struct Case {
    sim::NotifyOrder order;
    // An empty value leaves the boot mode as it was at that point.
    std::optional<EFI_BOOT_MODE> atMemory, atEnd;
    std::vector<EFI_BOOT_MODE> modes;
    std::vector<uint32_t> descriptors;
  };
  // In the last case the mode stays 0 at memory discovery and changes at the end of PEI, giving 0,
  // 0 and twice the flash update mode. Reverse order swaps only the two callbacks that share a
  // PPI; kOnMemory still comes first because its PPI is installed earlier.
  const Case cases[] = {
      {sim::NotifyOrder::Registration,
       {},
       {},
       {0, 0, 0, 0},
       {Addr(&kOnMemory), Addr(&kOnEndCopy), Addr(&kOnEndFv2)}},
      {sim::NotifyOrder::Registration,
       BOOT_ON_S3_RESUME,
       BOOT_IN_RECOVERY_MODE,
       {0, BOOT_ON_S3_RESUME, BOOT_IN_RECOVERY_MODE, BOOT_IN_RECOVERY_MODE},
       {Addr(&kOnMemory), Addr(&kOnEndCopy), Addr(&kOnEndFv2)}},
      {sim::NotifyOrder::Reverse,
       {},
       BOOT_ON_FLASH_UPDATE,
       {0, 0, BOOT_ON_FLASH_UPDATE, BOOT_ON_FLASH_UPDATE},
       {Addr(&kOnMemory), Addr(&kOnEndFv2), Addr(&kOnEndCopy)}},
  };
  for (const Case &c : cases) {
    sim::BootOptions options;
    options.notifyOrder = c.order;
    options.modeAtMemoryDiscovered = c.atMemory;
    options.modeAtEndOfPei = c.atEnd;
    sim::BootReport report = machine.runBoot(options, Peim);
    EXPECT_EQ(report.entryStatus, kEntryStatus);
    EXPECT_EQ(gModes, c.modes);
    ASSERT_EQ(report.notifies.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(report.notifies[i].descriptor, c.descriptors[i]) << i;
    }
    EXPECT_TRUE(sim::sameGuid(report.notifies[0].ppi, testsupport::kMemoryDiscoveredPpi));
    EXPECT_TRUE(sim::sameGuid(report.notifies[2].ppi, testsupport::kEndOfPeiSignalPpi));
    // The copy callback is the second to run in registration order and the third in reverse order.
    const sim::NotifyRun &copy =
        c.order == sim::NotifyOrder::Registration ? report.notifies[1] : report.notifies[2];
    EXPECT_EQ(copy.callback, Addr(reinterpret_cast<const void *>(OnEndCopy)));
    EXPECT_EQ(copy.status, EFI_UNSUPPORTED);
    // Permanent memory is described before the memory-discovered PPI.
    std::vector<sim::HobInfo> res =
        machine.currentBoot()->hobsOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
    // The machine is reused for all cases, so a count of one also shows that each boot starts with
    // a new HOB list.
    ASSERT_EQ(res.size(), 1u);
    auto r = machine.currentBoot()->memory().read<EFI_HOB_RESOURCE_DESCRIPTOR>(res[0].address);
    EXPECT_EQ(r.PhysicalStart, 0x80000000u);
    EXPECT_EQ(r.ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  }
}

TEST(RunBoot, FailingGetBootModeIsSeenByTheCallbacks) {
  sim::Machine machine(Config({BootFv()}));
  sim::BootOptions options;
  // The fault hits the second GetBootMode call only. Call 1 is the PEIM's own and gives 0, call 2
  // is OnMemory's and gives the 0xEE marker, and calls 3 and 4 succeed again, hence 0, 0xEE, 0, 0.
  options.faults = {{sim::Service::GetBootMode, 2, EFI_DEVICE_ERROR}};
  sim::BootReport report = machine.runBoot(options, Peim);
  EXPECT_EQ(gModes, (std::vector<EFI_BOOT_MODE>{0, 0xEE, 0, 0}));
  EXPECT_EQ(report.notifies.size(), 3u);
}

struct Pages {
  EFI_PHYSICAL_ADDRESS runtime = 0, boot = 0, retyped = 0;
};

// Makes the allocations and returns their addresses; it puts no data into the pages, so callers
// fill them. With all false, boot and retyped stay 0.
Pages AllocateAndFill(sim::Boot &boot, bool all) {
  const EFI_PEI_SERVICES **P = boot.services();
  Pages p;
  EXPECT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 2, &p.runtime), EFI_SUCCESS);
  if (all) {
    EXPECT_EQ((*P)->AllocatePages(P, EfiBootServicesData, 1, &p.boot), EFI_SUCCESS);
    EXPECT_EQ((*P)->AllocatePages(P, EfiBootServicesData, 1, &p.retyped), EFI_SUCCESS);
    // Retyped later in the boot, as the FV2 bookkeeping does.
    uint32_t hob = boot.hobsOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION).back().address;
    // Changes the type in the HOB of the newest allocation, the last in the list. The OS step must
    // therefore take types from the HOBs as they stand at the end of the boot, not from what
    // AllocatePages was asked for.
    boot.memory().write32(hob + PI_OFFSET_OF(EFI_HOB_MEMORY_ALLOCATION, AllocDescriptor.MemoryType),
                          EfiRuntimeServicesData);
  }
  return p;
}

// The OS keeps what the last boot reserved as runtime data and may overwrite
// everything else, earlier boots' runtime data included.
TEST(OsStep, ScribblesAllButTheLastBootsRuntimeData) {
  sim::Machine machine(Config({BootFv()}));
  sim::Memory &mem = machine.memory();
  Pages first = AllocateAndFill(machine.startBoot(), true);
  const uint32_t runtime = static_cast<uint32_t>(first.runtime);
  const uint32_t retyped = static_cast<uint32_t>(first.retyped);
  mem.fill(runtime, 0x2000, 0x11);
  mem.fill(static_cast<uint32_t>(first.boot), 0x1000, 0x22);
  mem.fill(retyped, 0x1000, 0x33);
  // This page was never allocated, so it stands for memory that no boot reserved.
  mem.fill(0x80000000u, 0x1000, 0x44);
  machine.osStep();
  EXPECT_EQ(machine.runtimeData(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{retyped, 0x1000}, {runtime, 0x2000}}));
  EXPECT_EQ(mem.read8(runtime), 0x11);
  EXPECT_EQ(mem.read8(runtime + 0x1FFF), 0x11);
  EXPECT_EQ(mem.read8(retyped + 0xFFF), 0x33);
  EXPECT_EQ(mem.read8(static_cast<uint32_t>(first.boot)), sim::Machine::kScribble);
  EXPECT_EQ(mem.read8(0x80000000u), sim::Machine::kScribble);
  // The bytes just below each reserved range are overwritten, which pins the start of both ranges
  // to the exact byte.
  EXPECT_EQ(mem.read8(retyped - 1), sim::Machine::kScribble);
  EXPECT_EQ(mem.read8(runtime - 1), sim::Machine::kScribble);

  // The next boot reserves only its own runtime page pair (the same address).
  Pages second = AllocateAndFill(machine.startBoot(), false);
  // The same address comes back, so the 0x11 checked next was written during the first boot:
  // starting a boot does not clear permanent memory.
  EXPECT_EQ(second.runtime, first.runtime);
  machine.osStep();
  EXPECT_EQ(mem.read8(runtime), 0x11);
  EXPECT_EQ(mem.read8(retyped), sim::Machine::kScribble) << "not reserved by the last boot";

  machine.startBoot();
  // Passing false still updates the list of runtime data, now empty because the last boot reserved
  // nothing, but leaves the bytes alone.
  machine.osStep(false);
  EXPECT_TRUE(machine.runtimeData().empty());
  EXPECT_EQ(mem.read8(runtime), 0x11) << "without scribbling nothing changes";
}

// A reset gives the machine as constructed without mapping it again: memory
// reads zero, flash its loaded image, the stores are empty, and the same boot
// then takes the same course. A new image takes the old one's place.
TEST(Reset, GivesTheMachineAsConstructed) {
  const sim::MachineConfig config = Config({BootFv()});
  // Kept apart because the flash is patched below; the reset must restore these bytes.
  const std::vector<uint8_t> image = config.flash;
  sim::Machine machine(config);
  const std::vector<uint32_t> fvs = machine.coreFvs();
  EXPECT_EQ(machine.runBoot({}, Peim).entryStatus, kEntryStatus);
  sim::Memory &mem = machine.memory();
  mem.fill(0x80000000u, 0x3000, 0x5C);
  // The four bytes cross a page edge, from 0x80010FFE to 0x80011001. Both ends are read after the
  // reset, so clearing just one of the two pages would be caught.
  mem.write32(0x80010FFEu, 0xDEADBEEFu);
  // Lies outside permanent memory, which spans 0x80000000 to 0x803FFFFF, so the reset has to clear
  // other memory too.
  mem.fill(0xE0000100u, 0x10, 0x77);
  mem.patchFlash(kFlashBase + 0x100, std::vector<uint8_t>(0x20, 0x00));
  machine.setVariable(u"HobRomImage", EFI_GUID{}, {1, 2, 3});
  machine.setCmos(1, 0xF0, 1);
  machine.pcdTokens()[5] = 7;
  // The boot before reserved no runtime data, so this overwrites all of permanent memory, up to
  // the last byte 0x803FFFFF that is checked after the reset.
  machine.osStep();

  machine.reset();
  EXPECT_EQ(machine.currentBoot(), nullptr);
  EXPECT_EQ(mem.readBytes(kFlashBase, static_cast<uint32_t>(image.size())), image);
  for (uint32_t at :
       {0x80000000u, 0x80002FFFu, 0x80010FFEu, 0x80011001u, 0x803FFFFFu, 0xE0000100u}) {
    EXPECT_EQ(mem.read8(at), 0) << Hex(at);
  }
  EXPECT_TRUE(machine.variables().empty());
  EXPECT_EQ(machine.cmos(1, 0xF0), 0);
  EXPECT_TRUE(machine.pcdTokens().empty());
  EXPECT_TRUE(machine.runtimeData().empty());
  EXPECT_EQ(machine.coreFvs(), fvs);
  EXPECT_EQ(machine.runBoot({}, Peim).entryStatus, kEntryStatus);
  EXPECT_TRUE(mem.writtenPages().empty()) << "the boot itself writes no permanent memory";

  // Another image, twice as long, with its FV at the top.
  std::vector<uint8_t> bigger(image.size(), 0xFF);
  // 0x40000 erased bytes followed by the image make 0x80000 bytes, so the FV now starts at
  // 0xEFF00000 + 0x40000 = 0xEFF40000.
  bigger.insert(bigger.end(), image.begin(), image.end());
  machine.reset(bigger);
  ASSERT_EQ(machine.coreFvs().size(), 1u);
  EXPECT_EQ(machine.coreFvs()[0], fvs[0] + image.size());
  EXPECT_EQ(mem.read8(kFlashBase + static_cast<uint32_t>(image.size())), image[0]);
  // One of the same length, with the FV back at the bottom.
  std::vector<uint8_t> moved(image);
  // The length matches the image now loaded, so the mapping need not grow. The FV that lay in the
  // upper half must still vanish: its first byte was 0 and has to read 0xFF again.
  moved.resize(bigger.size(), 0xFF);
  machine.reset(moved);
  ASSERT_EQ(machine.coreFvs().size(), 1u);
  EXPECT_EQ(machine.coreFvs()[0], fvs[0]);
  EXPECT_EQ(mem.read8(kFlashBase + static_cast<uint32_t>(image.size())), 0xFF);
}

// An S3 resume returns to the OS of the last full boot: what that boot
// reserved stays reserved through any number of resumes, and a full boot
// starts a new memory map.
TEST(OsStep, AfterAnS3ResumeTheLastFullBootsRuntimeDataIsSpared) {
  sim::Machine machine(Config({BootFv()}));
  sim::Memory &mem = machine.memory();
  Pages full = AllocateAndFill(machine.startBoot(), false);
  const uint32_t kept = static_cast<uint32_t>(full.runtime);
  mem.fill(kept, 0x2000, 0x11);
  machine.osStep();

  struct Step {
    const char *what;
    EFI_BOOT_MODE mode;                   // boot mode at the end of the boot
    std::optional<EFI_BOOT_MODE> atStart; // the mode it starts in, when another
    bool spared;
  };
  // The rows run in this order on one machine and each builds on the state left by the one before.
  // None of these boots allocates anything, so a spared range can only have been carried over from
  // the full boot above. The fourth row drops it, and the S3 resume after that must not bring it
  // back.
  const Step steps[] = {
      {"S3 resume", BOOT_ON_S3_RESUME, std::nullopt, true},
      {"a second S3 resume", BOOT_ON_S3_RESUME, std::nullopt, true},
      {"a full boot that became S3 by end of PEI", BOOT_ON_S3_RESUME, BOOT_WITH_FULL_CONFIGURATION,
       true},
      {"a full boot reserving nothing", BOOT_WITH_FULL_CONFIGURATION, std::nullopt, false},
      {"S3 after it", BOOT_ON_S3_RESUME, std::nullopt, false},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    sim::BootOptions options;
    options.bootMode = s.atStart.value_or(s.mode);
    sim::Boot &boot = machine.startBoot(options);
    // Set after the start and before the OS step, so the mode at the end of the boot decides. The
    // third row starts as a full boot and still counts as a resume.
    boot.setBootMode(s.mode);
    machine.osStep();
    if (s.spared) {
      EXPECT_EQ(machine.runtimeData(),
                (std::vector<std::pair<uint32_t, uint32_t>>{{kept, 0x2000}}));
      EXPECT_EQ(mem.read8(kept), 0x11);
      EXPECT_EQ(mem.read8(kept + 0x1FFF), 0x11);
      EXPECT_EQ(mem.read8(kept - 1), sim::Machine::kScribble);
    } else {
      EXPECT_TRUE(machine.runtimeData().empty());
      EXPECT_EQ(mem.read8(kept), sim::Machine::kScribble);
    }
  }

  // What the resume itself reserves is kept beside the full boot's.
  Pages first = AllocateAndFill(machine.startBoot(), false);
  machine.osStep();
  sim::BootOptions s3;
  s3.bootMode = BOOT_ON_S3_RESUME;
  sim::Boot &resume = machine.startBoot(s3);
  const EFI_PEI_SERVICES **P = resume.services();
  EFI_PHYSICAL_ADDRESS skipped = 0, own = 0;
  // Allocation goes down from the top of memory, so these two pages take the addresses of the
  // earlier runtime pair, 0x803FE000 to 0x80400000. The resume's own page then falls below them at
  // 0x803FD000; without this step it would overlap the range already kept.
  ASSERT_EQ((*P)->AllocatePages(P, EfiBootServicesData, 2, &skipped), EFI_SUCCESS);
  ASSERT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &own), EFI_SUCCESS);
  machine.osStep();
  EXPECT_EQ(machine.runtimeData(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                       {static_cast<uint32_t>(own), 0x1000},
                                       {static_cast<uint32_t>(first.runtime), 0x2000}}));
}

// The component that writes "HobRomImage" stores the record's SaveAddress
// only after a boot whose end-of-PEI save happened.
TEST(PlatformStep, WritesTheVariableOnlyAfterASavedBoot) {
  struct Case {
    const char *what;
    bool recordHob;
    uint8_t reuse;
    bool saveAddress;
    // Takes effect only with a record HOB, since the saved page is a copy of that HOB.
    bool saved;
    int corruptByte; // -1: the saved page equals the record
    bool written;
  };
  // The first row is the one that meets every condition, and the rows down to the corrupt bytes
  // each break one of them. The corrupt offsets probe the comparison's edges: 0x150 and 0x187
  // count, while 0x151 and 0x183, the ends of the FV2 list, do not.
  const Case cases[] = {
      {"fresh boot, saved", true, 0, true, true, -1, true},
      {"no record HOB", false, 0, true, true, -1, false},
      {"reuse boot", true, 1, true, true, -1, false},
      {"no save page", true, 0, false, false, -1, false},
      {"save not made", true, 0, true, false, -1, false},
      {"saved page differs in its last byte", true, 0, true, true, 0x187, false},
      {"saved page differs in a byte before the FV2 list", true, 0, true, true, 0x150, false},
      // The FV2 bookkeeping rewrites the save page's FV2 list after the save.
      {"saved page differs in its FV2 count", true, 0, true, true, 0x151, true},
      {"saved page differs in its last FV2 entry", true, 0, true, true, 0x183, true},
  };
  // Stored before the boot, so a step that must not write is seen as an unchanged value and not
  // merely as a missing one.
  const std::vector<uint8_t> before = {9, 9, 9, 9, 9, 9, 9, 9};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Machine machine(Config({BootFv()}));
    machine.setVariable(u"HobRomImage", testsupport::kHobRomImageVariable, before);
    sim::Boot &boot = machine.startBoot();
    const EFI_PEI_SERVICES **P = boot.services();
    EFI_PHYSICAL_ADDRESS page = 0;
    ASSERT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
    if (c.recordHob) {
      // buildGuidHob takes the data that follows the HOB header, so the header size is subtracted
      // to make the whole HOB kRecordSize bytes long.
      uint32_t hob = boot.buildGuidHob(
          testsupport::kHobRomImage,
          std::vector<uint8_t>(testsupport::kRecordSize - sizeof(EFI_HOB_GUID_TYPE), 0x6C));
      // A reference into simulated memory: the assignments below change the HOB itself. They must
      // come before the bytes are read back, or the saved page would differ from the record in
      // these fields too.
      HOB_ROM_IMAGE &r = boot.memory().at<HOB_ROM_IMAGE>(hob);
      r.Reuse = c.reuse;
      r.SaveAddress = c.saveAddress ? page : 0;
      if (c.saved) {
        std::vector<uint8_t> bytes = boot.memory().readBytes(hob, testsupport::kRecordSize);
        if (c.corruptByte >= 0) {
          // Flips a single bit, the smallest difference that the comparison can meet.
          bytes[static_cast<size_t>(c.corruptByte)] ^= 1;
        }
        boot.memory().writeBytes(static_cast<uint32_t>(page), bytes);
      }
    }
    machine.platformStep(boot);
    std::optional<std::vector<uint8_t>> value =
        machine.getVariable(u"HobRomImage", testsupport::kHobRomImageVariable);
    ASSERT_TRUE(value);
    if (c.written) {
      std::vector<uint8_t> expected(8);
      std::memcpy(expected.data(), &page, 8);
      EXPECT_EQ(*value, expected);
    } else {
      EXPECT_EQ(*value, before);
    }
  }
}

// The platform that locks "HobRomImageDigest" stores it after a boot that
// saved or reused, as its step says, and tells the module through PCD token
// 6: the saved page's address and the digest of its record and book, every
// byte of the first 0xBF0 (a change at the last one counts; SHA-256 itself is
// checked against the published vectors elsewhere).
TEST(PlatformStep, StoresTheDigestVariableAfterASavedOrReusedBoot) {
  // The outcomes a case can expect: the old value stays, the page's true digest is stored, that
  // digest is stored with its first byte inverted, or the variable is gone.
  enum Digest { Stays, Page, Corrupt, Erased };
  struct Case {
    const char *what;
    bool provided;
    uint8_t reuse;
    uint8_t copied;
    sim::DigestVariableStep step;
    Digest digest;
  };
  const Case cases[] = {
      {"fresh boot", true, 0, 1, sim::DigestVariableStep::Write, Page},
      {"reuse boot", true, 1, 1, sim::DigestVariableStep::Write, Page},
      {"reuse boot that did not finish", true, 1, 0, sim::DigestVariableStep::Write, Stays},
      {"stored corrupt", true, 0, 1, sim::DigestVariableStep::Corrupt, Corrupt},
      {"left out", true, 0, 1, sim::DigestVariableStep::Omit, Erased},
      {"platform without it", false, 0, 1, sim::DigestVariableStep::Write, Stays},
  };
  // 0x28 bytes is the full size of the variable: an 8-byte page address followed by a 32-byte
  // SHA-256 digest.
  const std::vector<uint8_t> before(0x28, 0x77);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::MachineConfig config = Config({BootFv()});
    config.digestVariable = c.provided;
    sim::Machine machine(config);
    EXPECT_EQ(machine.pcdTokens()[6], c.provided ? 1u : 0u);
    machine.setVariable(u"HobRomImageDigest", testsupport::kHobRomImageDigestVariable, before);
    sim::Boot &boot = machine.startBoot();
    const EFI_PEI_SERVICES **P = boot.services();
    EFI_PHYSICAL_ADDRESS page = 0, copy = 0;
    ASSERT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &page), EFI_SUCCESS);
    ASSERT_EQ((*P)->AllocatePages(P, EfiRuntimeServicesData, 1, &copy), EFI_SUCCESS);
    boot.memory().writeBytes(static_cast<uint32_t>(copy), std::vector<uint8_t>{'a', 'b', 'c'});
    std::vector<uint8_t> bytes(testsupport::kRecordSize - sizeof(EFI_HOB_GUID_TYPE), 0);
    uint32_t hob = boot.buildGuidHob(testsupport::kHobRomImage, bytes);
    HOB_ROM_IMAGE &r = boot.memory().at<HOB_ROM_IMAGE>(hob);
    r.Reuse = c.reuse;
    r.SaveAddress = page;
    r.FvCount = 1;
    // One FV entry whose copy is the three bytes written above. Its copied field is what separates
    // the finished reuse boot from the one that did not finish, where the variable must stay as it
    // was.
    r.Fv[0] = {0xEFE00000u, 3, 3, static_cast<uint32_t>(copy), 1, c.copied, 0};
    boot.memory().writeBytes(static_cast<uint32_t>(page),
                             boot.memory().readBytes(hob, testsupport::kRecordSize));
    // Written to the page alone, after the record was copied there. The expected digest covers
    // this last byte of the saved range, so a step that digested only the record, or stopped one
    // byte short, would not match.
    boot.memory().write8(static_cast<uint32_t>(page) + testsupport::kSavedSize - 1, 0x5A);
    std::vector<uint8_t> address(8);
    std::memcpy(address.data(), &page, 8);
    // The test stores the page address itself, because the platform step does not write this
    // variable on a reuse boot.
    machine.setVariable(u"HobRomImage", testsupport::kHobRomImageVariable, address);
    machine.platformStep(boot, c.step);
    std::optional<std::vector<uint8_t>> value =
        machine.getVariable(u"HobRomImageDigest", testsupport::kHobRomImageDigestVariable);
    if (c.digest == Stays) {
      EXPECT_EQ(value, before);
      continue;
    }
    if (c.digest == Erased) {
      EXPECT_FALSE(value);
      continue;
    }
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 0x28u);
    std::vector<uint8_t> expected(0x28, 0);
    std::memcpy(expected.data(), &page, 8);
    SHA256_DIGEST digest;
    const std::vector<uint8_t> saved =
        boot.memory().readBytes(static_cast<uint32_t>(page), testsupport::kSavedSize);
    ComputeSha256(saved.data(), saved.size(), &digest);
    std::memcpy(expected.data() + 8, &digest, sizeof digest);
    // Byte 8 is the first digest byte, right after the address. XOR with 0xFF inverts all its
    // bits, while XOR with 0 leaves the true digest for the other case.
    expected[8] ^= c.digest == Corrupt ? 0xFF : 0x00;
    EXPECT_EQ(*value, expected);
  }
}

// Which FVs the core knows when the configuration does not say: every FV of
// the flash, the boot FV (PEI core, else SEC core, else the highest) first.
TEST(MachineConfig, CoreFvsFoundInFlash) {
  using nlohmann::json;
  auto volume = [](const char *id, const char *offset, json files) {
    return json{{"id", id}, {"offset", offset}, {"length", "0x10000"}, {"files", files}};
  };
  // Forms the same GUID as Name(n): for n = 2 the text is 5A5A0002-1234-4321-8000-000000000002.
  auto file = [](const char *type, unsigned n) {
    char name[40];
    std::snprintf(name, sizeof name, "5A5A%04X-1234-4321-8000-0000000000%02X", n, n);
    return json{{"type", type}, {"name", name}, {"bodySize", 64}};
  };
  struct Case {
    const char *what;
    json volumes;
    std::vector<uint32_t> offsets;
  };
  // In the first case the PEI core's FV comes first although another FV lies below it and a SEC
  // core's FV above it. In the second the SEC core wins over the higher FV. In the third only
  // position is left, so the higher one leads. The remaining FVs follow in flash order, and the
  // unused space between volumes does not end the search.
  const Case cases[] = {
      {"PEI core",
       json::array({volume("a", "0x0", {file("DRIVER", 1)}),
                    volume("b", "0x10000", {file("PEI_CORE", 2)}),
                    volume("c", "0x30000", {file("SEC_CORE", 3)})}),
       {0x10000, 0x0, 0x30000}},
      {"SEC core",
       json::array(
           {volume("a", "0x0", {file("SEC_CORE", 1)}), volume("b", "0x20000", {file("PEIM", 2)})}),
       {0x0, 0x20000}},
      {"neither",
       json::array(
           {volume("a", "0x0", {file("RAW", 1)}), volume("b", "0x10000", {file("RAW", 2)})}),
       {0x10000, 0x0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fvimage::Image image =
        fvimage::build(json{{"base", "0xEFFC0000"}, {"size", "0x40000"}, {"volumes", c.volumes}});
    // coreFvs is not set here, which is what makes the machine search the flash.
    sim::Machine machine({.flashBase = image.base, .flash = image.bytes});
    std::vector<uint32_t> expected;
    for (uint32_t offset : c.offsets) {
      // Offsets count from the image base: 0x10000 becomes 0xEFFC0000 + 0x10000 = 0xEFFD0000.
      expected.push_back(image.base + offset);
    }
    EXPECT_EQ(machine.coreFvs(), expected);
    sim::Boot &boot = machine.startBoot();
    EXPECT_EQ(boot.coreData().CoreFvCount, expected.size());
    // The core's own table must keep the order of the search, with the boot FV as entry 0.
    EXPECT_EQ(boot.coreFvEntry(0).FvHeader, expected[0]);
  }
}

} // namespace
