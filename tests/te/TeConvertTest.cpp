// PE32 -> TE conversion: header fields, layout, and the inputs it refuses.
#include "TeFixtures.h"

#include <gtest/gtest.h>

using namespace tetest;

TEST(TeConvert, CompiledImageKeepsItsFieldsAndLayout) {
  std::vector<uint8_t> pe = te::readFile(fixturePath("Tiny.efi"));
  uint32_t nt = get32(pe, 0x3C);
  EFI_IMAGE_FILE_HEADER file;
  EFI_IMAGE_OPTIONAL_HEADER32 optional;
  std::memcpy(&file, pe.data() + nt + 4, sizeof(file));
  std::memcpy(&optional, pe.data() + nt + 24, sizeof(optional));
  uint32_t table = nt + 24 + file.SizeOfOptionalHeader;
  uint32_t tableSize = file.NumberOfSections * sizeof(EFI_IMAGE_SECTION_HEADER);
  uint32_t firstData = get32(pe, table + 20); // .text's PointerToRawData
  // The linker's spare room behind the section table is stripped with the headers.
  uint32_t stripped = firstData - tableSize;
  ASSERT_GT(stripped, table);

  std::vector<uint8_t> te = te::convertPeToTe(pe);
  EFI_TE_IMAGE_HEADER h = teHeader(te);
  EXPECT_EQ(h.Signature, 0x5A56); // "VZ"
  EXPECT_EQ(h.Machine, EFI_IMAGE_MACHINE_IA32);
  EXPECT_EQ(h.NumberOfSections, file.NumberOfSections);
  EXPECT_EQ(h.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(h.StrippedSize, stripped);
  EXPECT_EQ(h.AddressOfEntryPoint, optional.AddressOfEntryPoint);
  EXPECT_EQ(h.BaseOfCode, optional.BaseOfCode);
  EXPECT_EQ(h.ImageBase, optional.ImageBase);
  EXPECT_EQ(h.DataDirectory[0].VirtualAddress, optional.DataDirectory[5].VirtualAddress);
  EXPECT_EQ(h.DataDirectory[0].Size, optional.DataDirectory[5].Size);
  EXPECT_NE(h.DataDirectory[0].Size, 0u);
  EXPECT_EQ(h.DataDirectory[1].VirtualAddress, optional.DataDirectory[6].VirtualAddress);
  EXPECT_EQ(h.DataDirectory[1].Size, optional.DataDirectory[6].Size);

  // The section table and everything from the first section's data on are
  // kept byte for byte, so PE file offset F of a section sits at
  // F - StrippedSize + 40.
  ASSERT_EQ(te.size(), pe.size() - stripped + sizeof(EFI_TE_IMAGE_HEADER));
  EXPECT_TRUE(std::equal(te.begin() + sizeof(EFI_TE_IMAGE_HEADER),
                         te.begin() + sizeof(EFI_TE_IMAGE_HEADER) + tableSize, pe.begin() + table));
  EXPECT_TRUE(std::equal(te.begin() + sizeof(EFI_TE_IMAGE_HEADER) + tableSize, te.end(),
                         pe.begin() + firstData));

  te::TeInfo info = te::inspectTe(te);
  ASSERT_EQ(info.sections.size(), file.NumberOfSections);
  EXPECT_EQ(info.sections[0].name, ".text");
  EXPECT_EQ(info.sections.back().name, ".reloc");
  std::vector<uint32_t> rvas = highLowRvas(pe);
  ASSERT_EQ(info.highLowOffsets.size(), rvas.size());
  for (size_t i = 0; i < rvas.size(); i++) {
    EXPECT_EQ(info.highLowOffsets[i], rvas[i] - stripped + sizeof(EFI_TE_IMAGE_HEADER));
  }
}

TEST(TeConvert, HandBuiltImageWithoutRelocationsOrDebugData) {
  PeImage pe = samplePe();
  pe.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0, 0};
  pe.optional.NumberOfRvaAndSizes = 6; // the debug directory is not even present
  std::vector<uint8_t> te = te::convertPeToTe(pe.bytes());
  EFI_TE_IMAGE_HEADER h = teHeader(te);
  EXPECT_EQ(h.StrippedSize, 0x200 - 2 * sizeof(EFI_IMAGE_SECTION_HEADER));
  EXPECT_EQ(h.DataDirectory[0].Size, 0u);
  EXPECT_EQ(h.DataDirectory[1].Size, 0u);
  EXPECT_TRUE(te::inspectTe(te).highLowOffsets.empty());
}

