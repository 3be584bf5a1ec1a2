// The module inside real firmware: Debian's OVMF IA32 image, patched with
// `fvimage insert-peim`, booted under qemu-system-i386 to the UEFI shell.
// gdb, through QEMU's gdb stub, stops right after the memory-discovered
// callback has returned and reads the PEI core's FV table; a RAM dump taken at
// the shell holds the module's saved page and its HOBs.
//
// The PEI core of that image keeps its private data in a layout of its own.
// These tests read it with the facts measured on that image, written out here
// rather than taken from the module's build:
//   P = the services pointer, P - 4 holds "PeiC";
//   P + 0x30 FV count, P + 0x38 FV table, P + 0x48 the handles of the FV being
//   dispatched (the same array as that FV's entry), P + 0x50 its index;
//   32-byte entries: + 0x00 FvHeader, + 0x08 FvHandle, + 0x0C PEIM count,
//   + 0x10 PeimState (bytes; 0 not yet dispatched), + 0x14 FvFileHandles.
#include "Qemu.h"

#include "fvimage/FvImage.h"
#include "support/KnownGuids.h"
#include "support/OvmfVolumes.h"
#include "support/UefiExtract.h"
#include "te/MapFile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <iostream>
#include <set>
#include <thread>

namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr uint32_t kPeiFvAddress = 0x820000; // where OVMF runs its PEI FV
constexpr uint32_t kPeiFvSize = 0xE0000;
constexpr uint32_t kRamBytes = 128u << 20;
constexpr auto kShellTimeout = std::chrono::seconds(150);
const char *const kShell = "UEFI Interactive Shell";

const fs::path kBinary = FVSHADOW_BINARY_DIR;

#define BOOT_OR_SKIP()                                                                             \
  do {                                                                                             \
    std::string Why = boot::unavailableReason();                                                   \
    if (!Why.empty()) {                                                                            \
      GTEST_SKIP() << Why;                                                                         \
    }                                                                                              \
  } while (0)

std::vector<uint8_t> GuidBytes(const EFI_GUID &g) {
  std::vector<uint8_t> out(sizeof g);
  std::memcpy(out.data(), &g, sizeof g);
  return out;
}

