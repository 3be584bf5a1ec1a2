// Rebase for execution in place: every relocated word moves by the base
// delta, nothing else changes, and images that cannot run in place at the
// address asked are refused untouched.
#include "TeFixtures.h"

#include <gtest/gtest.h>

using namespace tetest;

namespace {

// Moves TE images to the address they will run from and checks the result byte by byte. The tests
// convert a PE, rebase it through convertPeToTe with an address or through rebaseTe, and compare
// it with the unrebased conversion. Addresses passed in are those of the TE header, not of the
// image base; the base follows from StrippedSize and the header size. For refused input the tests
// check both the fault and that the buffer is unchanged, so rebaseTe has to finish its checks
// before it writes.
constexpr uint32_t kTeHeader = sizeof(EFI_TE_IMAGE_HEADER);
constexpr size_t kImageBaseField = PI_OFFSET_OF(EFI_TE_IMAGE_HEADER, ImageBase);

// Checks `rebased` against `original` for a rebase by `delta`: the words at
// `rvas` moved by delta, ImageBase is `base`, every other byte is unchanged.
void expectRebasedBy(const std::vector<uint8_t> &original, const std::vector<uint8_t> &rebased,
                     const std::vector<uint32_t> &rvas, uint32_t delta, uint32_t base) {
  // Fatal on mismatch, because the loops below index both buffers by the size of the original.
  ASSERT_EQ(original.size(), rebased.size());
  EFI_TE_IMAGE_HEADER h = teHeader(rebased);
  EXPECT_EQ(h.ImageBase, base);
  std::vector<bool> patched(original.size(), false);
  // ImageBase is 8 bytes wide and was checked above, so the byte comparison leaves it out.
  for (size_t i = kImageBaseField; i < kImageBaseField + 8; i++) {
    patched[i] = true;
  }
  for (uint32_t rva : rvas) {
    // Turns an RVA into an offset in the TE file, which works only where RVA equals PE file
    // offset. In the sample, 0x200 - 0x138 + 40 gives 240.
    size_t at = rva - h.StrippedSize + kTeHeader;
    // 32-bit arithmetic wraps, so a move downwards works as the addition of a large delta.
    EXPECT_EQ(get32(rebased, at), get32(original, at) + delta) << "word at RVA " << rva;
    for (size_t i = at; i < at + 4; i++) {
      patched[i] = true;
    }
  }
  for (size_t i = 0; i < original.size(); i++) {
    if (!patched[i] && original[i] != rebased[i]) {
      ADD_FAILURE() << "byte " << i << " changed but no relocation covers it";
      // Stops at the first stray byte, so one bad rebase doesn't report thousands.
      return;
    }
  }
}

} // namespace

TEST(TeRebase, EveryRelocatedWordOfTheCompiledImageMovesByTheDelta) {
  std::vector<uint8_t> pe = te::readFile(fixturePath("Tiny.efi"));
  std::vector<uint32_t> rvas = highLowRvas(pe);
  ASSERT_GE(rvas.size(), 8u);
  // Relocations come in one block per 4 KiB page, so this span makes the rebase walk over several
  // blocks.
  ASSERT_GE((rvas.back() >> 12) - (rvas.front() >> 12), 2u) << "fixture spans three pages";
  std::vector<uint8_t> original = te::convertPeToTe(pe);
  EFI_TE_IMAGE_HEADER h = teHeader(original);

  // Flash near the top of 4 GiB, an address whose delta wraps past 0, a low
  // address, and the one that keeps the base where it is.
  const uint32_t kHeaderAddresses[] = {0xFFF81234,
                                       0xFFFFF000 - static_cast<uint32_t>(original.size()),
                                       0x00100000, h.StrippedSize - kTeHeader};
  for (uint32_t address : kHeaderAddresses) {
    SCOPED_TRACE(address);
    std::vector<uint8_t> rebased = te::convertPeToTe(pe, address);
    // Chosen so that base + RVA is the address where the byte really sits. For the sample at
    // 0xFFF00000 the base is 0xFFEFFEF0; RVA 0x200 is then 0xFFF000F0, which is the header address
    // plus file offset 240.
    uint32_t base = address - h.StrippedSize + kTeHeader;
    EXPECT_EQ(base, te::xipImageBase(h, address));
    expectRebasedBy(original, rebased, rvas, base - static_cast<uint32_t>(h.ImageBase), base);

    // The entry point runs in place: its bytes in flash are the PE's at its RVA.
    size_t entry = h.AddressOfEntryPoint - h.StrippedSize + kTeHeader;
    // Holds only while no relocated word lies in the first 16 bytes of the entry point, since such
    // a word would differ from the PE after a move.
    EXPECT_TRUE(std::equal(rebased.begin() + entry, rebased.begin() + entry + 16,
                           pe.begin() + h.AddressOfEntryPoint));
  }
}