TEST(TeConvert, TrailingBytesAfterTheLastSectionAreDropped) {
  PeImage pe = samplePe();
  std::vector<uint8_t> plain = te::convertPeToTe(pe.bytes());
  // The sample's last section ends at 0x1420, so these bytes belong to no section and the output
  // must match that of the plain image.
  pe.extraBytes = 100; // e.g. a certificate table
  EXPECT_EQ(te::convertPeToTe(pe.bytes()), plain);
}

// The limits TE's narrower fields impose, at the boundary and one past it.
TEST(TeConvert, FieldLimitsOfTheFormat) {
  auto withSections = [](size_t count) {
    PeImage pe = samplePe();
    pe.sections.resize(1);
    pe.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0, 0};
    uint32_t at = 0x200 + static_cast<uint32_t>(count) * 40;
    at = (at + 0x1F) & ~0x1Fu;
    pe.sections[0] = {".text", at, 0x20, at, 0x20};
    pe.sections[0].data.assign(0x20, 0xC3);
    pe.optional.AddressOfEntryPoint = at;
    while (pe.sections.size() < count) {
      at += 0x20;
      PeSection extra{".s" + std::to_string(pe.sections.size()), at, 0x20, at, 0x20};
      extra.data.assign(0x20, 0);
      pe.sections.push_back(extra);
    }
    pe.file.NumberOfSections = static_cast<UINT16>(count);
    return pe.bytes();
  };
  EXPECT_EQ(teHeader(te::convertPeToTe(withSections(255))).NumberOfSections, 255);
  EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(withSections(256)); }),
            te::Fault::TooManySections);

  PeImage pe = samplePe();
  pe.optional.Subsystem = 255;
  EXPECT_EQ(teHeader(te::convertPeToTe(pe.bytes())).Subsystem, 255);
  pe.optional.Subsystem = 256;
  EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(pe.bytes()); }), te::Fault::SubsystemTooLarge);

  // StrippedSize 0xFFFF is the most TE holds: the section table at 0xFFFF
  // with the sections right behind it, or lower with room between them
  // (which is stripped too).
  auto strippedAt = [](uint32_t tableOffset, uint32_t room = 0) {
    PeImage image = samplePe();
    image.lfanew =
        tableOffset - 4 - sizeof(EFI_IMAGE_FILE_HEADER) - image.file.SizeOfOptionalHeader;
    // Move the sections right behind the table.
    uint32_t shift = tableOffset + 2 * sizeof(EFI_IMAGE_SECTION_HEADER) + room - 0x200;
    for (auto &section : image.sections) {
      section.pointerToRawData += shift;
      section.virtualAddress += shift;
    }
    image.optional.AddressOfEntryPoint += shift;
    // The shift moves words across pages: no relocations, the limit is the point.
    image.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC] = {0, 0};
    return image.bytes();
  };
  EXPECT_EQ(teHeader(te::convertPeToTe(strippedAt(0xFFFF))).StrippedSize, 0xFFFF);
  EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(strippedAt(0x10000)); }),
            te::Fault::StrippedSizeTooLarge);
  EXPECT_EQ(teHeader(te::convertPeToTe(strippedAt(0xFF00, 0xFF))).StrippedSize, 0xFFFF);
  EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(strippedAt(0xFF00, 0x100)); }),
            te::Fault::StrippedSizeTooLarge);

  pe = samplePe();
  pe.optional.SectionAlignment = 0x1000;
  EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(pe.bytes()); }), te::Fault::AlignmentMismatch);
}