uint32_t Load32(const std::vector<uint8_t> &bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

uint32_t Number(const nlohmann::json &j) {
  return j.is_string() ? static_cast<uint32_t>(std::stoul(j.get<std::string>(), nullptr, 16))
                       : j.get<uint32_t>();
}

// A module build (its directory holds fvshadow.ffs and fvshadow.map).
struct Module {
  fs::path ffs;
  fs::path map;
};
Module OvmfLayoutModule() {
  return {kBinary / "module-artifact-ovmf/firmware/fvshadow.ffs",
          kBinary / "module-artifact-ovmf/firmware/fvshadow.map"};
}
Module ShippedModule() {
  return {kBinary / "module-artifact/firmware/fvshadow.ffs",
          kBinary / "module-artifact/firmware/fvshadow.map"};
}

struct Patched {
  fs::path image;
  std::vector<uint8_t> peiFv;
  uint32_t imageBase = 0;
  uint32_t peimOffset = 0;
};

// The OVMF image with a ROM layout file naming the PEI FV and the module,
// by default listed in the apriori file (so that it runs in place before
// memory).
Patched Patch(const TempDir &dir, const Module &m, bool apriori = true) {
  {
    std::ofstream layout(dir / "layout.json");
    layout << R"({"areas": [{"volume": "pei", "attributes": 2}]})";
  }
  Patched p;
  p.image = dir / "patched.fd";
  const std::string command = (kBinary / "tools/fvimage/fvimage").string() + " insert-peim " +
                              ovmf::kImage + " --ffs '" + m.ffs.string() + "' -o '" +
                              p.image.string() + "'" + (apriori ? " --apriori" : "") +
                              " --rom-layout '" + (dir / "layout.json").string() + "' --pei-fv '" +
                              (dir / "pei.fv").string() + "' --lzma-preset 0 --json";
  const int status = testsupport::RunShell(command, dir / "insert.json");
  const std::string out = testsupport::ReadText(dir / "insert.json");
  if (status != 0) {
    throw std::runtime_error("fvimage insert-peim failed: " + out);
  }
  const auto j = nlohmann::json::parse(out);
  p.imageBase = j.at("imageBase").get<uint32_t>();
  p.peimOffset = j.at("peimOffset").get<uint32_t>();
  p.peiFv = fvimage::readBinary(dir / "pei.fv");
  return p;
}

uint32_t Address(const Module &m, const Patched &p, const std::string &function) {
  for (const auto &s : te::readImageMap(m.map).symbols) {
    if (te::undecoratedName(s.name) == function) {
      return p.imageBase + s.rva;
    }
  }
  throw std::runtime_error(function + " is not in " + m.map.string());
}

// gdb: stop where the memory-discovered callback returns and print the core's
// FV table; with `poison`, fill the bodies of the PEIMs not yet dispatched in
// the original FV (at 0x820000) with 0xCC, then let the boot go on.
std::string Script(const boot::Machine &machine, uint32_t callback, const fs::path &cc,
                   bool poison) {
  std::string s = "set pagination off\nset confirm off\nset architecture i386\n";
  s += "target remote " + machine.gdbSocket().string() + "\n";
  s += fvimage::format("hbreak *0x%X\ncontinue\n", callback);
  s += R"(set $P = *(unsigned*)($esp + 4)
set $ret = *(unsigned*)$esp
delete
hbreak *$ret
continue
delete
printf "CORE %x %x\n", $P, *(unsigned*)($P - 4)
set $count = *(unsigned*)($P + 0x30)
set $table = *(unsigned*)($P + 0x38)
printf "TABLE %x %x %x %x\n", $count, $table, *(unsigned*)($P + 0x48), *(unsigned*)($P + 0x50)
set $i = 0
while $i < $count && $i < 16
  set $e = $table + $i * 32
  printf "ENTRY %x %x %x %x %x %x\n", $i, *(unsigned*)$e, *(unsigned*)($e + 8), *(unsigned*)($e + 12), *(unsigned*)($e + 16), *(unsigned*)($e + 20)
  set $i = $i + 1
end
set $base = *(unsigned*)$table
set $n = *(unsigned*)($table + 12)
set $j = 0
while $j < $n && $j < 64
  set $h = *(unsigned*)(*(unsigned*)($table + 20) + 4 * $j)
  set $state = *(unsigned char*)(*(unsigned*)($table + 16) + $j)
  set $size = *(unsigned*)($h + 0x14) & 0xFFFFFF
  printf "HANDLE %x %x %x %x\n", $j, $h, $state, $size
)";
  if (poison) {
    s += "  if $state == 0 && $h >= $base && $h - $base < " + std::to_string(kPeiFvSize) + "\n";
    s += fvimage::format("    set $orig = 0x%X + ($h - $base)\n", kPeiFvAddress);
    // restore takes each argument as one word: bias, then the file range.
    s += "    set $body = $orig + 24\n    set $length = $size - 24\n";
    s += "    restore " + cc.string() + " binary $body 0 $length\n";
    s += "    printf \"POISONED %x %x %x\\n\", $orig, $size, *(unsigned*)($orig + 24)\n";
    s += "  end\n";
  }
  s += "  set $j = $j + 1\nend\ndetach\nquit\n";
  return s;
}

struct CoreView {
  uint32_t p = 0, signature = 0, count = 0, table = 0, currentHandles = 0, currentIndex = 0;
  struct Entry {
    uint32_t fvHeader, fvHandle, peims, states, handles;
  };
  std::vector<Entry> entries;
  struct Handle {
    uint32_t address, state, size;
  };
  std::vector<Handle> handles; // of entry 0
  std::vector<uint32_t> poisoned;
};

CoreView ReadCore(const std::string &gdbOutput) {
  CoreView v;
  for (const auto &[key, x] : boot::Facts(gdbOutput)) {
    if (key == "CORE" && x.size() == 2) {
      v.p = x[0];
      v.signature = x[1];
    } else if (key == "TABLE" && x.size() == 4) {
      v.count = x[0];
      v.table = x[1];
      v.currentHandles = x[2];
      v.currentIndex = x[3];
    } else if (key == "ENTRY" && x.size() == 6) {
      v.entries.push_back({x[1], x[2], x[3], x[4], x[5]});
    } else if (key == "HANDLE" && x.size() == 4) {
      v.handles.push_back({x[1], x[2], x[3]});
    } else if (key == "POISONED" && x.size() == 3 && x[2] == 0xCCCCCCCCu) {
      v.poisoned.push_back(x[0]);
    }
  }
  return v;
}