TEST(TeRebase, RebasingAgainStartsFromTheCurrentBase) {
  std::vector<uint8_t> pe = samplePe().bytes();
  std::vector<uint8_t> twice = te::convertPeToTe(pe, 0xFFF00000);
  // The words already contain the first base, so the delta must come from the ImageBase now in the
  // header. Taking it from the PE's 0x10000 would count the first move twice.
  te::rebaseTe(twice, 0xFFE12340);
  EXPECT_EQ(twice, te::convertPeToTe(pe, 0xFFE12340));

  std::vector<uint8_t> original = te::convertPeToTe(pe);
  uint32_t base = te::xipImageBase(teHeader(original), 0xFFE12340);
  // 0x10000 is the sample's ImageBase, so this checks the two moves as a single one from the
  // original.
  expectRebasedBy(original, twice, kSampleRelocated, base - 0x10000, base);
}

TEST(TeRebase, AddressLimitsOf32BitSpace) {
  std::vector<uint8_t> original = te::convertPeToTe(samplePe().bytes());
  EFI_TE_IMAGE_HEADER h = teHeader(original);
  uint64_t imageEnd = 0x1420; // highest RVA of the sample's sections

  // The last byte of the image may be the last byte below 4 GiB.
  uint32_t highest = static_cast<uint32_t>(0x100000000ull - imageEnd + h.StrippedSize - kTeHeader);
  std::vector<uint8_t> top = original;
  te::rebaseTe(top, highest);
  // Added in 64 bits, so the sum reaches 4 GiB instead of wrapping to 0.
  EXPECT_EQ(teHeader(top).ImageBase + imageEnd, 0x100000000ull);

  struct Case {
    uint32_t address;
    const char *what;
  };
  const Case refused[] = {
      {highest + 1, "image passes 4 GiB"},
      {0xFFFFFFF0, "TE header passes 4 GiB"},
      {h.StrippedSize - kTeHeader - 1, "image base below 0"},
  };
  // The three addresses fail for different reasons: the image end goes one byte too far, the
  // 40-byte header itself doesn't fit, or the base would be -1.
  for (const Case &c : refused) {
    std::vector<uint8_t> te = original;
    EXPECT_EQ(faultOf([&] { te::rebaseTe(te, c.address); }), te::Fault::AddressOutOfRange)
        << c.what;
    EXPECT_EQ(te, original) << c.what;
  }
}

