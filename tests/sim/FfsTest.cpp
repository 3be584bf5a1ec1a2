// The FFS services: FfsFindNextVolume over the core's table, FfsFindNextFile
// by the PI rules (alignment, polarity, states, pads, free space, malformed
// sizes), FfsFindFileByName.
#include "FvBuilder.h"

#include <gtest/gtest.h>

namespace {

using namespace simtest;

// Names of the files FfsFindNextFile returns (ALL), in order, and the status
// after the last.
struct Walk {
  std::vector<EFI_GUID> names;
  std::vector<uint32_t> handles;
  EFI_STATUS last = EFI_SUCCESS;
};

// Starts from a null handle and passes each returned handle back in, so every call continues after
// the file before. The first error ends the loop and stays in last. If the service never stopped
// returning files, the guard would end the walk with last still at success, which a check for
// EFI_NOT_FOUND then reports.
Walk WalkFv(sim::Boot &boot, uint32_t fv, EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL) {
  const EFI_PEI_SERVICES **P = boot.services();
  Walk w;
  EFI_PEI_FILE_HANDLE file = nullptr;
  for (int guard = 0; guard < 1000; guard++) {
    w.last =
        (*P)->FfsFindNextFile(P, type, reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{fv}), &file);
    if (EFI_ERROR(w.last)) {
      break;
    }
    // File handles are simulated 32-bit addresses of file headers, and Name is the first member of
    // EFI_FFS_FILE_HEADER, so the GUID can be read straight from the handle.
    uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
    w.handles.push_back(at);
    w.names.push_back(boot.memory().read<EFI_GUID>(at));
  }
  return w;
}

// Name(n) keeps n in the last GUID byte, so these numbers tell files apart for n up to 255.
std::vector<unsigned> Ids(const Walk &w) {
  std::vector<unsigned> ids;
  for (const EFI_GUID &g : w.names) {
    ids.push_back(g.Data4[7]);
  }
  return ids;
}