// The saved page: a page of RAM that starts with the record HOB whose
// SaveAddress is the page itself, decoded and checked by fvshadow-sim.
nlohmann::json SavedRecord(const TempDir &dir, const std::vector<uint8_t> &ram) {
  for (uint32_t at : boot::PagesNamed(ram, GuidBytes(testsupport::kHobRomImage))) {
    if (Load32(ram, at + 0x20) != at) {
      continue;
    }
    fvimage::writeBinary(dir / "page.bin",
                         std::vector<uint8_t>(ram.begin() + at, ram.begin() + at + 0x1000));
    const std::string command = (kBinary / "tools/fvshadow-sim/fvshadow-sim").string() +
                                " record '" + (dir / "page.bin").string() + "' --at " +
                                fvimage::hex(at) + " --json";
    const int status = testsupport::RunShell(command, dir / "record.json");
    const std::string out = testsupport::ReadText(dir / "record.json");
    EXPECT_EQ(status, 0) << out;
    return nlohmann::json::parse(out);
  }
  ADD_FAILURE() << "no saved page in RAM";
  return {};
}

// The module's own HOB about the core's data (Layout, Verdict), from the HOB
// list in a RAM dump; every copy found must agree.
std::pair<uint32_t, uint32_t> CoreViewVerdict(const std::vector<uint8_t> &ram) {
  const std::vector<uint32_t> hobs = boot::GuidHobs(ram, GuidBytes(testsupport::kCoreViewHob));
  EXPECT_FALSE(hobs.empty()) << "no core-view HOB in RAM";
  std::pair<uint32_t, uint32_t> verdict{UINT32_MAX, UINT32_MAX};
  for (uint32_t at : hobs) {
    const std::pair<uint32_t, uint32_t> v{Load32(ram, at + 0x18), Load32(ram, at + 0x1C)};
    EXPECT_TRUE(verdict.first == UINT32_MAX || v == verdict) << fvimage::hex(at);
    verdict = v;
  }
  return verdict;
}

void Print(const std::string &what, double seconds) {
  std::cout << what << " after " << fvimage::format("%.1f", seconds) << " s\n";
}

// The module built for this core's layout moves entry 0 and every handle
// onto its copy at memory discovery; with the original PEIMs not yet
// dispatched overwritten by 0xCC, PEI still reaches the shell.
TEST(Boot, OvmfLayoutMovesTheCoreOntoTheCopyAndPeiRunsFromIt) {
  BOOT_OR_SKIP();
  TempDir dir;
  const Module m = OvmfLayoutModule();
  const Patched p = Patch(dir, m);
  fvimage::writeBinary(dir / "cc.bin", std::vector<uint8_t>(kPeiFvSize, 0xCC));

  boot::Machine machine(dir, {p.image, true, {}, kRamBytes / (1u << 20)});
  const std::string gdb = boot::RunGdb(
      dir, Script(machine, Address(m, p, "MemoryDiscoveredNotify"), dir / "cc.bin", true),
      kShellTimeout);
  ASSERT_TRUE(machine.waitForSerial(kShell, kShellTimeout))
      << "no shell; serial log:\n"
      << boot::Tail(machine.serial()) << "\ngdb:\n"
      << boot::Tail(gdb);
  Print("OVMF layout, pending PEIMs poisoned: the UEFI shell", machine.seconds());
  machine.dumpRamAndQuit(dir / "ram.bin", kRamBytes);
  const std::vector<uint8_t> ram = fvimage::readBinary(dir / "ram.bin");

  const CoreView core = ReadCore(gdb);
  std::cout << gdb;
  EXPECT_EQ(core.signature, 0x43696550u) << "\"PeiC\" below the services pointer";
  ASSERT_GE(core.entries.size(), 1u) << gdb;

  EXPECT_EQ(CoreViewVerdict(ram).second, 0u) << "the checks of the core's data hold";
  const nlohmann::json record = SavedRecord(dir, ram);
  ASSERT_GE(record.at("record").at("FvCount").get<int>(), 1) << record.dump(2);
  const auto &fv = record.at("record").at("Fv").at(0);
  EXPECT_EQ(Number(fv.at("FvBase")), kPeiFvAddress);
  EXPECT_EQ(fv.at("CopyMode").get<int>(), 1);
  EXPECT_EQ(fv.at("Copied").get<int>(), 1);
  const uint32_t copy = Number(fv.at("RamBase"));

  // Entry 0 and every handle of it name the copy; the core's current-FV
  // handles are that same array.
  EXPECT_EQ(core.entries[0].fvHeader, copy);
  // FvHandle moves only through an FV HOB of the copied FV, and this platform
  // builds none for its PEI FV: it keeps naming the original.
  EXPECT_EQ(core.entries[0].fvHandle, kPeiFvAddress);
  EXPECT_EQ(core.currentIndex, 0u);
  EXPECT_EQ(core.currentHandles, core.entries[0].handles);
  const fvimage::VolumeInfo patched = fvimage::scan(p.peiFv).at(0);
  std::set<uint32_t> peims;
  for (const auto &f : patched.files) {
    if (f.type == EFI_FV_FILETYPE_PEIM) {
      peims.insert(f.offset);
    }
  }
  ASSERT_EQ(core.handles.size(), peims.size());
  size_t pending = 0;
  for (const auto &h : core.handles) {
    SCOPED_TRACE(fvimage::hex(h.address));
    EXPECT_TRUE(h.address >= copy && peims.count(h.address - copy) == 1);
    if (h.state == 0) {
      ++pending;
      // What the rest of PEI loads from the copy is the PEIM as built.
      const uint32_t off = h.address - copy;
      ASSERT_LE(uint64_t{copy} + off + h.size, ram.size());
      EXPECT_TRUE(std::equal(p.peiFv.begin() + off, p.peiFv.begin() + off + h.size,
                             ram.begin() + copy + off));
    }
  }
  EXPECT_GT(pending, 0u);
  EXPECT_EQ(core.poisoned.size(), pending) << gdb;
}

