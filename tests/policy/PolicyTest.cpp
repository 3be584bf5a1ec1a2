// Reuse-policy hooks on a simulated platform: each hook's answer, its exact
// port sequence, CMOS byte 0xF0 before and after, and the option hooks that
// run on the copy options.
#include "module/policy/Policy.h"
#include "module/Guids.h"
#include "module/ModuleTables.h"
#include "support/KnownGuids.h"
#include "support/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using sim::PortAccess;
using testsupport::Platform;

// Runs the reuse-policy hooks on a simulated machine and checks their answers together with their
// port and CMOS effects. PolicyPlatform holds the inputs, and its Boot starts a boot from them
// whose services are passed to the function under test. The case table sends each row through both
// hooks; later tests cover changes across boots, the ends of the hook list and the options record.
// Option hooks log into the global gHooks, which constructing a PolicyPlatform clears, so hook
// actions must be set after that.
constexpr uint32_t kBase = 0xEFE00000u;
// Bit 0 of this CMOS byte permits reuse and the other bits are ignored: 0xFF permits it, 0xFE does
// not.
constexpr uint8_t kReuseFlags = 0x84;
// The CMOS byte that carries Setup byte 258 from one boot to the next, so that a change can be
// noticed.
constexpr uint8_t kMirror = 0xF0;

json SmallImage() {
  return {{"base", kBase},
          {"size", "0x10000"},
          {"volumes", json::array({{{"id", "boot"},
                                    {"offset", 0},
                                    {"length", 0x10000},
                                    {"files", json::array({testsupport::File(
                                                  "PEI_CORE", testsupport::Guid(1), 64)})}}})}};
}

// A Setup variable of Size bytes, 0 everywhere but the given bytes.
std::vector<uint8_t> SetupBytes(size_t Size, std::map<size_t, uint8_t> Bytes) {
  std::vector<uint8_t> Data(Size, 0);
  for (auto [Index, Value] : Bytes) {
    // An index past the end is dropped, which is how a variable too short for byte 258 or 247 is
    // made.
    if (Index < Size) {
      Data[Index] = Value;
    }
  }
  return Data;
}

// ---- option hooks: what each call saw, and what the hook then does ----

enum class Action { None, Allow, Deny, Bump };

// Seen and SetupCopy are taken during the call. OptionsPointer and Setup keep the caller's
// addresses, which the tests only compare and do not read through afterwards.
struct HookCall {
  int Id;
  const EFI_PEI_SERVICES **Services;
  COPY_OPTIONS *OptionsPointer;
  COPY_OPTIONS Seen;
  const uint8_t *Setup;
  std::vector<uint8_t> SetupCopy; // bytes 0..403 when Setup is not NULL
  UINT32 Argument;
};

struct HookLog {
  std::vector<HookCall> Calls;
  std::map<int, Action> Actions;
};
// The hooks are plain functions without context; each test resets this.
HookLog gHooks;

// Each Id makes a separate function with its own address. That is how a hook without a context
// argument can tell which list entry was called.
template <int Id>
VOID EFIAPI RecordingHook(CONST EFI_PEI_SERVICES **Services, COPY_OPTIONS *Options, VOID *Setup,
                          UINT32 Argument) {
  // Options is copied before the switch below changes it, so Seen shows what earlier hooks left
  // and not this hook's own change.
  HookCall Call{Id, Services, Options, *Options, static_cast<const uint8_t *>(Setup), {}, Argument};
  // 0x194 is 404 bytes, two more than the 402 of a full Setup variable, so a test can also see
  // what lies behind the data.
  if (Setup != nullptr) {
    Call.SetupCopy.assign(Call.Setup, Call.Setup + 0x194);
  }
  gHooks.Calls.push_back(std::move(Call));
  // A hook without an entry gets a value-initialised Action, which is None, so it only records.
  switch (gHooks.Actions[Id]) {
  case Action::None:
    break;
  case Action::Allow:
    // Both fields are needed to permit reuse, 247 equal to 1 and 246 equal to 0. Deny needs only
    // 246, which forbids reuse whatever 247 holds.
    Options->Setup247 = 1;
    Options->Setup246 = 0;
    break;
  case Action::Deny:
    Options->Setup246 = 1;
    break;
  case Action::Bump:
    // Changes a byte that GetCopyOptions does not fill, so the number of bumps can be read from
    // the result.
    Options->Reserved0A[0]++;
    break;
  }
}