TEST(TeConvert, RefusesWhatIsNotAReadablePe32) {
  struct Case {
    const char *what;
    // Works on the serialised bytes, because PeImage::bytes() writes correct MZ and PE signatures
    // whatever the fields say. The PeImage is passed along so that a case can find lfanew.
    std::function<void(PeImage &, std::vector<uint8_t> &)> bend;
    te::Fault fault;
  };
  const Case cases[] = {
      {"no MZ", [](PeImage &, std::vector<uint8_t> &b) { b[0] = 'X'; }, te::Fault::NotPe32},
      {"no PE signature", [](PeImage &p, std::vector<uint8_t> &b) { b[p.lfanew] = 'X'; },
       te::Fault::NotPe32},
      {"PE32+ magic",
       [](PeImage &p, std::vector<uint8_t> &b) {
         // Magic 0x020B, low byte first.
         b[p.lfanew + 24] = 0x0B, b[p.lfanew + 25] = 0x02;
       },
       te::Fault::NotPe32},
      {"e_lfanew past the end",
       [](PeImage &, std::vector<uint8_t> &b) {
         // Leaves 8 bytes after the new offset: enough for the signature, too few for the file
         // header.
         put32(b, 0x3C, static_cast<uint32_t>(b.size() - 8));
       },
       te::Fault::Malformed},
      {"e_lfanew wraps", [](PeImage &, std::vector<uint8_t> &b) { put32(b, 0x3C, 0xFFFFFFFC); },
       te::Fault::Malformed},
      {"optional header too short for PE32",
       [](PeImage &p, std::vector<uint8_t> &b) {
         // SizeOfOptionalHeader sits 16 bytes into the file header. The fixed PE32 fields before
         // the directories take 96 bytes, so 90 can't hold them.
         b[p.lfanew + 4 + 16] = 90, b[p.lfanew + 4 + 17] = 0;
       },
       te::Fault::NotPe32},
      {"more directories than the optional header holds",
       [](PeImage &p, std::vector<uint8_t> &b) { put32(b, p.lfanew + 24 + 92, 17); },
       te::Fault::Malformed},
      {"no sections",
       [](PeImage &p, std::vector<uint8_t> &b) {
         // NumberOfSections sits 2 bytes into the file header.
         b[p.lfanew + 4 + 2] = 0, b[p.lfanew + 4 + 3] = 0;
       },
       te::Fault::Malformed},
  };
  for (const Case &c : cases) {
    PeImage pe = samplePe();
    std::vector<uint8_t> bytes = pe.bytes();
    c.bend(pe, bytes);
    EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(bytes); }), c.fault) << c.what;
  }
}

