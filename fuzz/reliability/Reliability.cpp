// The fault sweep and the soak, on the fuzz targets' rig.
//
//   fvshadow-reliability faults [--reduced]
//   fvshadow-reliability soak [--boots N] [--seed S]
//
// faults: every PEI service and PPI function the module calls fails on its
// Nth call, N from 1 to the calls a healthy boot makes, with each status a
// real core returns, in fresh, reuse and S3 boots; each such boot and the
// healthy boot after it must be sound. --reduced takes one status.
//
// soak: chained boots on one machine from a seeded random mix of boot modes,
// policy flips, OS scribble and preserve, injected failures and tampers; each
// boot's course, CMOS byte 0xF0 and option-hook calls are checked against an
// independent model of what the boot must do. Exit status 1 on any failure.
#include "Rig.h"

#include "judge/Judge.h"

#include "module/Guids.h"
#include "module/policy/Policy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const EFI_STATUS kCoreStatuses[] = {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR};

// Services that have no status to fail with.
bool Failable(sim::Service s) {
  return s != sim::Service::CopyMem && s != sim::Service::SetMem && s != sim::Service::PcdGet &&
         s != sim::Service::ResetSystem2;
}

struct Tally {
  unsigned run = 0, held = 0;
  std::vector<std::string> failures;
  void add(bool sound, const std::string &what) {
    run++;
    held += sound;
    if (!sound && failures.size() < 400) {
      failures.push_back(what);
    }
  }
};

int Faults(bool reduced) {
  rig::Rig &r = rig::Rig::get();
  const std::vector<EFI_STATUS> statuses =
      reduced ? std::vector<EFI_STATUS>{EFI_OUT_OF_RESOURCES}
              : std::vector<EFI_STATUS>(std::begin(kCoreStatuses), std::end(kCoreStatuses));
  Tally total;
  for (rig::Kind kind : {rig::Kind::Fresh, rig::Kind::Reuse, rig::Kind::S3}) {
    // The machine each boot of this kind starts from.
    r.restoreFlash();
    r.clear();
    if (kind != rig::Kind::Fresh) {
      rig::Verdict first = r.boot(rig::Kind::Fresh);
      if (!first.sound() || first.course != "fresh") {
        std::printf("the boot before the %s sweep is not a sound fresh boot: %s\n",
                    rig::kindName(kind), first.describe().c_str());
        return 1;
      }
      r.between();
    }
    r.checkpoint();
    rig::Verdict healthy = r.boot(kind);
    const char *want = kind == rig::Kind::S3 ? "s3" : rig::kindName(kind);
    if (!healthy.sound() || healthy.course != want) {
      std::printf("the healthy %s boot is not sound: %s\n", rig::kindName(kind),
                  healthy.describe().c_str());
      return 1;
    }
    std::vector<unsigned> calls(static_cast<size_t>(sim::Service::Count));
    for (unsigned s = 0; s < calls.size(); s++) {
      calls[s] = r.machine().currentBoot()->serviceCalls(static_cast<sim::Service>(s));
    }
    Tally tally;
    std::string services;
    for (unsigned s = 0; s < calls.size(); s++) {
      const sim::Service service = static_cast<sim::Service>(s);
      if (calls[s] == 0 || !Failable(service)) {
        continue;
      }
      services += std::string(services.empty() ? "" : ", ") + sim::serviceName(service) + " x" +
                  std::to_string(calls[s]);
      for (unsigned n = 1; n <= calls[s]; n++) {
        for (EFI_STATUS status : statuses) {
          r.rollback();
          sim::BootOptions o = r.options(kind);
          o.faults.push_back({service, n, status});
          rig::Verdict failed = r.boot(o);
          r.between();
          rig::Verdict after = r.boot(kind);
          std::string what = std::string(rig::kindName(kind)) + " " + sim::serviceName(service) +
                             " call " + std::to_string(n) + " " + fvimage::hex(status);
          tally.add(failed.sound() && after.sound(),
                    what + ": " +
                        (failed.sound() ? "next " + after.describe() : failed.describe()));
        }
      }
    }
    std::printf("fault sweep, %s boots: %u cases, %u held (%s)\n", rig::kindName(kind), tally.run,
                tally.held, services.c_str());
    total.run += tally.run;
    total.held += tally.held;
    total.failures.insert(total.failures.end(), tally.failures.begin(), tally.failures.end());
  }
  std::printf("fault sweep: %u cases, %u held; each followed by a healthy boot\n", total.run,
              total.held);
  for (const std::string &f : total.failures) {
    std::printf("  FAILED %s\n", f.c_str());
  }
  return total.run == total.held ? 0 : 1;
}

// ---- soak ----

unsigned gOptionHookCalls = 0;
// A platform option hook that would make the options hook ask for a fresh
// copy: the Setup hook after it still decides.
VOID EFIAPI CountingOptionHook(CONST EFI_PEI_SERVICES **, COPY_OPTIONS *Options, VOID *, UINT32) {
  gOptionHookCalls++;
  Options->Setup247 = 0;
}
UINT32 gOptionHookList[2];