template <int... Ids> std::vector<uint32_t> HookAddresses(std::integer_sequence<int, Ids...>) {
  // List entries are 32 bits wide and the module calls through them, so the test program's
  // functions must have addresses that fit.
  return {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&RecordingHook<Ids>))...};
}
// Addresses of hooks 0 .. 19.
std::vector<uint32_t> Hooks(size_t Count) {
  std::vector<uint32_t> All = HookAddresses(std::make_integer_sequence<int, 20>{});
  // Count must not exceed 20: a larger resize would append zeros, and a zero entry ends the list.
  All.resize(Count);
  return All;
}

// A simulated machine with the policy's inputs; every boot starts from it.
struct PolicyPlatform {
  Platform P{SmallImage()};
  sim::BootOptions Options;
  std::optional<std::vector<uint32_t>> HookList; // entries as laid out, no implied NULL

  PolicyPlatform() { gHooks = {}; }

  void SetCmos(uint8_t Flags, uint8_t Mirror) {
    P.machine->setCmos(1, kReuseFlags, Flags);
    P.machine->setCmos(1, kMirror, Mirror);
  }
  void SetSetup(std::vector<uint8_t> Data) {
    P.machine->setVariable(u"Setup", testsupport::kSetupVariable, std::move(Data));
  }
  uint8_t Mirror() const { return P.machine->cmos(1, kMirror); }
  uint8_t Flags() const { return P.machine->cmos(1, kReuseFlags); }

  // A fresh boot with the platform hook list laid out in its temporary RAM
  // and PCD token 5 pointing at it (0 without a list).
  sim::Boot &Boot() {
    // Each call starts a new boot on the same machine. CMOS and variables carry over, which the
    // tests across boots depend on.
    sim::Boot &B = P.machine->startBoot(Options);
    uint32_t Address = 0;
    if (HookList) {
      // The spare slot after the last entry is reserved but not written. A list that should end by
      // a 0 must bring its own.
      Address = B.allocateTemp(static_cast<uint32_t>(4 * HookList->size() + 4), 4);
      for (size_t K = 0; K < HookList->size(); K++) {
        B.memory().write32(Address + static_cast<uint32_t>(4 * K), (*HookList)[K]);
      }
    }
    // Written on every boot, because a list address from an earlier boot would point into that
    // boot's temporary RAM.
    P.machine->pcdTokens()[5] = Address;
    return B;
  }
};

// The last field of an access is true for a write. The index goes out on 0x72, port 0x61 is read,
// and then the data comes in on 0x73.
std::vector<PortAccess> ReuseFlagsRead(uint8_t Flags) {
  return {
      {0x72, kReuseFlags, true}, {0x61, sim::Machine::kPort61Value, false}, {0x73, Flags, false}};
}
// The mirror is written back even when its value stays the same, and the index is selected again
// before that write. The reuse flags are read only after this, so the mirror is updated even when
// the flag forbids reuse.
std::vector<PortAccess> SetupHookPorts(uint8_t Flags, uint8_t Old, uint8_t Post, uint8_t New) {
  std::vector<PortAccess> Ports = {{0x72, kMirror, true},
                                   {0x73, Old, false},
                                   {0x80, Post, true},
                                   {0x72, kMirror, true},
                                   {0x73, New, true}};
  for (const PortAccess &A : ReuseFlagsRead(Flags)) {
    Ports.push_back(A);
  }
  return Ports;
}

