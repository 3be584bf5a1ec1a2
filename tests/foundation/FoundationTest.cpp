// Pure parts of the module foundation: the HOB walk and containment helpers.
#include "module/foundation/PeiFoundation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A HOB list laid out in a buffer: HobLength steps, end-of-list last.
struct HobBuffer {
  alignas(8) std::vector<UINT8> Bytes = std::vector<UINT8>(512, 0);
  UINT32 Used = 0;
  EFI_HOB_GENERIC_HEADER *Add(UINT16 Type, UINT16 Length) {
    auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes.data() + Used);
    Hob->HobType = Type;
    Hob->HobLength = Length;
    Used += Length;
    return Hob;
  }
};

TEST(FindNextHobByType, StepsPastCurrentAndStopsAtEnd) {
  HobBuffer List;
  auto *Phit = List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  auto *Guid1 = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x20);
  List.Add(EFI_HOB_TYPE_FV, sizeof(EFI_HOB_FIRMWARE_VOLUME));
  auto *Guid2 = List.Add(EFI_HOB_TYPE_GUID_EXTENSION, 0x18);
  List.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);

  VOID *Hob = Phit;
  ASSERT_EQ(FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob, Guid1);
  ASSERT_EQ(FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob), EFI_SUCCESS);
  EXPECT_EQ(Hob, Guid2);
  EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob), EFI_NOT_FOUND);
  EXPECT_EQ(Hob, Guid2) << "pointer unchanged at the end";

  // The first HOB of the list is never examined, even when it has the type.
  Hob = Phit;
  EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_HANDOFF, &Hob), EFI_NOT_FOUND);
}

TEST(FindNextHobByType, RejectsNullAndEndsAtUnsteppableHob) {
  EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_FV, nullptr), EFI_INVALID_PARAMETER);
  VOID *Null = nullptr;
  EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_FV, &Null), EFI_INVALID_PARAMETER);

  // A HOB built by another component with HobLength 0 would loop forever;
  // one shorter than the generic header cannot be stepped over either. The
  // short HOB is the last thing in the buffer, so a step into or past it
  // reads outside.
  for (UINT16 Length = 0; Length < sizeof(EFI_HOB_GENERIC_HEADER); Length++) {
    SCOPED_TRACE(Length);
    constexpr UINT32 kPhit = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    std::vector<UINT8> Bytes(kPhit + sizeof(EFI_HOB_GENERIC_HEADER), 0x11);
    auto *Phit = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes.data());
    Phit->HobType = EFI_HOB_TYPE_HANDOFF;
    Phit->HobLength = kPhit;
    auto *Short = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Bytes.data() + kPhit);
    Short->HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Short->HobLength = Length;
    VOID *Hob = Phit;
    EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_FV, &Hob), EFI_NOT_FOUND);
    EXPECT_EQ(Hob, Phit);
    ASSERT_EQ(FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob), EFI_SUCCESS);
    EXPECT_EQ(Hob, Short) << "the short HOB itself is still found";
    EXPECT_EQ(FindNextHobByType(EFI_HOB_TYPE_GUID_EXTENSION, &Hob), EFI_NOT_FOUND);
    EXPECT_EQ(Hob, Short);
  }
}

TEST(Containment, RangesEndingAtFourGiB) {
  // An FV of 1 MiB ending exactly at 4 GiB: Base + Length wraps to 0.
  const UINT32 Base = 0xFFF00000u, Length = 0x00100000u;
  EXPECT_TRUE(AddressInRange(0xFFF00000u, Base, Length));
  EXPECT_TRUE(AddressInRange(0xFFFFFFFFu, Base, Length));
  EXPECT_FALSE(AddressInRange(0xFFEFFFFFu, Base, Length));
  EXPECT_FALSE(AddressInRange(0x00000000u, Base, Length));
  EXPECT_FALSE(AddressInRange(Base, Base, 0));

  EXPECT_TRUE(SpanInRange(0xFFFFFFE8ull, 24, Base, Length));
  EXPECT_FALSE(SpanInRange(0xFFFFFFF0ull, 24, Base, Length));
  EXPECT_TRUE(SpanInRange(Base, Length, Base, Length));
  EXPECT_FALSE(SpanInRange(Base - 1, 2, Base, Length));
  EXPECT_FALSE(SpanInRange(Base + 8, UINT64(-1), Base, Length));
}

// Overlap with that FV and with an empty one, wrap-safe.
TEST(Containment, OverlapsUpToFourGiB) {
  const UINT32 Base = 0xFFF00000u, Length = 0x00100000u;
  struct Case {
    UINT32 Start, Length;
    bool Expected;
  } Cases[] = {
      {0xFFF00000u, 0x20, true},  // first bytes of the top FV
      {0xFFFFFFE0u, 0x20, true},  // last bytes before 4 GiB
      {0xFFEFFFF0u, 0x20, true},  // straddles its base
      {0xFFEFFFE0u, 0x20, false}, // ends at that base
      {0x00000000u, 0x20, false}, // where Base + Length wraps to
      {0xFFFFFFF0u, 0x20, true},  // a span that itself wraps
      {0xFFF80000u, 0, false},    // an empty span is nowhere
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(RangesOverlap(C.Start, C.Length, Base, Length) != FALSE, C.Expected)
        << std::hex << C.Start << "+" << C.Length;
    EXPECT_EQ(RangesOverlap(Base, Length, C.Start, C.Length) != FALSE, C.Expected) << "swapped";
  }
  EXPECT_FALSE(RangesOverlap(0x1000u, 0x20, 0x1000u, 0)) << "an empty range holds nothing";
}

