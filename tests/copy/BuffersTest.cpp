// AllocateFvBuffers and CopyFvs on a simulated machine.
#include "copy/CopyRig.h"
#include "module/digest/CopyDigest.h"
#include "module/record/RomImageBook.h"

#include <cstring>

namespace copytest {
namespace {

// Checks how RAM buffers are assigned to the firmware volumes of a record and how two copy passes
// then fill them. A test adds entries to the rig's record, lets AllocateFvBuffers set RamBase and
// Pages, and compares these with the simulated machine's allocation list. The CopyFvs tests start
// from PassRig, which has already allocated, because a pass needs a RamBase to write to. Results
// are read from three places: the record itself, counts of service calls, and RAM bytes that still
// hold the sentinel where nothing was written.
json Vol(const std::string &Id, uint32_t Offset, uint32_t Length, unsigned Alignment) {
  // The file name is the offset in 4 KiB units, so volumes at different page offsets get files
  // with different GUIDs: offset 0x10000 gives name 16.
  json V = Volume(Id, Offset, Length, json::array({File("RAW", Offset >> 12, 0x200)}));
  V["alignment"] = Alignment;
  return V;
}

// Attributes with an alignment field no flash offset could honour.
json OverAligned(const std::string &Id, uint32_t Offset, unsigned Exponent) {
  json V = Volume(Id, Offset, 0x10000, json::array({File("RAW", 0x900 + Exponent, 0x40)}));
  // The alignment exponent sits in bits 16 to 20 of the FV attributes, so it is shifted into
  // place: 27 gives 0x001BFEFF.
  V["attributes"] = Hex(0x0000FEFFu | (Exponent << 16));
  return V;
}

struct BufferCase {
  const char *Volume;
  uint32_t FvSize;
  uint32_t Pages;
  // In bytes, not an exponent. 0 means no slack is expected and RamBase must be the allocation's
  // own address.
  uint32_t Align;
};

TEST(AllocateFvBuffers, PageCountRoundsUpAndAlignmentAddsSlack) {
  Rig R(Flash({Vol("a3", 0x00000, 0x10000, 3), Vol("a12", 0x10000, 0x10000, 12),
               Vol("a13", 0x20000, 0x10000, 13), Vol("a16", 0x80000, 0x80000, 16),
               Vol("odd", 0x40000, 0x20000, 3)}));
  // Pages are 4 KiB and already aligned to that, so exponents up to 12 add nothing. Above that the
  // alignment is added to the size: a13 needs 0x10000 + 0x2000 = 0x12000, 18 pages, and a16 needs
  // 0x80000 + 0x10000 = 0x90000, 144 pages.
  const BufferCase Cases[] = {
      {"a3", 0x10000, 16, 0},
      {"a12", 0x10000, 16, 0},
      {"a13", 0x10000, 18, 0x2000},
      {"a16", 0x80000, 144, 0x10000},
      // Not whole pages: rounding down would leave the copy's last bytes
      // outside the buffer.
      {"odd", 0x10010, 17, 0},
  };
  // One page first, as the save page is, so the aligned FV's allocation
  // starts off its alignment.
  (VOID) R.AllocateFilled(EFI_PAGE_SIZE);
  for (const BufferCase &Case : Cases) {
    ROM_IMAGE_FV_ENTRY &Entry = R.AddFv(Case.Volume, 0);
    // The case's size replaces the volume's length, which is how "odd" gets 0x10010 bytes although
    // its volume is 0x20000 long.
    Entry.FvSize = Case.FvSize;
    Entry.UsedSize = 0x400;
    // A stray value, so that the 0 expected below must have been written by AllocateFvBuffers.
    Entry.Copied = 7;
  }
  size_t Before = R.Boot->allocations().size();
  ASSERT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_SUCCESS);