TEST(FfsFindNextFile, FollowsThePiRules) {
  const uint32_t fvLength = 0x2000;
  struct Case {
    const char *what;
    Fv fv;
    std::vector<unsigned> expected;
  };
  auto file = [](unsigned n, uint8_t type = EFI_FV_FILETYPE_RAW, uint32_t body = 16) {
    return File{Name(n), type, body};
  };
  // Takes the File by value, so each case changes its own copy. Build computes the header checksum
  // after storing the changed size and leaves State out of it, so a case with a bad size or an
  // unusual state still has a good checksum.
  auto with = [](File f, auto change) {
    change(f);
    return f;
  };
  // The FV header and block map take 0x48 bytes. With bodies of 1 and 13 bytes the files start at
  // 0x48, 0x68 (0x48 + 25 = 0x61, rounded up) and 0x90 (0x68 + 37 = 0x8D). In the case that ends
  // at FvLength, file 2 starts at 0x70 and is 0xF90 long. A file stepped over by its header alone
  // has an empty body here, so the next header follows at once.
  std::vector<Case> cases = {
      {"odd sizes: each file starts 8-aligned",
       {fvLength, true, {}, {file(1, 2, 1), file(2, 6, 13), file(3)}},
       {1, 2, 3}},
      {"pad files are never returned",
       {fvLength, true, {}, {file(1), file(2, EFI_FV_FILETYPE_FFS_PAD, 100), file(3)}},
       {1, 3}},
      {"deleted, marked and header-only files are skipped; an invalid header by its header",
       {fvLength,
        true,
        {},
        {with(file(1), [](File &f) { f.state = kDeleted; }), file(2),
         with(file(3), [](File &f) { f.state = kHeaderOnly; }),
         with(file(4), [](File &f) { f.state = kMarked; }),
         with(file(5, 1, 0), [](File &f) { f.state = kHeaderInvalid; }), file(6)}},
       {2, 6}},
      {"a header under construction is stepped over by its header alone",
       {fvLength,
        true,
        {},
        {with(file(1, 1, 0), [](File &f) { f.state = kConstruction; }), file(2)}},
       {2}},
      {"free space ends the files",
       {fvLength, true, {}, {file(1), with(file(2), [](File &f) { f.gapBefore = 64; })}},
       {1}},
      {"erase polarity 0",
       {fvLength,
        false,
        {},
        {file(1), with(file(2), [](File &f) { f.state = kDeleted; }), file(3)}},
       {1, 3}},
      {"files start after the extension header",
       {fvLength, true, Name(77), {file(1), file(2)}},
       {1, 2}},
      {"a size running past FvLength ends the walk",
       {fvLength, true, {}, {file(1), with(file(2), [](File &f) { f.size = 0x2000; }), file(3)}},
       {1}},
      {"a size below the header ends the walk",
       {fvLength, true, {}, {file(1), with(file(2), [](File &f) { f.size = 8; }), file(3)}},
       {1}},
      {"a zero size ends the walk, even on a deleted file",
       {fvLength,
        true,
        {},
        {file(1),
         with(file(2),
              [](File &f) {
                // Build still moves on by the real 40 bytes, so file 3 is in place for a walk that
                // wrongly goes on. Skipping a deleted file means adding its size, and adding zero
                // would never leave this header.
                f.size = 0;
                f.state = kDeleted;
              }),
         file(3)}},
       {1}},
      {"a bad header checksum ends the walk",
       {fvLength,
        true,
        {},
        {file(1), with(file(2), [](File &f) { f.badHeaderChecksum = true; }), file(3)}},
       {1}},
      {"a last file that ends exactly at FvLength",
       {0x1000, true, {}, {file(1), file(2, 1, 0x1000 - 0x48 - 0x28 - 24)}},
       {1, 2}},
      {"an empty FV", {fvLength, true, {}, {}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::Machine machine(Config({c.fv}));
    sim::Boot &boot = machine.startBoot();
    Walk w = WalkFv(boot, kFlashBase);
    EXPECT_EQ(Ids(w), c.expected);
    // Malformed volumes end with the same status as a regular end of files, and the files found
    // before the bad header still count.
    EXPECT_EQ(w.last, EFI_NOT_FOUND);
    for (uint32_t h : w.handles) {
      EXPECT_EQ((h - kFlashBase) % 8, 0u);
    }
  }
}

TEST(FfsFindNextFile, SearchTypeAndHandles) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  // Build supplies the offsets that the service must arrive at by itself: 0x48, 0xC8, 0x120, 0x140
  // and 0x188.
  std::vector<uint32_t> offsets;
  (void)Build(BootFv(), &offsets);
  Walk all = WalkFv(boot, kFlashBase);
  ASSERT_EQ(all.handles.size(), 5u);
  for (size_t i = 0; i < offsets.size(); i++) {
    EXPECT_EQ(all.handles[i], kFlashBase + offsets[i]) << "the handle is the header's address";
  }
  // The type must match exactly: file 5, a combined PEIM and driver, turns up in neither the PEIM
  // nor the DRIVER search.
  EXPECT_EQ(Ids(WalkFv(boot, kFlashBase, EFI_FV_FILETYPE_PEIM)), (std::vector<unsigned>{2, 4}));
  EXPECT_EQ(Ids(WalkFv(boot, kFlashBase, EFI_FV_FILETYPE_DRIVER)), std::vector<unsigned>{});
  EXPECT_EQ(Ids(WalkFv(boot, kFlashBase, EFI_FV_FILETYPE_FFS_PAD)), std::vector<unsigned>{});

  const EFI_PEI_SERVICES **P = boot.services();
  auto fvHandle = [](uint32_t a) { return reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{a}); };
  EFI_PEI_FILE_HANDLE file = nullptr;
  // Type 0 is EFI_FV_FILETYPE_ALL. The start handle is still null here, so only the volume handle
  // can be the cause of the failure.
  EXPECT_EQ((*P)->FfsFindNextFile(P, 0, fvHandle(kFlashBase + 8), &file), EFI_NOT_FOUND)
      << "no FV header there";
  EXPECT_EQ((*P)->FfsFindNextFile(P, 0, fvHandle(kFlashBase), nullptr), EFI_INVALID_PARAMETER);
  // Points 4 bytes into the header of file 2: inside the volume, but not where a walk from the
  // first file arrives.
  file = reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t{all.handles[1] + 4});
  EXPECT_EQ((*P)->FfsFindNextFile(P, 0, fvHandle(kFlashBase), &file), EFI_NOT_FOUND)
      << "a start handle that is no file";
}

// A walk over an FV copied to RAM works the same way there.
TEST(FfsFindNextFile, WalksAnFvAnywhereInMemory) {
  sim::Machine machine(Config({BootFv()}));
  sim::Boot &boot = machine.startBoot();
  std::vector<uint8_t> bytes = Build(BootFv());
  boot.memory().writeBytes(0x80200000u, bytes);
  EXPECT_EQ(Ids(WalkFv(boot, 0x80200000u)), (std::vector<unsigned>{1, 2, 3, 4, 5}));
  // A copy cut short: the region ends inside the FV, the walk stays inside.
  const uint32_t tail = 0x80400000u - 0x100;
  // Only 0x100 of the FV's 0x4000 bytes fit. The headers at 0x48 and 0xC8 lie inside and the
  // third, at 0x120, does not, hence at most two files. File 2 would run to 0x11C, past the end of
  // memory, so finding just one is accepted too.
  boot.memory().writeBytes(tail, std::span(bytes).first(0x100));
  Walk w = WalkFv(boot, tail);
  EXPECT_EQ(w.last, EFI_NOT_FOUND);
  EXPECT_LE(w.handles.size(), 2u);
}