// ------------------------------------------------------------ the case table

enum class Source { Variable, NoVariable, NoPpi, ReadFails };

// One row gives the expected answers of both hooks from the same inputs. Post and MirrorAfter
// concern the Setup hook alone; the options hook leaves CMOS as it was.
struct PolicyCase {
  const char *Name;
  uint8_t Flags;  // CMOS 0x84
  uint8_t Mirror; // CMOS 0xF0 before
  Source From;
  std::vector<uint8_t> Setup; // used with Source::Variable
  Action Hook;                // one platform option hook, or none
  bool ByOptions;             // IsFreshCopyNeededByOptions
  bool BySetup;               // IsFreshCopyNeededBySetup
  uint8_t Post;               // port 0x80
  uint8_t MirrorAfter;        // CMOS 0xF0 after IsFreshCopyNeededBySetup
};

// Cases print by name in test listings.
void PrintTo(const PolicyCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Bytes 246 and 247 permit reuse, so only S, the flags or a short Size can change the answer.
// Allowing(9, 250) keeps both bytes but loses S.
std::vector<uint8_t> Allowing(uint8_t S, size_t Size = 0x192) {
  return SetupBytes(Size, {{246, 0}, {247, 1}, {258, S}});
}

// In these rows the post code is the low three mirror bits XOR S, and a nonzero code means a fresh
// copy. Mirror 1 with S = 2 gives 3 and stores 2; mirror 0xA8 with S = 1 gives 1 and stores 0xA9.
// Bit 2 is set by an S above 3 and not cleared by a smaller one: mirror 5 with S = 1 gives 4 and
// stays 5. An unreadable Setup counts as S = 1.
const PolicyCase kCases[] = {
    // Name, 0x84, 0xF0, source, Setup, hook, Options, Setup, post, 0xF0 after
    {"AllAllow", 0x01, 0x01, Source::Variable, Allowing(1), Action::None, false, false, 0, 0x01},
    {"ReuseFlagClear", 0x00, 0x01, Source::Variable, Allowing(1), Action::Allow, true, true, 0,
     0x01},
    {"ReuseFlagClearOtherBitsSet", 0xFE, 0x00, Source::Variable, Allowing(0), Action::None, true,
     true, 0, 0x00},
    {"OtherFlagBitsIgnored", 0xFF, 0x02, Source::Variable, Allowing(2), Action::None, false, false,
     0, 0x02},
    {"NoSetupVariable", 0x01, 0x00, Source::NoVariable, {}, Action::None, true, true, 1, 0x01},
    {"NoVariablePpi", 0x01, 0x00, Source::NoPpi, {}, Action::None, true, true, 1, 0x01},
    {"GetVariableFails", 0x01, 0x01, Source::ReadFails, Allowing(1), Action::None, true, true, 0,
     0x01},
    {"NoSetupHookAllows", 0x01, 0x01, Source::NoVariable, {}, Action::Allow, false, true, 0, 0x01},
    {"Setup258ChangedOneToTwo", 0x01, 0x01, Source::Variable, Allowing(2), Action::None, false,
     true, 3, 0x02},
    {"NextBootSameValue", 0x01, 0x02, Source::Variable, Allowing(2), Action::None, false, false, 0,
     0x02},
    {"MirrorBit2SetStaysSet", 0x01, 0x05, Source::Variable, Allowing(1), Action::None, false, true,
     4, 0x05},
    {"SAboveThreeSetsBit2", 0x01, 0x00, Source::Variable, Allowing(4), Action::None, false, true, 4,
     0x04},
    {"SAboveThreeMatchingBits", 0x01, 0x05, Source::Variable, Allowing(5), Action::None, false,
     false, 0, 0x05},
    {"UpperMirrorBitsKept", 0x01, 0xA8, Source::Variable, Allowing(1), Action::None, false, true, 1,
     0xA9},
    {"Setup246Set", 0x01, 0x01, Source::Variable, SetupBytes(0x192, {{246, 1}, {247, 1}, {258, 1}}),
     Action::None, true, true, 0, 0x01},
    {"Setup247NotOne", 0x01, 0x01, Source::Variable,
     SetupBytes(0x192, {{246, 0}, {247, 2}, {258, 1}}), Action::None, true, true, 0, 0x01},
    {"SetupDeniesHookAllows", 0x01, 0x01, Source::Variable,
     SetupBytes(0x192, {{246, 1}, {247, 0}, {258, 1}}), Action::Allow, false, true, 0, 0x01},
    {"SetupAllowsHookDenies", 0x01, 0x01, Source::Variable, Allowing(1), Action::Deny, true, false,
     0, 0x01},
    {"Exactly402Bytes", 0x01, 0x01, Source::Variable, Allowing(1, 402), Action::None, false, false,
     0, 0x01},
    {"Of403BytesUnreadable", 0x01, 0x01, Source::Variable, Allowing(1, 403), Action::None, true,
     true, 0, 0x01},
    // 250 bytes: byte 258 is not filled and counts as 0, not as a failure's 1.
    {"ShortWithout258", 0x01, 0x03, Source::Variable, Allowing(9, 250), Action::None, false, true,
     3, 0x00},
    {"ShortWithout258Matching", 0x01, 0x00, Source::Variable, Allowing(9, 250), Action::None, false,
     false, 0, 0x00},
    // 247 bytes: byte 247 is not filled and counts as 0.
    {"ShortWithout247", 0x01, 0x00, Source::Variable, Allowing(9, 247), Action::None, true, true, 0,
     0x00},
};

class PolicyTable : public testing::TestWithParam<PolicyCase> {};

// Call it after the PolicyPlatform is constructed, since the constructor clears gHooks, and before
// Boot, which reads the options and the hook list.
void Prepare(PolicyPlatform &Pp, const PolicyCase &C) {
  Pp.SetCmos(C.Flags, C.Mirror);
  if (C.From == Source::Variable || C.From == Source::ReadFails) {
    Pp.SetSetup(C.Setup);
  }
  if (C.From == Source::NoPpi) {
    Pp.Options.variablePpi = false;
  }
  if (C.From == Source::ReadFails) {
    // The stored Setup would permit reuse, so the answer TRUE can come only from the injected
    // error.
    Pp.Options.faults.push_back({sim::Service::GetVariable, 0, EFI_DEVICE_ERROR});
  }
  if (C.Hook != Action::None) {
    gHooks.Actions[0] = C.Hook;
    Pp.HookList = Hooks(1);
    Pp.HookList->push_back(0);
  }
}

TEST_P(PolicyTable, ByOptions) {
  const PolicyCase &C = GetParam();
  PolicyPlatform Pp;
  Prepare(Pp, C);
  sim::Boot &B = Pp.Boot();
  EXPECT_EQ(IsFreshCopyNeededByOptions(B.services()), C.ByOptions ? TRUE : FALSE);
  // It reads the reuse flags and nothing else of the ports; CMOS is unchanged.
  EXPECT_EQ(B.portLog(), ReuseFlagsRead(C.Flags));
  EXPECT_EQ(Pp.Mirror(), C.Mirror);
  EXPECT_EQ(Pp.Flags(), C.Flags);
  // The option hooks run only while the reuse flag is set.
  size_t Expected = (C.Flags & 1) != 0 && C.Hook != Action::None ? 1 : 0;
  EXPECT_EQ(gHooks.Calls.size(), Expected);
}

TEST_P(PolicyTable, BySetup) {
  const PolicyCase &C = GetParam();
  PolicyPlatform Pp;
  Prepare(Pp, C);
  sim::Boot &B = Pp.Boot();
  EXPECT_EQ(IsFreshCopyNeededBySetup(B.services()), C.BySetup ? TRUE : FALSE);
  EXPECT_EQ(B.portLog(), SetupHookPorts(C.Flags, C.Mirror, C.Post, C.MirrorAfter));
  // Exactly one post code is written, also when nothing changed; the code is then 0.
  EXPECT_EQ(B.port80Log(), std::vector<uint8_t>{C.Post});
  EXPECT_EQ(Pp.Mirror(), C.MirrorAfter);
  EXPECT_EQ(Pp.Flags(), C.Flags);
  EXPECT_TRUE(gHooks.Calls.empty()) << "no option hook belongs to this hook";
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, PolicyTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<PolicyCase> &I) { return I.param.Name; });

