// The reuse decision of the memory-discovered callback across two boots of
// the sample platform: every reuse hook is asked, the last answer stands, and
// an S3 resume re-points from the saved record whatever the hooks answered.
#include "module/entry/Entry.h"
#include "module/policy/Policy.h"
#include "module/record/RomImageRecord.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

using nlohmann::json;

// What the platform option hook (the only one, through PCD token 5) does to
// the copy options: nothing, or force the options hook's answer.
enum class OptionHook { None, Fresh, Reuse };
OptionHook gOptionHook = OptionHook::None;

VOID EFIAPI PlatformOptionHook(CONST EFI_PEI_SERVICES **, COPY_OPTIONS *Options, VOID *, UINT32) {
  if (gOptionHook == OptionHook::Fresh) {
    Options->Setup246 = 1;
  } else if (gOptionHook == OptionHook::Reuse) {
    Options->Setup246 = 0;
    Options->Setup247 = 1;
  }
}
// The platform list: one hook, then the end.
const uint32_t kOptionHookList[] = {
    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&PlatformOptionHook)), 0};

struct Sample {
  testsupport::Platform Platform;

  explicit Sample(sim::MachineConfig Config = {}) : Platform(Description(), Config) {
    gOptionHook = OptionHook::None;
    sim::Machine &M = *Platform.machine;
    M.setCmos(1, 0x84, 0x01); // reuse possible
    M.setCmos(1, 0xF0, 0x01); // mirrors Setup byte 258 = 1
    SetSetup({{246, 0}, {247, 1}, {258, 1}});
    M.pcdTokens()[5] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kOptionHookList));
  }
  static json Description() {
    std::ifstream In(std::filesystem::path(FVSHADOW_BINARY_DIR) / "tools/fvimage/sample.json");
    return json::parse(In);
  }
  void SetSetup(const std::map<size_t, uint8_t> &Bytes) {
    std::vector<uint8_t> Data(402, 0);
    for (auto [At, Value] : Bytes) {
      Data[At] = Value;
    }
    Platform.machine->setVariable(u"Setup", testsupport::kSetupVariable, Data);
  }
  // A boot, then the platform's variable writer and the OS.
  sim::Boot &Run(const sim::BootOptions &Options = {}) {
    sim::Machine &M = *Platform.machine;
    M.runBoot(Options, _ModuleEntryPoint);
    sim::Boot &B = *M.currentBoot();
    M.platformStep(B);
    M.osStep();
    return B;
  }
  HOB_ROM_IMAGE Record(sim::Boot &B) {
    std::optional<uint32_t> At = B.findGuidHob(testsupport::kHobRomImage);
    EXPECT_TRUE(At);
    return At ? B.memory().read<HOB_ROM_IMAGE>(*At) : HOB_ROM_IMAGE{};
  }
};