enum class Fault { None, GetBootMode2, GetVariable1, CreateHob1, AllocatePages1 };

// What the boot must do, from the module's rules as written down, never from
// its code: the state that outlives a boot and the course each boot takes.
struct Model {
  bool variable = false; // "HobRomImage" exists
  bool valid = false;    // it leads to an intact saved record and intact copies
  uint8_t cmosF0 = 0;

  struct Expect {
    judge::Course course = judge::Course::Nothing;
    bool optionHooksRun = false;
  };

  Expect boot(EFI_BOOT_MODE mode, Fault fault, uint8_t cmos84, uint8_t setup246, uint8_t setup247,
              uint8_t setup258) {
    Expect e;
    if (mode == BOOT_IN_RECOVERY_MODE || mode == BOOT_ON_FLASH_UPDATE) {
      e.course = judge::Course::Nothing;
      // A flash update saves an empty record, which the platform names: no
      // later boot runs from the copies before it.
      if (mode == BOOT_ON_FLASH_UPDATE && (fault == Fault::None || fault == Fault::GetVariable1)) {
        variable = true;
        valid = false;
      }
      return e;
    }
    const bool s3 = mode == BOOT_ON_S3_RESUME;
    if (fault == Fault::GetBootMode2) {
      e.course = s3 ? judge::Course::S3NoRecord : judge::Course::Failed;
      return e;
    }
    // The hooks run only when the variable was read; the Setup hook, which
    // runs last, decides, and rewrites CMOS 0xF0 bits 0-1 on every call.
    bool allow = false;
    const bool read = variable && fault != Fault::GetVariable1;
    if (read) {
      const uint8_t d = static_cast<uint8_t>((cmosF0 & 7) ^ setup258);
      cmosF0 = static_cast<uint8_t>((cmosF0 & 0xFC) | setup258);
      allow = (cmos84 & 1) && setup246 == 0 && setup247 == 1 && d == 0;
      e.optionHooksRun = cmos84 & 1;
    }
    if (s3) {
      e.course = read && valid ? judge::Course::S3 : judge::Course::S3NoRecord;
    } else if (fault == Fault::CreateHob1 || fault == Fault::AllocatePages1) {
      e.course = judge::Course::Failed;
    } else {
      // The save page is always the first page from the top: reuse needs
      // only the hooks' leave and an intact saved record.
      e.course = allow && valid ? judge::Course::Reuse : judge::Course::Fresh;
    }
    return e;
  }

  // After the boot: the platform stores the saved page's address after a
  // fresh boot; the OS overwrites what it does not hold reserved. An S3
  // resume returns to the OS of the last boot that was not one, which holds
  // what that boot reserved.
  bool osReserves = false;
  void after(EFI_BOOT_MODE mode, const std::string &course, bool scribble) {
    if (course == "fresh") {
      variable = valid = true;
    }
    if (mode != BOOT_ON_S3_RESUME) {
      osReserves = course == "fresh" || course == "reuse";
    }
    if (!osReserves && scribble) {
      valid = false;
    }
  }
};