// ------------------------------------------------- across boots and the list

TEST(IsFreshCopyNeededBySetup, ChangeGivesTrueOnceThenTheSameValueAllows) {
  PolicyPlatform Pp;
  Pp.SetCmos(0x01, 0x01);
  Pp.SetSetup(Allowing(1));
  // The mirror goes 1, 2, 2 over these three boots. Only the second finds a difference, and
  // storing the new value is what lets the third permit reuse.
  EXPECT_EQ(IsFreshCopyNeededBySetup(Pp.Boot().services()), FALSE);
  Pp.SetSetup(Allowing(2));
  EXPECT_EQ(IsFreshCopyNeededBySetup(Pp.Boot().services()), TRUE);
  EXPECT_EQ(Pp.Mirror(), 0x02);
  EXPECT_EQ(IsFreshCopyNeededBySetup(Pp.Boot().services()), FALSE);
  // An unreadable Setup counts as 1: a change again, then stable.
  Pp.P.machine->eraseVariable(u"Setup", testsupport::kSetupVariable);
  EXPECT_EQ(IsFreshCopyNeededBySetup(Pp.Boot().services()), TRUE);
  // Bytes 246 and 247 of a missing Setup count as 0, which alone gives TRUE. The mirror going from
  // 2 to 1 is what shows that S counted as 1.
  EXPECT_EQ(Pp.Mirror(), 0x01);
}