TEST(TeConvert, RefusesReferencesOutsideTheImage) {
  struct Case {
    const char *what;
    // Changes the description before bytes() lays it out, so a case can make fields disagree with
    // each other while the rest stays valid.
    std::function<void(PeImage &)> bend;
  };
  const Case cases[] = {
      {"section data past the end", [](PeImage &p) { p.sections[1].sizeOfRawData = 0x1000; }},
      {"section data offset wraps",
       [](PeImage &p) { p.sections[1].pointerToRawData = 0xFFFFFFF0; }},
      {"section data inside the stripped headers",
       [](PeImage &p) {
         // The stripped part reaches up to 0x138, so 0x100 falls inside it.
         p.sections[0].pointerToRawData = 0x100;
         // Without this, bytes() would write .text over the optional header and section table, and
         // the image would be broken in other ways too.
         p.sections[0].data.clear();
       }},
      {"sections overlap in memory", [](PeImage &p) { p.sections[1].virtualAddress = 0x1300; }},
      {"section passes 4 GiB",
       [](PeImage &p) {
         // The section is 0x18 bytes long in memory, so it would end at 0x100000008. The directory
         // moves along with it and stays inside its section.
         p.sections[1].virtualAddress = 0xFFFFFFF0;
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress = 0xFFFFFFF0;
       }},
      {"entry point outside every section",
       [](PeImage &p) { p.optional.AddressOfEntryPoint = 0x8000; }},
      {"relocation table outside every section",
       [](PeImage &p) {
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress = 0x9000;
       }},
      {"relocation table longer than its section's data",
       [](PeImage &p) {
         // 0x24 is more than the 0x20 bytes of raw data in .reloc.
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 0x24;
       }},
      {"relocation table ends inside a block header",
       [](PeImage &p) {
         // The two blocks take 12 bytes each, so a size of 28 leaves 4 bytes where an 8-byte block
         // header would have to start.
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size = 28;
         // Widened so that the 28 bytes still fit the section and only the cut-off header is
         // wrong.
         p.sections[1].virtualSize = 0x20;
       }},
      {"relocation block of size 0", [](PeImage &p) { put32(p.sections[1].data, 4, 0); }},
      {"relocation block longer than the table",
       [](PeImage &p) { put32(p.sections[1].data, 4, 0x100); }},
      {"relocation block of odd size", [](PeImage &p) { put32(p.sections[1].data, 4, 11); }},
      {"relocated word crosses the end of its section",
       [](PeImage &p) {
         // .text ends at 0x1400, and a 4-byte word at 0x13FE would reach 0x1402.
         p.sections[1].data = relocationTable({0x200, 0x208, 0x1010, 0x13FE});
         p.sections[1].data.resize(0x20);
       }},
      {"relocated word outside every section",
       [](PeImage &p) {
         // 0x1F00 lies past both sections but on the same page as 0x1010, so the table keeps its
         // 24 bytes and the directory size still fits.
         p.sections[1].data = relocationTable({0x200, 0x208, 0x1010, 0x1F00});
         p.sections[1].data.resize(0x20);
       }},
      {"debug directory not a whole number of entries",
       [](PeImage &p) {
         // A debug directory entry is 28 bytes. The address 0x300 is inside .text, so only the
         // size is wrong.
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x300, 27};
       }},
      {"debug directory outside every section",
       [](PeImage &p) {
         p.optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x7000, 28};
       }},
  };
  for (const Case &c : cases) {
    PeImage pe = samplePe();
    c.bend(pe);
    EXPECT_EQ(faultOf([&] { (void)te::convertPeToTe(pe.bytes()); }), te::Fault::Malformed)
        << c.what;
  }
}

// Any prefix of a valid image, and any header byte forced to 0x00 or 0xFF,
// either converts or is refused with te::Error; the sanitizers catch a read
// outside the buffer.
TEST(TeConvert, TruncatedOrCorruptedImagesNeverReadOutside) {
  std::vector<uint8_t> good = samplePe().bytes();
  // Tries each length through the headers and the start of .text, then steps by 61 to keep the run
  // short.
  for (size_t length = 0; length < good.size(); length += (length < 0x300 ? 1 : 61)) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + length);
    // Even the longest prefix must throw, since .reloc's raw data runs to the very end of the
    // file.
    EXPECT_THROW((void)te::convertPeToTe(cut), te::Error) << "length " << length;
  }
  // Covers the 0x200 bytes up to .text and the first 0x20 bytes of .text itself.
  for (size_t at = 0; at < 0x200 + 0x20 && at < good.size(); at++) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}}) {
      std::vector<uint8_t> bent = good;
      bent[at] = value;
      try {
        // An image that still converts is also read back, so the TE reader gets odd header values
        // too.
        std::vector<uint8_t> te = te::convertPeToTe(bent);
        (void)te::inspectTe(te);
      } catch (const te::Error &) {
      }
    }
  }
}