// Not in the apriori file, the module is dispatched in FV order, after the
// PEIM that installs memory: the core's data passes the checks then too, the
// PEI FV is copied file by file and the boot reaches the shell.
TEST(Boot, OvmfLayoutDispatchedAfterMemoryStillShadowsThePeiFv) {
  BOOT_OR_SKIP();
  TempDir dir;
  const Patched p = Patch(dir, OvmfLayoutModule(), false);
  boot::Machine machine(dir, {p.image, false, {}, kRamBytes / (1u << 20)});
  ASSERT_TRUE(machine.waitForSerial(kShell, kShellTimeout)) << "no shell; serial log:\n"
                                                            << boot::Tail(machine.serial());
  Print("OVMF layout, dispatched after memory: the UEFI shell", machine.seconds());
  machine.dumpRamAndQuit(dir / "ram.bin", kRamBytes);
  const std::vector<uint8_t> ram = fvimage::readBinary(dir / "ram.bin");
  EXPECT_EQ(CoreViewVerdict(ram).second, 0u);
  const nlohmann::json record = SavedRecord(dir, ram);
  ASSERT_GE(record.at("record").at("FvCount").get<int>(), 1) << record.dump(2);
  EXPECT_EQ(Number(record.at("record").at("Fv").at(0).at("FvBase")), kPeiFvAddress);
  EXPECT_EQ(record.at("record").at("Fv").at(0).at("CopyMode").get<int>(), 1);
  EXPECT_EQ(record.at("record").at("Fv").at(0).at("Copied").get<int>(), 1);
}