TEST(RunCopyOptionHooks, PlatformListUpToSixteenOrTheFirstNull) {
  // The lists are laid out exactly as given. Seventeen entries without a 0 must stop by the count,
  // while a 0 must hide the entries behind it.
  struct ListCase {
    const char *Name;
    std::vector<uint32_t> List;
    size_t Called;
  } Cases[] = {
      {"SixteenThenAnother", Hooks(17), 16},
      {"ThirdIsNull",
       [] {
         auto L = Hooks(5);
         L[2] = 0;
         return L;
       }(),
       2},
      {"FirstIsNull", {0, Hooks(2)[1]}, 0},
      {"Sixteen", Hooks(16), 16},
  };
  for (const ListCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    PolicyPlatform Pp;
    Pp.HookList = C.List;
    sim::Boot &B = Pp.Boot();
    COPY_OPTIONS Options{};
    RunCopyOptionHooks(B.services(), &Options, nullptr);
    ASSERT_EQ(gHooks.Calls.size(), C.Called);
    for (size_t K = 0; K < C.Called; K++) {
      // Hook K sits at position K in these lists, so matching Ids prove the order as well as the
      // number of calls.
      EXPECT_EQ(gHooks.Calls[K].Id, static_cast<int>(K)) << "list order";
    }
  }
}

TEST(RunCopyOptionHooks, NoListNoPcdPpiAndTheEmptyBuildList) {
  // The call counts in these tests cover the platform list alone. A hook built into the module
  // would run in addition to it.
  ASSERT_EQ(mCopyOptionHookList[0], nullptr) << "this build has no option hooks of its own";
  {
    PolicyPlatform Pp; // token 5 reads 0
    COPY_OPTIONS Options{};
    RunCopyOptionHooks(Pp.Boot().services(), &Options, nullptr);
    EXPECT_TRUE(gHooks.Calls.empty());
  }
  {
    PolicyPlatform Pp;
    Pp.Options.pcdPpi = false;
    // The list and the token are both set up, so the absent PPI is the only reason for no calls.
    Pp.HookList = Hooks(2);
    COPY_OPTIONS Options{};
    RunCopyOptionHooks(Pp.Boot().services(), &Options, nullptr);
    EXPECT_TRUE(gHooks.Calls.empty()) << "no PCD PPI counts as no list";
  }
}