  const auto &Allocations = R.Boot->allocations();
  ASSERT_EQ(Allocations.size() - Before, std::size(Cases));
  for (size_t I = 0; I < std::size(Cases); I++) {
    SCOPED_TRACE(Cases[I].Volume);
    const sim::PageAllocation &A = Allocations[Before + I];
    const ROM_IMAGE_FV_ENTRY &Entry = R.Record->Fv[I];
    EXPECT_EQ(A.type, EfiRuntimeServicesData);
    EXPECT_EQ(A.pages, Cases[I].Pages);
    EXPECT_EQ(Entry.Pages, Cases[I].Pages);
    EXPECT_EQ(Entry.Copied, 0);
    if (Cases[I].Align == 0) {
      EXPECT_EQ(Entry.RamBase, A.address);
    } else {
      // Guards the test itself: if the allocation happened to be aligned, the checks below would
      // pass without any rounding up.
      EXPECT_NE(A.address % Cases[I].Align, 0u) << "the case must start misaligned";
      EXPECT_EQ(Entry.RamBase % Cases[I].Align, 0u);
      EXPECT_GE(Entry.RamBase, A.address);
      // Together with the two checks above, this pins RamBase to the first aligned address at or
      // after the allocation.
      EXPECT_LT(Entry.RamBase - A.address, Cases[I].Align);
    }
    // Computed in 64 bits so that a sum past 4 GiB cannot wrap and pass.
    EXPECT_LE(uint64_t{Entry.RamBase} + Entry.FvSize, uint64_t{A.address} + A.pages * 0x1000ull);
  }
}

// 2^28 and 2^31 overflow the 16-bit Pages before any allocation is asked
// for; 2^27 fits it and fails in the allocator (64 MiB of memory).
TEST(AllocateFvBuffers, AlignmentTooLargeTakesTheFailurePath) {
  // 2^28 bytes are 65536 pages, one more than 16 bits hold. 2^27 plus the FV is 32768 + 16 = 32784
  // pages, which fits the field but is about 128 MiB.
  for (unsigned Exponent : {27u, 28u, 31u}) {
    SCOPED_TRACE(Exponent);
    Rig R(Flash({Vol("ok", 0x0, 0x10000, 3), OverAligned("big", 0x10000, Exponent)}));
    R.AddFv("ok", 1);
    ROM_IMAGE_FV_ENTRY &Big = R.AddFv("big", 0);
    // Marks the field so that a failed attempt which still stored a page count would show.
    Big.Pages = 0xBEEF;
    unsigned Calls = R.Boot->serviceCalls(sim::Service::AllocatePages);
    EXPECT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_UNSUPPORTED);
    EXPECT_NE(R.Record->Fv[0].RamBase, 0u) << "the entry before keeps its buffer";
    EXPECT_EQ(Big.RamBase, 0u);
    EXPECT_EQ(Big.Pages, 0xBEEF);
    // "ok" accounts for one call; only exponent 27 gets as far as asking for the second buffer.
    EXPECT_EQ(R.Boot->serviceCalls(sim::Service::AllocatePages) - Calls, Exponent == 27 ? 2u : 1u);
  }
}

TEST(AllocateFvBuffers, FailureOnThirdOfFiveLeavesTheRestUntouched) {
  sim::BootOptions Options;
  // The fault is tied to the third call, which is the third entry only because this test allocates
  // no save page first. An extra allocation before AllocateFvBuffers would move the failure to an
  // earlier entry.
  Options.faults = {{sim::Service::AllocatePages, 3, EFI_OUT_OF_RESOURCES}};
  json Volumes = json::array();
  for (unsigned I = 0; I < 5; I++) {
    Volumes.push_back(Vol("v" + std::to_string(I), I * 0x10000, 0x10000, 3));
  }
  Rig R(Flash(Volumes), Options);
  for (unsigned I = 0; I < 5; I++) {
    ROM_IMAGE_FV_ENTRY &Entry = R.AddFv("v" + std::to_string(I), 0);
    Entry.Pages = 0xBEEF;
    Entry.Copied = 0x77;
  }
  // The caller sees EFI_UNSUPPORTED, not the allocator's EFI_OUT_OF_RESOURCES.
  EXPECT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_UNSUPPORTED);
  for (unsigned I = 0; I < 5; I++) {
    SCOPED_TRACE(I);
    const ROM_IMAGE_FV_ENTRY &Entry = R.Record->Fv[I];
    if (I < 2) {
      EXPECT_NE(Entry.RamBase, 0u);
      EXPECT_EQ(Entry.Pages, 16);
      EXPECT_EQ(Entry.Copied, 0);
    } else {
      EXPECT_EQ(Entry.RamBase, 0u);
      EXPECT_EQ(Entry.Pages, 0xBEEF);
      EXPECT_EQ(Entry.Copied, 0x77);
    }
  }
}