// The shipped build reads the documented layout, which this core does not
// have: the module must leave the core's FV table and handles as they are,
// and the boot still reaches the shell.
TEST(Boot, DocumentedLayoutLeavesThisCoreUntouched) {
  BOOT_OR_SKIP();
  if (std::string(FVSHADOW_PEI_CORE_LAYOUT) != "documented") {
    GTEST_SKIP() << "the shipped module of this build reads the " FVSHADOW_PEI_CORE_LAYOUT
                    " layout";
  }
  TempDir dir;
  const Module m = ShippedModule();
  const Patched p = Patch(dir, m);

  boot::Machine machine(dir, {p.image, true, {}, kRamBytes / (1u << 20)});
  const std::string gdb = boot::RunGdb(
      dir, Script(machine, Address(m, p, "MemoryDiscoveredNotify"), {}, false), kShellTimeout);
  ASSERT_TRUE(machine.waitForSerial(kShell, kShellTimeout))
      << "no shell; serial log:\n"
      << boot::Tail(machine.serial()) << "\ngdb:\n"
      << boot::Tail(gdb);
  Print("documented layout: the UEFI shell", machine.seconds());
  machine.dumpRamAndQuit(dir / "ram.bin", kRamBytes);

  const CoreView core = ReadCore(gdb);
  std::cout << gdb;
  EXPECT_EQ(core.signature, 0x43696550u) << "\"PeiC\" below the services pointer";
  ASSERT_GE(core.entries.size(), 1u) << gdb;
  EXPECT_EQ(core.entries[0].fvHeader, kPeiFvAddress);
  EXPECT_EQ(core.entries[0].fvHandle, kPeiFvAddress);
  ASSERT_FALSE(core.handles.empty());
  for (const auto &h : core.handles) {
    EXPECT_TRUE(h.address >= kPeiFvAddress && h.address - kPeiFvAddress < kPeiFvSize)
        << fvimage::hex(h.address);
  }
  // Why: the documented FV count (P + 0x1C) holds a pointer on this core, far
  // above the 12 entries any table may have (verdict 2, the FV count).
  const auto [layout, verdict] = CoreViewVerdict(fvimage::readBinary(dir / "ram.bin"));
  EXPECT_EQ(verdict, 2u) << "layout " << layout;
  // With the core's data refused nothing is copied file by file: the PEI FV
  // is copied whole at end of PEI, and the saved page still checks out.
  const nlohmann::json record = SavedRecord(dir, fvimage::readBinary(dir / "ram.bin"));
  ASSERT_GE(record.at("record").at("FvCount").get<int>(), 1) << record.dump(2);
  EXPECT_EQ(Number(record.at("record").at("Fv").at(0).at("FvBase")), kPeiFvAddress);
  EXPECT_EQ(record.at("record").at("Fv").at(0).at("CopyMode").get<int>(), 0);
}

// ---- S3 ----

const fs::path kOs = fs::path(FVSHADOW_SOURCE_DIR) / "build/os";

// /init of the initramfs: suspend to RAM once, say so before and after.
const char *const kInit = R"(#!/bin/busybox sh
/bin/busybox mkdir -p /proc /sys
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
echo FVSHADOW-SUSPENDING
echo mem > /sys/power/state
echo FVSHADOW-RESUMED
/bin/busybox poweroff -f
)";

// A FAT directory for QEMU: the kernel, an initramfs of busybox and /init,
// and the shell's startup.nsh that boots them.
fs::path OsDisk(const TempDir &dir) {
  const fs::path fat = dir / "fat";
  fs::create_directories(fat);
  fs::copy_file(kOs / "vmlinuz", fat / "vmlinuz");
  const std::string init = kInit;
  fvimage::writeBinary(
      fat / "initrd.img",
      boot::NewcArchive({{"bin", 040755, {}},
                         {"dev", 040755, {}},
                         {"dev/console", 020600, {}, 5, 1},
                         {"bin/busybox", 0100755, fvimage::readBinary(kOs / "busybox")},
                         {"init", 0100755, {init.begin(), init.end()}}}));
  std::ofstream(fat / "startup.nsh") << "fs0:\\vmlinuz initrd=\\initrd.img console=ttyS0 quiet\r\n";
  return fat;
}

// gdb: let the normal boot's memory-discovered callback pass; on the resume
// read the boot mode from the PHIT (BootMode at + 0x0C; the HOB list pointer is found in the
// core's data by the PHIT's type and length) when the callback is entered,
// the core's FV table when it has returned, and count end-of-PEI callbacks.
std::string S3Script(const boot::Machine &machine, uint32_t memoryDiscovered, uint32_t endOfPei) {
  std::string s = "set pagination off\nset confirm off\nset architecture i386\n";
  s += "target remote " + machine.gdbSocket().string() + "\n";
  s += fvimage::format("hbreak *0x%X\nhbreak *0x%X\n", memoryDiscovered, endOfPei);
  s += fvimage::format(R"(continue
printf "CALLBACK %%x\n", $pc
continue
printf "CALLBACK %%x\n", $pc
continue
printf "CALLBACK %%x\n", $pc
set $P = *(unsigned*)($esp + 4)
set $k = 0
while $k < 512
  set $w = *(unsigned*)($P + 4 * $k)
  if ($w & 7) == 0 && $w > 0x1000 && $w < 0x%X
    if *(unsigned short*)$w == 1 && *(unsigned short*)($w + 2) == 0x38
      printf "PHIT %%x %%x\n", $w, *(unsigned*)($w + 12)
      set $k = 512
    end
  end
  set $k = $k + 1
end
set $ret = *(unsigned*)$esp
hbreak *$ret
continue
set $table = *(unsigned*)($P + 0x38)
printf "RESUMETABLE %%x %%x %%x\n", *(unsigned*)$table, *(unsigned*)(*(unsigned*)($table + 20)), *(unsigned*)($P + 0x48)
delete
hbreak *0x%X
continue
printf "CALLBACK %%x\n", $pc
detach
quit
)",
                       kRamBytes, endOfPei);
  return s;
}