TEST(GetCopyOptions, HooksSeeTheFilledRecordAndTheSetupBuffer) {
  PolicyPlatform Pp;
  // The values differ from byte to byte, and 242 and 249 hold 0xEE, so a copy shifted by one shows
  // up. 0x191 is the last byte of the 402.
  Pp.SetSetup(SetupBytes(0x192, {{242, 0xEE},
                                 {243, 0x43},
                                 {244, 0x44},
                                 {245, 0x45},
                                 {246, 0x46},
                                 {247, 0x47},
                                 {248, 0x48},
                                 {249, 0xEE},
                                 {0x191, 0x99}}));
  Pp.HookList = Hooks(3);
  Pp.HookList->push_back(0);
  gHooks.Actions[0] = Action::Bump;
  gHooks.Actions[1] = Action::Bump;
  sim::Boot &B = Pp.Boot();

  COPY_OPTIONS Options;
  // The fill makes untouched bytes visible: whatever still reads 0xCC afterwards was not written.
  std::memset(&Options, 0xCC, sizeof(Options));
  GetCopyOptions(B.services(), &Options);

  EXPECT_EQ(Options.Size, 0x12u);
  EXPECT_EQ(Options.Setup243, 0x43);
  EXPECT_EQ(Options.Setup244, 0x44);
  EXPECT_EQ(Options.Setup245, 0x45);
  EXPECT_EQ(Options.Setup247, 0x47) << "offset 7 holds byte 247";
  EXPECT_EQ(Options.Setup246, 0x46) << "offset 8 holds byte 246";
  EXPECT_EQ(Options.Setup248, 0x48);
  // Bytes 0x0A to 0x11 are the caller's: two hooks bumped the first one.
  EXPECT_EQ(Options.Reserved0A[0], 0xCE);
  for (int K = 1; K < 8; K++) {
    EXPECT_EQ(Options.Reserved0A[K], 0xCC) << K;
  }

  ASSERT_EQ(gHooks.Calls.size(), 3u);
  for (const HookCall &Call : gHooks.Calls) {
    EXPECT_EQ(Call.Services, B.services());
    EXPECT_EQ(Call.OptionsPointer, &Options);
    EXPECT_EQ(Call.Argument, 1u);
    ASSERT_NE(Call.Setup, nullptr);
    EXPECT_EQ(Call.SetupCopy[0x191], 0x99) << "the variable as read";
    EXPECT_EQ(Call.SetupCopy[0x192], 0) << "beyond DataSize the buffer is 0";
    EXPECT_EQ(Call.SetupCopy[0x193], 0);
    EXPECT_EQ(Call.Seen.Size, 0x12u);
  }
  EXPECT_EQ(gHooks.Calls[2].Seen.Reserved0A[0], 0xCE) << "a hook sees earlier hooks' changes";
}

TEST(GetCopyOptions, UnreadableSetupGivesZeroedCopiesAndNullSetup) {
  PolicyPlatform Pp; // no Setup variable
  Pp.HookList = Hooks(1);
  sim::Boot &B = Pp.Boot();
  COPY_OPTIONS Options;
  std::memset(&Options, 0xCC, sizeof(Options));
  GetCopyOptions(B.services(), &Options);
  ASSERT_EQ(gHooks.Calls.size(), 1u);
  // A null Setup lets a hook tell a failed read from a variable whose bytes are really 0.
  EXPECT_EQ(gHooks.Calls[0].Setup, nullptr);
  const COPY_OPTIONS &Seen = gHooks.Calls[0].Seen;
  EXPECT_EQ(Seen.Size, 0x12u);
  const uint8_t Six[6] = {Seen.Setup243, Seen.Setup244, Seen.Setup245,
                          Seen.Setup247, Seen.Setup246, Seen.Setup248};
  for (uint8_t Byte : Six) {
    EXPECT_EQ(Byte, 0);
  }
  EXPECT_EQ(Seen.Reserved0A[7], 0xCC);
}