// Entries whose FV header cannot be read inside the FV, and counts past the
// array, are refused before anything is allocated for them.
TEST(AllocateFvBuffers, InconsistentEntriesAllocateNothing) {
  struct Case {
    const char *What;
    void (*Apply)(HOB_ROM_IMAGE &);
  };
  // The volume starts at 0xEFE00000, so an FvSize of 0x10200001 ends at 0x100000001, one byte past
  // 4 GiB. In the FvCount case entry 0 is valid, yet it must get no buffer either: the count is
  // judged before any entry is served.
  const Case Cases[] = {
      {"FvSize smaller than an FV header", [](HOB_ROM_IMAGE &H) { H.Fv[0].FvSize = 0x20; }},
      {"flash span past 4 GiB", [](HOB_ROM_IMAGE &H) { H.Fv[0].FvSize = 0x10200001u; }},
      {"FvCount 9", [](HOB_ROM_IMAGE &H) { H.FvCount = 9; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R(Flash({Vol("a", 0x0, 0x10000, 3)}));
    R.AddFv("a", 0);
    C.Apply(*R.Record);
    EXPECT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_UNSUPPORTED);
    EXPECT_EQ(R.Boot->serviceCalls(sim::Service::AllocatePages), 0u);
    EXPECT_EQ(R.Record->Fv[0].RamBase, 0u);
  }
}

// A foundation that hands out pages at a chosen address, as one near the top
// of 4 GiB would.
EFI_PHYSICAL_ADDRESS gHandedOut = 0;
// Ignores the requested type and page count and reports success every time, so a refusal can come
// only from the caller's own range check. The address travels through a global because a plain
// service function has no other way to receive it.
EFI_STATUS EFIAPI AllocateAtChosenAddress(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE, UINTN,
                                          EFI_PHYSICAL_ADDRESS *Memory) {
  *Memory = gHandedOut;
  return EFI_SUCCESS;
}

// The aligned buffer must end at or below 4 GiB, whatever the allocation's
// own address: past it, the 32-bit RamBase would wrap.
TEST(AllocateFvBuffers, AlignedBufferPastFourGiBIsRefused) {
  struct Case {
    const char *What;
    unsigned Alignment; // exponent
    EFI_PHYSICAL_ADDRESS HandedOut;
    uint32_t RamBase; // 0: refused
  };
  // The FV is 0x10000 bytes. 0xFFFF0000 + 0x10000 is exactly 4 GiB and is accepted; 0xFFFF8000
  // ends at 0x100008000 and is not. With exponent 16, 0xFFFE1000 rounds up to 0xFFFF0000 and just
  // fits, while 0xFFFF1000 rounds up to 0x100000000, which would be 0 in 32 bits.
  const Case Cases[] = {
      {"page-aligned, ending at 4 GiB", 12, 0xFFFF0000u, 0xFFFF0000u},
      {"page-aligned, ending past 4 GiB", 12, 0xFFFF8000u, 0},
      {"aligned up to end at 4 GiB", 16, 0xFFFE1000u, 0xFFFF0000u},
      {"aligned up to 4 GiB itself", 16, 0xFFFF1000u, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Rig R(Flash({Vol("a", 0x0, 0x10000, C.Alignment)}));
    R.AddFv("a", 0);
    // The service table is const to its users; the cast lets the test swap one entry in place and
    // put it back after the call.
    auto *Services = const_cast<EFI_PEI_SERVICES *>(*R.Services());
    EFI_PEI_ALLOCATE_PAGES Real = Services->AllocatePages;
    Services->AllocatePages = AllocateAtChosenAddress;
    gHandedOut = C.HandedOut;
    EFI_STATUS Status = AllocateFvBuffers(R.Record, R.Services());
    Services->AllocatePages = Real;
    EXPECT_EQ(Status, C.RamBase != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(R.Record->Fv[0].RamBase, C.RamBase);
  }
}

// A reusing boot makes the allocations a fresh boot makes and accepts them
// only where the loaded record says the copies are.
TEST(AllocateFvBuffers, ReuseAcceptsOnlyTheLoadedAddresses) {
  Rig R(Flash({Vol("a", 0x00000, 0x10000, 3), Vol("b", 0x80000, 0x80000, 16),
               Vol("c", 0x20000, 0x20000, 12)}));
  // Fixes the order of allocations, save page first. A later boot can reach the same addresses
  // only by asking for the same sizes in the same order.
  auto Prepare = [&R] {
    (VOID) R.AllocateFilled(EFI_PAGE_SIZE); // the save page
    R.AddFv("a", 1);
    R.AddFv("b", 0);
    R.AddFv("c", 0);
  };
  Prepare();
  ASSERT_EQ(AllocateFvBuffers(R.Record, R.Services()), EFI_SUCCESS);
  // Taken by value, since StartBoot below points R.Record at a new, zeroed record.
  HOB_ROM_IMAGE Fresh = *R.Record;
  const std::vector<sim::PageAllocation> FreshAllocations = R.Boot->allocations();

  struct Case {
    const char *What;
    void (*Apply)(HOB_ROM_IMAGE &);
    bool Accepted;
  };
  // Each refused case makes the record disagree with what this boot computes or is given. For
  // example, growing "a" to 0x11000 bytes needs 17 pages while its Pages still says 16.
  const Case Cases[] = {
      {"as saved", [](HOB_ROM_IMAGE &) {}, true},
      {"RamBase one page off", [](HOB_ROM_IMAGE &H) { H.Fv[2].RamBase += 0x1000; }, false},
      {"aligned RamBase moved to the raw allocation",
       [](HOB_ROM_IMAGE &H) { H.Fv[1].RamBase -= 0x1000; }, false},
      {"Pages one more", [](HOB_ROM_IMAGE &H) { H.Fv[0].Pages += 1; }, false},
      {"Pages one less", [](HOB_ROM_IMAGE &H) { H.Fv[1].Pages -= 1; }, false},
      {"FV grown by a page", [](HOB_ROM_IMAGE &H) { H.Fv[0].FvSize += 0x1000; }, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    R.StartBoot();
    (VOID) R.AllocateFilled(EFI_PAGE_SIZE);
    HOB_ROM_IMAGE Loaded = Fresh;
    Loaded.Reuse = 1;
    C.Apply(Loaded);
    *R.Record = Loaded;
    EXPECT_EQ(AllocateFvBuffers(R.Record, R.Services()),
              C.Accepted ? EFI_SUCCESS : EFI_UNSUPPORTED);
    // Compared with Loaded, not Fresh, and in refused cases too: the edited values must survive
    // unchanged.
    EXPECT_EQ(std::memcmp(R.Record, &Loaded, sizeof Loaded), 0) << "reuse records nothing";
    if (C.Accepted) {
      const auto &Allocations = R.Boot->allocations();
      ASSERT_EQ(Allocations.size(), FreshAllocations.size());
      for (size_t I = 0; I < Allocations.size(); I++) {
        EXPECT_EQ(Allocations[I].address, FreshAllocations[I].address);
        EXPECT_EQ(Allocations[I].pages, FreshAllocations[I].pages);
        EXPECT_EQ(Allocations[I].type, FreshAllocations[I].type);
      }
    }
  }
}

// Two FVs, one per pass, and a save page, all filled with the sentinel.
struct PassRig : Rig {
  uint32_t SavePage = 0;
  PassRig()
      : Rig(Flash(
            {Volume("whole", 0x00000, 0x10000, {File("RAW", 1, 0x1234), File("PEIM", 2, 0x800)}),
             Volume("fbf", 0x10000, 0x10000,
                    {File("PEIM", 3, 0x300), File("FREEFORM", 4, 0x155)})})) {
    // Comes before the FV buffers, the same order as in the reuse test.
    SavePage = AllocateFilled(EFI_PAGE_SIZE);
    Record->SaveAddress = SavePage;
    AddFv("whole", 0);
    AddFv("fbf", 1);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(AllocateFvBuffers(Record, Services()), EFI_SUCCESS);
    for (unsigned I = 0; I < 2; I++) {
      // The sentinel differs from the 0xFF of erased space, so untouched bytes can be told from
      // filled ones.
      Mem().fill(Record->Fv[I].RamBase, Record->Fv[I].FvSize, kSentinel);
    }
  }
  // Bytes From up to but not including To, as offsets into the buffer of entry I. The result is a
  // snapshot that later passes do not change.
  std::vector<uint8_t> Ram(unsigned I, uint32_t From, uint32_t To) {
    return RamBytes(Record->Fv[I].RamBase + From, To - From);
  }
};

TEST(CopyFvs, EachPassTakesItsCopyModeAndTheSecondSaves) {
  PassRig R;
  const ROM_IMAGE_FV_ENTRY &Whole = R.Record->Fv[0];
  const ROM_IMAGE_FV_ENTRY &Fbf = R.Record->Fv[1];

  CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
  EXPECT_EQ(Whole.Copied, 0) << "left in flash until end of PEI";
  EXPECT_TRUE(AllBytesAre(R.Ram(0, 0, Whole.FvSize), kSentinel));
  EXPECT_EQ(Fbf.Copied, 1);
  EXPECT_EQ(R.Ram(1, 0, Fbf.UsedSize), R.FlashBytes(Fbf.FvBase, Fbf.UsedSize))
      << "nothing dispatched: every file whole";
  EXPECT_TRUE(AllBytesAre(R.Ram(1, Fbf.UsedSize, Fbf.FvSize), 0xFF));
  EXPECT_TRUE(AllBytesAre(R.RamBytes(R.SavePage, sizeof(HOB_ROM_IMAGE)), kSentinel))
      << "no save yet";

  uint64_t BeforeWhole = R.Boot->flashBytesCopied();
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
  EXPECT_EQ(R.Boot->flashBytesCopied() - BeforeWhole, Whole.UsedSize)
      << "a whole copy reads its used size, the rest is filled";
  EXPECT_EQ(Whole.Copied, 1);
  EXPECT_EQ(R.Ram(0, 0, Whole.UsedSize), R.FlashBytes(Whole.FvBase, Whole.UsedSize));
  EXPECT_TRUE(AllBytesAre(R.Ram(0, Whole.UsedSize, Whole.FvSize), 0xFF));
  // Taken after the pass, when both entries have Copied 1. The saved page must equal it, so the
  // save has to come after the marking.
  std::vector<uint8_t> Record(reinterpret_cast<const uint8_t *>(R.Record),
                              reinterpret_cast<const uint8_t *>(R.Record) + sizeof(HOB_ROM_IMAGE));
  EXPECT_EQ(R.RamBytes(R.SavePage, sizeof(HOB_ROM_IMAGE)), Record);
  // The book follows the record, with the digest of each complete copy in
  // its entry; nothing past it is written.
  EXPECT_EQ(R.Mem().read32(R.SavePage + sizeof(HOB_ROM_IMAGE)), 0x42535646u) << "\"FVSB\"";
  for (unsigned I = 0; I < R.Record->FvCount; I++) {
    const ROM_IMAGE_FV_ENTRY &Fv = R.Record->Fv[I];
    SHA256_DIGEST Expected;
    // The expected digest is computed from the RAM copy, over the whole FvSize with its fill, not
    // from flash.
    std::vector<uint8_t> Copy = R.Ram(I, 0, Fv.FvSize);
    ASSERT_TRUE(DigestFvBytes(Copy.data(), Fv.FvSize, Fv.UsedSize, &Expected));
    uint32_t At = R.SavePage + ROM_IMAGE_BOOK_OFFSET + PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv) +
                  I * sizeof(ROM_IMAGE_BOOK_FV_ENTRY) +
                  PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Digest);
    EXPECT_EQ(R.RamBytes(At, sizeof Expected),
              std::vector<uint8_t>(Expected.Bytes, Expected.Bytes + sizeof Expected))
        << "FV " << I;
  }
  EXPECT_TRUE(AllBytesAre(
      R.RamBytes(R.SavePage + ROM_IMAGE_SAVED_SIZE, EFI_PAGE_SIZE - ROM_IMAGE_SAVED_SIZE),
      kSentinel));

  // Again: nothing is copied from flash, the record is saved again.
  uint64_t FlashRead = R.Boot->flashBytesCopied();
  // Wipes the first save, so the comparison below can succeed only if the pass writes the record
  // again.
  R.Mem().fill(R.SavePage, sizeof(HOB_ROM_IMAGE), 0);
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
  EXPECT_EQ(R.Boot->flashBytesCopied(), FlashRead);
  EXPECT_EQ(R.RamBytes(R.SavePage, sizeof(HOB_ROM_IMAGE)), Record);
}

TEST(CopyFvs, NoFillWhenUsedSizeIsFvSize) {
  PassRig R;
  R.Record->Fv[0].UsedSize = R.Record->Fv[0].FvSize;
  // The count must not move at all, so even a fill of length zero would fail the test.
  unsigned SetMems = R.Boot->serviceCalls(sim::Service::SetMem);
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::SetMem), SetMems);
  EXPECT_EQ(R.Ram(0, 0, R.Record->Fv[0].FvSize),
            R.FlashBytes(R.Record->Fv[0].FvBase, R.Record->Fv[0].FvSize));
}