TEST(FfsFindNextVolume, WalksTheCoreTableBootFvFirst) {
  Fv dxe;
  dxe.files = {{Name(20), EFI_FV_FILETYPE_DRIVER, 40}};
  Fv boot = BootFv();
  std::vector<uint32_t> at;
  // The boot FV comes second in the flash, at kFlashBase + 0x4000, so table order and flash order
  // differ.
  sim::MachineConfig config = Config({dxe, boot});
  sim::Machine machine(config);
  ASSERT_EQ(machine.coreFvs(), (std::vector<uint32_t>{kFlashBase + dxe.length, kFlashBase}))
      << "the FV with the PEI core is the boot FV";
  sim::Boot &b = machine.startBoot();
  const EFI_PEI_SERVICES **P = b.services();
  EFI_PEI_FV_HANDLE volume = nullptr;
  ASSERT_EQ((*P)->FfsFindNextVolume(P, 0, &volume), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(volume), kFlashBase + dxe.length);
  ASSERT_EQ((*P)->FfsFindNextVolume(P, 1, &volume), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(volume), kFlashBase);
  EXPECT_EQ((*P)->FfsFindNextVolume(P, 2, &volume), EFI_NOT_FOUND);
  // The current FvHeader counts: a re-pointed entry yields its new address.
  b.coreFvEntry(1).FvHeader = 0x80100000u;
  ASSERT_EQ((*P)->FfsFindNextVolume(P, 1, &volume), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(volume), 0x80100000u);
  // The count is read on each call as well: entry 1 is still filled in but now lies outside the
  // table.
  b.coreData().CoreFvCount = 1;
  EXPECT_EQ((*P)->FfsFindNextVolume(P, 1, &volume), EFI_NOT_FOUND);
}

TEST(FfsFindFileByName, OneVolumeOrAllCoreFvs) {
  Fv second;
  second.files = {{Name(30), EFI_FV_FILETYPE_FREEFORM, 40},
                  {Name(31), EFI_FV_FILETYPE_RAW, 8, kDeleted}};
  sim::Machine machine(Config({BootFv(), second}));
  sim::Boot &boot = machine.startBoot();
  const EFI_PEI_SERVICES **P = boot.services();
  auto fvHandle = [](uint32_t a) { return reinterpret_cast<EFI_PEI_FV_HANDLE>(uintptr_t{a}); };
  const uint32_t secondFv = kFlashBase + BootFv().length;
  struct Case {
    unsigned name;
    EFI_PEI_FV_HANDLE volume;
    EFI_STATUS status;
    uint32_t fv; // the FV the file is found in
  };
  // File 30 is only in the second volume, so a null volume has to search beyond the first one,
  // while naming the boot FV must not. File 31 is there but deleted, and 99 is in neither. The fv
  // of a failing row is not read.
  const Case cases[] = {{30, nullptr, EFI_SUCCESS, secondFv},
                        {30, fvHandle(secondFv), EFI_SUCCESS, secondFv},
                        {30, fvHandle(kFlashBase), EFI_NOT_FOUND, 0},
                        {4, nullptr, EFI_SUCCESS, kFlashBase},
                        {31, nullptr, EFI_NOT_FOUND, 0},
                        {99, nullptr, EFI_NOT_FOUND, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_GUID name = Name(c.name);
    EFI_PEI_FILE_HANDLE file = nullptr;
    ASSERT_EQ((*P)->FfsFindFileByName(&name, c.volume, &file), c.status);
    if (c.status == EFI_SUCCESS) {
      uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
      EXPECT_TRUE(sim::sameGuid(boot.memory().read<EFI_GUID>(at), name));
      // Strictly above the FV's base, as the FV header comes first; 0x4000 is the default length
      // that both volumes use.
      EXPECT_TRUE(at > c.fv && at < c.fv + 0x4000);
    }
  }
  EFI_PEI_FILE_HANDLE file = nullptr;
  EXPECT_EQ((*P)->FfsFindFileByName(nullptr, nullptr, &file), EFI_INVALID_PARAMETER);
}

} // namespace