TEST(IsFreshCopyNeededByOptions, HooksReceiveAZeroedRecord) {
  PolicyPlatform Pp;
  Pp.SetCmos(0x01, 0x00);
  Pp.SetSetup(SetupBytes(300, {{246, 0}, {247, 1}}));
  Pp.HookList = Hooks(1);
  EXPECT_EQ(IsFreshCopyNeededByOptions(Pp.Boot().services()), FALSE);
  ASSERT_EQ(gHooks.Calls.size(), 1u);
  // Here the record is the policy hook's own and starts as zeros. GetCopyOptions, in contrast,
  // leaves these bytes as its caller had them.
  for (uint8_t Byte : gHooks.Calls[0].Seen.Reserved0A) {
    EXPECT_EQ(Byte, 0);
  }
  EXPECT_EQ(gHooks.Calls[0].SetupCopy[258], 0) << "unfilled bytes of a short variable are 0";
}

// A variable reader that fills the buffer as if the read had worked, then
// reports an error: what it left behind must not count as Setup data.
EFI_STATUS EFIAPI FailingGetVariable(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *, CONST CHAR16 *,
                                     CONST EFI_GUID *, UINT32 *, UINTN *DataSize, VOID *Data) {
  // The bytes left behind would permit reuse and give S = 0. The caller's size must exceed 258 for
  // these writes to stay inside the buffer.
  auto *Bytes = static_cast<uint8_t *>(Data);
  std::memset(Bytes, 0, *DataSize);
  Bytes[246] = 0;
  Bytes[247] = 1;
  Bytes[258] = 0;
  return EFI_DEVICE_ERROR;
}

TEST(IsFreshCopyNeededBySetup, FailedReadLeavesNothingOfTheReader) {
  PolicyPlatform Pp;
  Pp.SetCmos(0x01, 0x01);
  // The simulator's own variable PPI is left out, so the failing reader installed below is the one
  // that is found.
  Pp.Options.variablePpi = false;
  // Static, because it must outlive both boots and its address is passed on as a 32-bit value.
  static const EFI_PEI_READ_ONLY_VARIABLE2_PPI Reader = {FailingGetVariable, nullptr};
  sim::Boot &B = Pp.Boot();
  B.installPpi(testsupport::kReadOnlyVariable2Ppi,
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Reader)));
  // S = 1 matches the mirror, the flag is set: only bytes 246 and 247
  // counting as 0 make the answer TRUE.
  EXPECT_EQ(IsFreshCopyNeededBySetup(B.services()), TRUE);
  // Had the leftover S = 0 counted, the mirror of 1 would have given post code 1 and been stored
  // as 0.
  EXPECT_EQ(B.port80Log(), std::vector<uint8_t>{0});
  EXPECT_EQ(Pp.Mirror(), 0x01);

  Pp.HookList = Hooks(1);
  sim::Boot &B2 = Pp.Boot();
  // The second boot is new and does not have the PPI installed on the first, so the reader is
  // installed again.
  B2.installPpi(testsupport::kReadOnlyVariable2Ppi,
                static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Reader)));
  EXPECT_EQ(IsFreshCopyNeededByOptions(B2.services()), TRUE);
  ASSERT_EQ(gHooks.Calls.size(), 1u);
  EXPECT_EQ(gHooks.Calls[0].Setup, nullptr);
}

} // namespace