TEST(CopyFvs, ReuseMarksEveryEntryAndWritesNothing) {
  PassRig R;
  // Set only after PassRig has allocated; set earlier, AllocateFvBuffers would compare addresses
  // with the record instead of recording them.
  R.Record->Reuse = 1;
  CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
  EXPECT_EQ(R.Record->Fv[0].Copied, 0);
  EXPECT_EQ(R.Record->Fv[1].Copied, 1);
  CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
  EXPECT_EQ(R.Record->Fv[0].Copied, 1);
  // Zero can be demanded outright because the rig fills its buffers directly through the simulated
  // memory, not through these services.
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::CopyMem), 0u);
  EXPECT_EQ(R.Boot->serviceCalls(sim::Service::SetMem), 0u);
  for (unsigned I = 0; I < 2; I++) {
    EXPECT_TRUE(AllBytesAre(R.Ram(I, 0, R.Record->Fv[I].FvSize), kSentinel));
  }
  EXPECT_TRUE(AllBytesAre(R.RamBytes(R.SavePage, EFI_PAGE_SIZE), kSentinel)) << "no save";
}

// Whatever a record holds, a pass writes only into a buffer the entry can
// describe; an entry without one stays in flash (Copied 0).
TEST(CopyFvs, EntryWithoutAUsableBufferStaysInFlash) {
  struct Case {
    const char *What;
    void (*Apply)(ROM_IMAGE_FV_ENTRY &);
  };
  // The buffer at 0xFFFF8000 would end at 0x100008000 for the 0x10000-byte FVs. The last case
  // shows that Copied is actively reset to 0 and not merely left alone.
  const Case Cases[] = {
      {"RamBase 0", [](ROM_IMAGE_FV_ENTRY &E) { E.RamBase = 0; }},
      {"UsedSize past FvSize", [](ROM_IMAGE_FV_ENTRY &E) { E.UsedSize = E.FvSize + 8; }},
      {"RAM span past 4 GiB", [](ROM_IMAGE_FV_ENTRY &E) { E.RamBase = 0xFFFF8000u; }},
      {"Copied left at a stray value",
       [](ROM_IMAGE_FV_ENTRY &E) {
         E.RamBase = 0;
         E.Copied = 9;
       }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    PassRig R;
    R.Record->SaveAddress = 0; // and no page to save into
    // Both entries get the same defect, so each copy mode meets it in its own pass.
    C.Apply(R.Record->Fv[0]);
    C.Apply(R.Record->Fv[1]);
    CopyFvs(R.Services(), R.Record, COPY_PASS_FILE_BY_FILE);
    CopyFvs(R.Services(), R.Record, COPY_PASS_WHOLE_AND_SAVE);
    EXPECT_EQ(R.Record->Fv[0].Copied, 0);
    EXPECT_EQ(R.Record->Fv[1].Copied, 0);
    EXPECT_EQ(R.Boot->serviceCalls(sim::Service::CopyMem), 0u);
    EXPECT_EQ(R.Boot->serviceCalls(sim::Service::SetMem), 0u);
  }
}

} // namespace
} // namespace copytest