// An S3 cycle: Linux from Debian's i386 packages suspends to RAM from the
// shell's startup.nsh, QEMU wakes it, the module's callbacks run again with
// boot mode 0x11, and Linux resumes. Nothing steers the resume from the
// saved page: no component of this firmware stores "HobRomImage", and at
// memory discovery in the pre-memory placement the variable PPI is not there
// yet. So the module leaves the core's table on the original FV.
TEST(Boot, S3ResumeRunsTheCallbacksAndLinuxResumes) {
  BOOT_OR_SKIP();
  if (!fs::exists(kOs / "vmlinuz") || !fs::exists(kOs / "busybox")) {
    GTEST_SKIP() << kOs << " holds no vmlinuz and busybox: run scripts/bootstrap";
  }
  TempDir dir;
  const Module m = OvmfLayoutModule();
  const Patched p = Patch(dir, m);
  const fs::path fat = OsDisk(dir);
  boot::Machine machine(dir, {p.image,
                              true,
                              {"-global", "ICH9-LPC.disable_s3=0", "-drive",
                               "file=fat:rw:" + fat.string() + ",format=raw,if=ide"},
                              kRamBytes / (1u << 20)});
  const std::string script = S3Script(machine, Address(m, p, "MemoryDiscoveredNotify"),
                                      Address(m, p, "EndOfPeiCopyNotify"));
  std::future<std::string> gdb = std::async(std::launch::async, [&] {
    return boot::RunGdb(dir, script, std::chrono::seconds(2 * kShellTimeout));
  });
  ASSERT_TRUE(machine.waitForSerial("FVSHADOW-SUSPENDING", kShellTimeout))
      << "Linux did not start; serial log:\n"
      << boot::Tail(machine.serial());
  Print("S3: Linux suspending", machine.seconds());
  // Wake it once QEMU reports the guest suspended.
  bool suspended = false;
  for (int i = 0; i < 300 && !suspended; ++i) {
    machine.monitor("info status");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    suspended =
        testsupport::ReadText(dir / "qemu.log").find("paused (suspended)") != std::string::npos;
  }
  ASSERT_TRUE(suspended) << boot::Tail(machine.serial());
  const double suspendedAt = machine.seconds();
  const size_t before = machine.serial().size();
  machine.monitor("system_wakeup");
  const bool resumed = machine.waitForSerial("FVSHADOW-RESUMED", kShellTimeout, before);
  const double resumedAt = machine.seconds();
  const std::string out = gdb.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                              ? gdb.get()
                              : "gdb did not finish";
  ASSERT_TRUE(resumed) << "Linux did not resume; serial log:\n"
                       << boot::Tail(machine.serial()) << "\ngdb:\n"
                       << boot::Tail(out);
  std::cout << fvimage::format("S3: resumed %.1f s after the wake-up\n", resumedAt - suspendedAt)
            << out;

  // The normal boot's callbacks (memory discovered, end of PEI), then on the
  // resume memory discovered with boot mode 0x11 and end of PEI again.
  std::vector<uint32_t> callbacks;
  uint32_t bootMode = 0;
  std::vector<uint32_t> resumeTable;
  for (const auto &[key, x] : boot::Facts(out)) {
    if (key == "CALLBACK") {
      callbacks.push_back(x.at(0));
    } else if (key == "PHIT" && x.size() == 2) {
      bootMode = x[1];
    } else if (key == "RESUMETABLE") {
      resumeTable = x;
    }
  }
  const uint32_t md = Address(m, p, "MemoryDiscoveredNotify");
  const uint32_t eop = Address(m, p, "EndOfPeiCopyNotify");
  EXPECT_EQ(callbacks, (std::vector<uint32_t>{md, eop, md, eop})) << out;
  EXPECT_EQ(bootMode, 0x11u) << out;
  ASSERT_EQ(resumeTable.size(), 3u) << out;
  EXPECT_EQ(resumeTable[0], kPeiFvAddress) << "entry 0 on resume";
  EXPECT_TRUE(resumeTable[1] >= kPeiFvAddress && resumeTable[1] - kPeiFvAddress < kPeiFvSize)
      << "its first handle on resume";
}

} // namespace
