// The firmware build's image checks: no writable section, raw size equal to
// virtual size everywhere, after .reloc has been padded.
#include "TeFixtures.h"

#include <gtest/gtest.h>

using namespace tetest;

namespace {

EFI_IMAGE_SECTION_HEADER sectionHeader(const std::vector<uint8_t> &pe, size_t index) {
  uint32_t nt = get32(pe, 0x3C);
  uint16_t optionalSize;
  std::memcpy(&optionalSize, pe.data() + nt + 4 + 16, 2);
  EFI_IMAGE_SECTION_HEADER header;
  std::memcpy(&header, pe.data() + nt + 24 + optionalSize + index * sizeof(header), sizeof(header));
  return header;
}

} // namespace

// As the linker leaves it, only .reloc differs (its virtual size is the exact
// table length); padding it is what makes the compiled image pass, and it
// changes nothing but that one field.
TEST(XipCheck, CompiledImagePassesOnceRelocIsPadded) {
  std::vector<uint8_t> linked = te::readFile(fixturePath("Tiny.efi"));
  std::vector<std::string> before = te::checkExecuteInPlace(linked);
  std::vector<uint8_t> padded = linked;
  bool changed = te::padRelocSection(padded);
  EXPECT_TRUE(te::checkExecuteInPlace(padded).empty());
  if (changed) {
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find(".reloc"), std::string::npos) << before[0];
  } else {
    EXPECT_TRUE(before.empty()) << "table length happened to be a multiple of 32";
  }

  size_t differing = 0;
  for (size_t i = 0; i < linked.size(); i++) {
    differing += linked[i] != padded[i];
  }
  EXPECT_LE(differing, 4u);
  EFI_IMAGE_SECTION_HEADER reloc = sectionHeader(padded, 1);
  EXPECT_EQ(reloc.VirtualSize, reloc.SizeOfRawData);
  EXPECT_FALSE(te::padRelocSection(padded)) << "padding twice changes nothing";
}

// A writable global lands in a writable .data section: the check names it.
TEST(XipCheck, CompiledImageWithAWritableGlobalFails) {
  std::vector<uint8_t> pe = te::readFile(fixturePath("Writable.efi"));
  (void)te::padRelocSection(pe);
  std::vector<std::string> problems = te::checkExecuteInPlace(pe);
  ASSERT_FALSE(problems.empty());
  bool named = false;
  for (const auto &problem : problems) {
    named = named || problem.find("writable") != std::string::npos;
  }
  EXPECT_TRUE(named) << problems[0];
}

TEST(XipCheck, FlagsEachKindOfProblem) {
  PeImage pe = samplePe();
  EXPECT_TRUE(te::checkExecuteInPlace(pe.bytes()).size() == 1) << "sample's .reloc is unpadded";
  pe.sections[1].virtualSize = 0x20;
  EXPECT_TRUE(te::checkExecuteInPlace(pe.bytes()).empty());

  PeImage writable = pe;
  writable.sections[0].characteristics |= EFI_IMAGE_SCN_MEM_WRITE;
  ASSERT_EQ(te::checkExecuteInPlace(writable.bytes()).size(), 1u);
  EXPECT_NE(te::checkExecuteInPlace(writable.bytes())[0].find(".text is writable"),
            std::string::npos);

  PeImage zeroFilled = pe; // e.g. .bss: memory the flash copy cannot provide
  zeroFilled.sections[1].virtualSize = 0x40;
  ASSERT_EQ(te::checkExecuteInPlace(zeroFilled.bytes()).size(), 1u);
  EXPECT_NE(te::checkExecuteInPlace(zeroFilled.bytes())[0].find(".reloc"), std::string::npos);
}

TEST(XipCheck, PadRelocTouchesOnlyAZeroPaddedRelocationSection) {
  PeImage pe = samplePe();
  std::vector<uint8_t> bytes = pe.bytes();
  EXPECT_TRUE(te::padRelocSection(bytes));
  EXPECT_EQ(sectionHeader(bytes, 1).VirtualSize, 0x20u);

  PeImage dirty = samplePe();
  dirty.sections[1].data[0x1F] = 1;
  bytes = dirty.bytes();
  EXPECT_THROW((void)te::padRelocSection(bytes), te::Error) << "non-zero padding";

  PeImage writable = samplePe();
  writable.sections[1].characteristics |= EFI_IMAGE_SCN_MEM_WRITE;
  bytes = writable.bytes();
  EXPECT_THROW((void)te::padRelocSection(bytes), te::Error);

  PeImage none = samplePe();
  none.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0, 0};
  bytes = none.bytes();
  EXPECT_FALSE(te::padRelocSection(bytes));
  EXPECT_EQ(bytes, none.bytes());
}