TEST(ReuseDecision, TheLastHookAnswerStands) {
  struct Case {
    const char *what;
    OptionHook options;              // IsFreshCopyNeededByOptions through the option hook
    std::map<size_t, uint8_t> setup; // Setup bytes for both hooks
    UINT8 reuse;
  };
  const Case cases[] = {
      {"both allow", OptionHook::None, {{246, 0}, {247, 1}, {258, 1}}, 1},
      {"options fresh, Setup reuse: Setup decides",
       OptionHook::Fresh,
       {{246, 0}, {247, 1}, {258, 1}},
       1},
      {"options reuse, Setup fresh: Setup decides",
       OptionHook::Reuse,
       {{246, 1}, {247, 1}, {258, 1}},
       0},
      {"both fresh", OptionHook::Fresh, {{246, 1}, {247, 1}, {258, 1}}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sample S;
    sim::Boot &First = S.Run();
    ASSERT_EQ(S.Record(First).Reuse, 0);
    ASSERT_TRUE(S.Platform.machine->getVariable(u"HobRomImage", testsupport::kHobRomImageVariable))
        << "the first boot saved its record";

    gOptionHook = c.options;
    S.SetSetup(c.setup);
    sim::Boot &Second = S.Run();
    EXPECT_EQ(S.Record(Second).Reuse, c.reuse);
    // The Setup hook ran once, after the options hook, whatever it answered.
    EXPECT_EQ(Second.port80Log(), std::vector<uint8_t>{0});
  }
}

// On S3 resume the saved record is used where it lies, whatever the hooks
// answered: the boot FV runs from the first boot's copy.
TEST(ReuseDecision, S3ResumeUsesTheSavedRecordWhenTheHooksAskForAFreshCopy) {
  struct Case {
    const char *what;
    uint8_t flags;                   // CMOS 0x84
    std::map<size_t, uint8_t> setup; // before the resume
  };
  const Case cases[] = {
      {"both hooks allow", 0x01, {{246, 0}, {247, 1}, {258, 1}}},
      {"Setup byte 258 changed", 0x01, {{246, 0}, {247, 1}, {258, 2}}},
      {"Setup forbids", 0x01, {{246, 1}, {247, 0}, {258, 1}}},
      {"the reuse flag is clear", 0x00, {{246, 0}, {247, 1}, {258, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sample S;
    sim::Boot &First = S.Run();
    HOB_ROM_IMAGE Saved = S.Record(First);
    uint32_t BootFvCopy = 0;
    for (unsigned I = 0; I < Saved.FvCount; I++) {
      if (Saved.Fv[I].FvBase == S.Platform.fv("boot")) {
        BootFvCopy = Saved.Fv[I].RamBase;
      }
    }
    ASSERT_NE(BootFvCopy, 0u);

    S.Platform.machine->setCmos(1, 0x84, c.flags);
    S.SetSetup(c.setup);
    sim::BootOptions Resume;
    Resume.bootMode = BOOT_ON_S3_RESUME;
    sim::Boot &B = S.Run(Resume);
    EXPECT_EQ(B.coreFvEntry(0).FvHeader, BootFvCopy);
    EXPECT_FALSE(B.findGuidHob(testsupport::kHobRomImage)) << "no record HOB on S3";
    EXPECT_EQ(B.pagesAllocated(), 0u);
  }
}

// A reuse reads the FV header at each saved FvBase, which lies in memory the
// OS can write: an FvBase outside the ROM layout is refused before anything is
// read there. An FV the ROM layout lists needs no other description at memory
// discovery (the core may learn of it only later).
TEST(ReuseDecision, SavedFvsMustLieInTheRomLayout) {
  struct Case {
    const char *what;
    bool fvHobs;       // FV HOBs for the FVs the core does not list
    uint32_t tampered; // a saved FvBase of FV entry 1 the OS wrote, or 0
    UINT8 reuse;
  };
  const Case cases[] = {
      {"the core lists the boot FV, FV HOBs the others", true, 0, 1},
      {"the core lists the boot FV, nothing the others", false, 0, 1},
      {"a saved FvBase outside the ROM layout", true, 0x1000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    json description = Sample::Description();
    fvimage::Image image = fvimage::build(description);
    sim::MachineConfig config;
    config.coreFvs = {testsupport::Platform::Presented(image.base + image.volume("boot")->offset)};
    testsupport::Platform platform(description, config);
    sim::Machine &M = *platform.machine;
    M.setCmos(1, 0x84, 0x01);
    M.setCmos(1, 0xF0, 0x01);
    std::vector<uint8_t> setup(402, 0);
    setup[247] = 1;
    setup[258] = 1;
    M.setVariable(u"Setup", testsupport::kSetupVariable, setup);

    auto run = [&]() -> sim::Boot & {
      sim::Boot &B = M.startBoot();
      EXPECT_EQ(B.dispatch(_ModuleEntryPoint), EFI_SUCCESS);
      if (c.fvHobs) {
        for (const char *id : {"main", "dxe"}) {
          B.buildFvHob(platform.fv(id), platform.image.volume(id)->length);
        }
      }
      B.installMemoryDiscovered();
      B.installEndOfPei();
      M.platformStep(B);
      M.osStep();
      return B;
    };
    sim::Boot &First = run();
    std::optional<uint32_t> at = First.findGuidHob(testsupport::kHobRomImage);
    ASSERT_TRUE(at);
    const HOB_ROM_IMAGE saved = First.memory().read<HOB_ROM_IMAGE>(*at);
    ASSERT_EQ(saved.FvCount, 3);
    if (c.tampered != 0) {
      M.memory().write32(static_cast<uint32_t>(saved.SaveAddress) + 0x2C + 20, c.tampered);
    }
    sim::Boot &Second = run();
    at = Second.findGuidHob(testsupport::kHobRomImage);
    ASSERT_TRUE(at);
    EXPECT_EQ(Second.memory().read<HOB_ROM_IMAGE>(*at).Reuse, c.reuse);
  }
}

} // namespace

namespace {

// A flash update rewrites a refresh file between a fresh boot and a reuse
// boot. The reuse copies the new file into its FV's copy, so the digest saved
// for that FV is taken again: the S3 resume after it runs from the copies, and
// so does the next normal boot; with the platform's locked digest variable
// too, which it writes for the refreshed page.
void ExpectRefreshedFileKeepsTheCopiesInUse(const sim::MachineConfig &Config) {
  Sample S(Config);
  sim::Machine &M = *S.Platform.machine;
  const HOB_ROM_IMAGE Saved = S.Record(S.Run());
  ASSERT_GE(Saved.FileCount, 1);
  const ROM_IMAGE_FILE_ENTRY &File = Saved.File[0];
  const ROM_IMAGE_FV_ENTRY &Fv = Saved.Fv[File.FvIndex];
  // Inside the body, past the file header and a section header.
  const uint32_t Changed = File.FileAddress + 0x20;
  ASSERT_LT(Changed + 8, File.FileAddress + RomImageFileSize(&File));
  M.memory().patchFlash(Changed, std::vector<uint8_t>(8, 0x42));

  sim::Boot &Reuse = S.Run();
  ASSERT_EQ(S.Record(Reuse).Reuse, 1);
  EXPECT_EQ(Reuse.memory().readBytes(Fv.RamBase + (Changed - Fv.FvBase), 8),
            std::vector<uint8_t>(8, 0x42))
      << "the copy holds the new file";

  sim::BootOptions Resume;
  Resume.bootMode = BOOT_ON_S3_RESUME;
  sim::Boot &S3 = S.Run(Resume);
  for (unsigned I = 0; I < Saved.FvCount; I++) {
    if (Saved.Fv[I].FvBase == S.Platform.fv("boot")) {
      EXPECT_EQ(S3.coreFvEntry(0).FvHeader, Saved.Fv[I].RamBase) << "S3 runs from the copies";
    }
  }
  EXPECT_EQ(S.Record(S.Run()).Reuse, 1) << "and so does the next normal boot";
}

TEST(ReuseDecision, RefreshedFileChangesItsFvsDigestWithIt) {
  for (bool Locked : {false, true}) {
    SCOPED_TRACE(Locked ? "locked digest variable" : "the page alone");
    sim::MachineConfig Config;
    Config.digestVariable = Locked;
    ExpectRefreshedFileKeepsTheCopiesInUse(Config);
  }
}

} // namespace