// A region of outside input: a pointer only for a span wholly inside it.
TEST(Region, SpansInsideGiveTheirAddressOthersNull) {
  const REGION Top = RegionOf(0xFFFFF000u, 0x1000); // ends exactly at 4 GiB
  EXPECT_EQ(Top.Base, 0xFFFFF000u);
  EXPECT_EQ(Top.Length, 0x1000u);
  struct Case {
    UINT32 Offset, Length;
    uintptr_t Expected;
  } Cases[] = {
      {0, 0x1000, 0xFFFFF000u}, // all of it
      {0xFE8, 24, 0xFFFFFFE8u}, // a header in its last bytes
      {0xFF0, 24, 0},           // one that would pass 4 GiB
      {0x1000, 1, 0},           // starts at the end
      {0xFFFFFFFFu, 2, 0},      // Offset + Length wraps
      {8, 0xFFFFFFFFu, 0},      // Length alone passes the end
      {0x800, 0, 0xFFFFF800u},  // an empty span inside
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(RegionAt(&Top, C.Offset, C.Length)), C.Expected)
        << std::hex << C.Offset << "+" << C.Length;
  }
  // A region is cut at 4 GiB; one that starts there is empty at 0, and
  // gives no pointer at all.
  const REGION Cut = RegionOf(0xFFFFF000u, 0x1001);
  EXPECT_EQ(Cut.Base, 0xFFFFF000u);
  EXPECT_EQ(Cut.Length, 0x1000u);
  EXPECT_EQ(RegionOf(0, 1ull << 32).Length, 0xFFFFFFFFu);
  const REGION Past = RegionOf(1ull << 32, 0x1000);
  EXPECT_EQ(Past.Base, 0u);
  EXPECT_EQ(Past.Length, 0u);
  EXPECT_EQ(RegionAt(&Past, 0, 0), nullptr);
}

} // namespace

namespace {

// RAM the HOB list describes: a PHIT handing PEI [0xFEF00000, 0xFF000000)
// (temporary RAM), system memory ending exactly at 4 GiB, and HOBs that must
// not count: another resource type, a short descriptor.
struct RamList {
  HobBuffer List;
  EFI_HOB_HANDOFF_INFO_TABLE *Phit;
  RamList() {
    Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(
        List.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
    Phit->EfiMemoryBottom = 0xFEF00000u;
    Phit->EfiMemoryTop = 0xFF000000u;
    Resource(EFI_RESOURCE_MEMORY_MAPPED_IO, 0xE0000000u, 0x1000);
    Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0x00100000u, 0x7FF00000u);
    Resource(EFI_RESOURCE_SYSTEM_MEMORY, 0xFFF00000u, 0x00100000u); // ends at 4 GiB
    auto *Short = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
        List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) - 8));
    Short->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Short->PhysicalStart = 0x90000000u; // its ResourceLength lies past the HOB
    List.Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  }
  void Resource(EFI_RESOURCE_TYPE Type, UINT64 Start, UINT64 Length) {
    auto *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
        List.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
    R->ResourceType = Type;
    R->PhysicalStart = Start;
    R->ResourceLength = Length;
  }
};

TEST(IsRamDescribedByHobs, OneDescriptorOrThePhitHoldsTheWholeRange) {
  RamList L;
  struct Case {
    const char *What;
    UINT64 Start, Length;
    bool WithPhit, Expected;
  } Cases[] = {
      {"inside system memory", 0x40000000u, 0x1000, false, true},
      {"its first and last byte", 0x00100000u, 0x7FF00000u, false, true},
      {"one byte before it", 0x000FFFFFu, 0x10, false, false},
      {"one byte past its end", 0x7FFFF000u, 0x1001, false, false},
      {"up to exactly 4 GiB", 0xFFFFF000u, 0x1000, false, true},
      {"past 4 GiB", 0xFFFFF000u, 0x1001, false, false},
      {"a length that wraps a 64-bit sum", 0xFFFFF000u, ~0ull, false, false},
      {"memory-mapped I/O", 0xE0000000u, 0x10, false, false},
      {"a short descriptor is not read", 0x90000000u, 0x10, false, false},
      {"temporary RAM, the PHIT's", 0xFEF00010u, 0x20, true, true},
      {"temporary RAM without the PHIT", 0xFEF00010u, 0x20, false, false},
      {"across the PHIT's top", 0xFEFFFFF0u, 0x20, true, false},
      {"flash", 0xFFE00000u, 0x20, true, false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(IsRamDescribedByHobs(L.Phit, C.Start, C.Length, C.WithPhit) != FALSE, C.Expected)
        << C.What;
  }
  EXPECT_FALSE(IsRamDescribedByHobs(nullptr, 0x80000000u, 1, TRUE)) << "no HOB list";
  L.Phit->EfiMemoryTop = 0; // below its bottom: describes nothing
  EXPECT_FALSE(IsRamDescribedByHobs(L.Phit, 0xFEF00010u, 0x20, TRUE));
}

} // namespace