int Soak(unsigned boots, uint64_t seed) {
  rig::Rig &r = rig::Rig::get();
  sim::Machine &m = r.machine();
  r.restoreFlash();
  rig::Policy policy;
  r.clear(policy);
  Model model;
  model.cmosF0 = m.cmos(1, 0xF0);
  gOptionHookList[0] = static_cast<UINT32>(reinterpret_cast<uintptr_t>(&CountingOptionHook));
  gOptionHookList[1] = 0;
  std::mt19937_64 rng(seed);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  unsigned divergences = 0;
  std::vector<std::string> reports;
  std::map<std::string, unsigned> courses;
  uint8_t setup246 = 0, setup247 = 1, setup258 = 1;
  auto writeSetup = [&] {
    std::vector<uint8_t> setup(402, 0);
    setup[246] = setup246;
    setup[247] = setup247;
    setup[258] = setup258;
    m.setVariable(u"Setup", gSetupVariableGuid, setup);
  };
  writeSetup();
  unsigned faults = 0, tampers = 0, flips = 0, preserves = 0;
  for (unsigned b = 1; b <= boots; b++) {
    // Policy flips between boots.
    if (pick(10) == 0) {
      m.setCmos(1, 0x84, m.cmos(1, 0x84) ^ 1);
      flips++;
    }
    if (pick(12) == 0) {
      setup258 = static_cast<uint8_t>(pick(4));
      writeSetup();
      flips++;
    }
    if (pick(20) == 0) {
      setup247 ^= 1;
      writeSetup();
      flips++;
    }
    if (pick(20) == 0) {
      if (m.pcdTokens().count(5)) {
        m.pcdTokens().erase(5);
      } else {
        m.pcdTokens()[5] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gOptionHookList));
      }
      flips++;
    }
    const unsigned modeRoll = pick(100);
    const EFI_BOOT_MODE mode = modeRoll < 68   ? BOOT_WITH_FULL_CONFIGURATION
                               : modeRoll < 92 ? BOOT_ON_S3_RESUME
                               : modeRoll < 96 ? BOOT_IN_RECOVERY_MODE
                                               : BOOT_ON_FLASH_UPDATE;
    Fault fault = Fault::None;
    sim::BootOptions o = r.options(rig::Kind::Fresh);
    o.bootMode = mode;
    if (pick(10) == 0) {
      fault = static_cast<Fault>(1 + pick(4));
      const EFI_STATUS status = kCoreStatuses[pick(3)];
      switch (fault) {
      case Fault::GetBootMode2:
        o.faults.push_back({sim::Service::GetBootMode, 2, status});
        break;
      case Fault::GetVariable1:
        o.faults.push_back({sim::Service::GetVariable, 1, status});
        break;
      case Fault::CreateHob1:
        o.faults.push_back({sim::Service::CreateHob, 1, status});
        break;
      case Fault::AllocatePages1:
        o.faults.push_back({sim::Service::AllocatePages, 1, status});
        break;
      case Fault::None:
        break;
      }
      faults++;
    }
    const bool hooksListed = m.pcdTokens().count(5) != 0;
    const Model::Expect expect =
        model.boot(mode, fault, m.cmos(1, 0x84), setup246, setup247, setup258);
    const unsigned hookCallsBefore = gOptionHookCalls;
    rig::Verdict v = r.boot(o);
    courses[v.course]++;

    std::vector<std::string> wrong = v.failures;
    if (v.course != judge::courseName(expect.course)) {
      wrong.push_back("course " + v.course + ", the model says " +
                      judge::courseName(expect.course));
    }
    if (m.cmos(1, 0xF0) != model.cmosF0) {
      wrong.push_back("CMOS 0xF0 " + fvimage::hex(m.cmos(1, 0xF0)) + ", the model says " +
                      fvimage::hex(model.cmosF0));
    }
    const unsigned hookCalls = gOptionHookCalls - hookCallsBefore;
    if (hookCalls != (hooksListed && expect.optionHooksRun ? 1u : 0u)) {
      wrong.push_back("option hook ran " + std::to_string(hookCalls) + " times");
    }
    if (!wrong.empty()) {
      divergences++;
      if (reports.size() < 10) {
        std::string text = "boot " + std::to_string(b) + " (mode " + fvimage::hex(mode) +
                           ", fault " + std::to_string(static_cast<int>(fault)) + "):";
        for (const std::string &w : wrong) {
          text += "\n    " + w;
        }
        reports.push_back(text);
      }
      // Go on from what the machine holds.
      model.variable = r.savedAddress().has_value();
      model.cmosF0 = m.cmos(1, 0xF0);
    }

    const bool scribble = pick(5) != 0;
    preserves += !scribble;
    r.between(scribble);
    model.after(mode, v.course, scribble);
    if (model.variable && pick(20) == 0) {
      // Tampers whose effect is certain: the record's name, or no FVs.
      const uint32_t page = static_cast<uint32_t>(r.savedAddress().value_or(0));
      if (pick(2) == 0) {
        const uint32_t at = page + 8 + pick(16);
        const uint8_t value = static_cast<uint8_t>(m.memory().read8(at) ^ (1u << pick(8)));
        r.writeMemory(at, std::span<const uint8_t>(&value, 1));
      } else {
        const uint8_t zero = 0;
        r.writeMemory(page + 0x28, std::span<const uint8_t>(&zero, 1));
      }
      model.valid = false;
      tampers++;
    }
  }
  std::printf("soak: seed %llu, %u boots, %u divergences\n", static_cast<unsigned long long>(seed),
              boots, divergences);
  std::printf("  courses:");
  for (const auto &[course, count] : courses) {
    std::printf(" %s %u", course.c_str(), count);
  }
  std::printf("\n  policy flips %u, injected failures %u, tampers %u, OS preserve %u\n", flips,
              faults, tampers, preserves);
  for (const std::string &text : reports) {
    std::printf("  DIVERGED %s\n", text.c_str());
  }
  return divergences == 0 ? 0 : 1;
}

int Usage() {
  (void)std::fprintf(stderr, "usage: fvshadow-reliability faults [--reduced]\n"
                             "       fvshadow-reliability soak [--boots N] [--seed S]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    return Usage();
  }
  const std::string command = argv[1];
  if (command == "faults") {
    return Faults(argc > 2 && std::string(argv[2]) == "--reduced");
  }
  if (command == "soak") {
    unsigned boots = 10000;
    uint64_t seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
      std::string flag = argv[i];
      if (flag == "--boots") {
        boots = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0));
      } else if (flag == "--seed") {
        seed = std::strtoull(argv[i + 1], nullptr, 0);
      } else {
        return Usage();
      }
    }
    return Soak(boots, seed);
  }
  return Usage();
}