TEST(TeRebase, RefusesImagesThatCannotRunInPlaceAndLeavesThemUnchanged) {
  struct Case {
    const char *what;
    std::function<void(PeImage &)> bend;
    te::Fault fault;
  };
  const Case cases[] = {
      {"raw data not at its RVA",
       [](PeImage &p) {
         // .reloc keeps RVA 0x1400 while its data moves to 0x1420. One base can't match both that
         // section and .text.
         p.sections[1].pointerToRawData = 0x1420;
         p.extraBytes = 0;
       },
       te::Fault::NotExecuteInPlace},
      {"zero-filled tail (virtual size past raw size)",
       [](PeImage &p) {
         // Only 0x20 bytes are stored, and in place there is no loader to supply the zeros for the
         // rest.
         p.sections[1].virtualSize = 0x40;
         p.optional.SizeOfImage = 0x1440;
       },
       te::Fault::NotExecuteInPlace},
      {"DIR64 relocation",
       [](PeImage &p) {
         // The top four bits of an entry are its type, here 10, and the rest is the offset 0x300.
         // The extra entry and its padding grow the first block from 12 to 16 bytes, so the table
         // is 28 bytes and the sizes below follow.
         p.sections[1].data = relocationTable(kSampleRelocated, {0xA000 | 0x300});
         p.sections[1].data.resize(0x20);
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 28;
         p.sections[1].virtualSize = 28;
       },
       te::Fault::UnsupportedRelocation},
      {"HIGHADJ relocation",
       [](PeImage &p) {
         // Same layout as the case above, with type 4 in the top bits.
         p.sections[1].data = relocationTable(kSampleRelocated, {0x4000 | 0x300});
         p.sections[1].data.resize(0x20);
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 28;
         p.sections[1].virtualSize = 28;
       },
       te::Fault::UnsupportedRelocation},
  };
  for (const Case &c : cases) {
    PeImage pe = samplePe();
    c.bend(pe);
    // Conversion has to succeed here, so that the refusal checked below comes from the rebase
    // alone.
    std::vector<uint8_t> te = te::convertPeToTe(pe.bytes()); // TE can hold it
    std::vector<uint8_t> before = te;
    EXPECT_EQ(faultOf([&] { te::rebaseTe(te, 0xFFF00000); }), c.fault) << c.what;
    EXPECT_EQ(te, before) << c.what;
  }
}

TEST(TeRebase, RefusesMalformedTeImages) {
  std::vector<uint8_t> good = te::convertPeToTe(samplePe().bytes());
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> bend;
    te::Fault fault;
  };
  // The TE header is 40 bytes and the sample's section table 80, so a length of 39 cuts the header
  // and 100 cuts the table. Bytes 6 and 7 hold StrippedSize, low byte first: 0x0FFF would place
  // .text's data before the start of the file, and 0 would push the sections' data past the end.
  // Offset 24 is the address of the relocation directory.
  const Case cases[] = {
      {"no VZ", [](std::vector<uint8_t> &t) { t[0] = 'X'; }, te::Fault::NotTe},
      {"too short", [](std::vector<uint8_t> &t) { t.resize(39); }, te::Fault::NotTe},
      {"section table past the end", [](std::vector<uint8_t> &t) { t.resize(40 + 60); },
       te::Fault::Malformed},
      {"section data past the end", [](std::vector<uint8_t> &t) { t.resize(t.size() - 1); },
       te::Fault::Malformed},
      {"StrippedSize moves data before the section table",
       [](std::vector<uint8_t> &t) { t[6] = 0xFF, t[7] = 0x0F; }, te::Fault::Malformed},
      {"StrippedSize moves data past the end",
       [](std::vector<uint8_t> &t) { t[6] = 0x00, t[7] = 0x00; }, te::Fault::Malformed},
      {"ImageBase above 4 GiB", [](std::vector<uint8_t> &t) { t[kImageBaseField + 4] = 1; },
       te::Fault::Malformed},
      {"relocation directory outside the sections",
       [](std::vector<uint8_t> &t) { put32(t, 24, 0x5000); }, te::Fault::Malformed},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> te = good;
    c.bend(te);
    // Copied after the damage is done, so the comparison shows only what rebaseTe changed.
    std::vector<uint8_t> before = te;
    // The undamaged sample fits at this address, so the refusal is due to the damage and not to
    // the address.
    EXPECT_EQ(faultOf([&] { te::rebaseTe(te, 0xFFF00000); }), c.fault) << c.what;
    EXPECT_EQ(te, before) << c.what;
  }
}
