// The header a platform's DXE-side writer includes (include/fvshadow/) must
// describe the bytes the module writes and reads: every layout is compared
// with the module's own, field by field, and every GUID with its text.
#include "include/fvshadow/HobRomImage.h"

#include "module/digest/CopyDigest.h"
#include "module/discovery/RomLayout.h"
#include "module/record/RomImageBook.h"
#include "module/record/RomImageRecord.h"
#include "pi/PiFirmwareVolume.h"
#include "support/KnownGuids.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Field {
  const char *name;
  size_t publicOffset, moduleOffset, publicSize, moduleSize;
};

#define FIELD(PublicType, ModuleType, PublicField, ModuleField)                                    \
  Field {                                                                                          \
#PublicType "." #PublicField, offsetof(PublicType, PublicField),                               \
        offsetof(ModuleType, ModuleField), sizeof(PublicType::PublicField),                        \
        sizeof(ModuleType::ModuleField)                                                            \
  }
#define SAME(PublicType, ModuleType, Name) FIELD(PublicType, ModuleType, Name, Name)
#define WHOLE(PublicType, ModuleType)                                                              \
  Field { #PublicType, 0, 0, sizeof(PublicType), sizeof(ModuleType) }

TEST(PublicHeader, EveryLayoutIsTheModulesOwn) {
  const Field fields[] = {
      WHOLE(FVSHADOW_RECORD, HOB_ROM_IMAGE),
      FIELD(FVSHADOW_RECORD, HOB_ROM_IMAGE, Header.HobType, Header.Header.HobType),
      FIELD(FVSHADOW_RECORD, HOB_ROM_IMAGE, Header.HobLength, Header.Header.HobLength),
      FIELD(FVSHADOW_RECORD, HOB_ROM_IMAGE, Header.Name1, Header.Name),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Reuse),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Reserved1C),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, SaveAddress),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, FvCount),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Fv),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, FileCount),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, File),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Fv2ListFixed),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Fv2Count),
      SAME(FVSHADOW_RECORD, HOB_ROM_IMAGE, Fv2),
      WHOLE(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, FvBase),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, FvSize),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, UsedSize),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, RamBase),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, Pages),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, Copied),
      SAME(FVSHADOW_FV_ENTRY, ROM_IMAGE_FV_ENTRY, CopyMode),
      WHOLE(FVSHADOW_FILE_ENTRY, ROM_IMAGE_FILE_ENTRY),
      SAME(FVSHADOW_FILE_ENTRY, ROM_IMAGE_FILE_ENTRY, FileAddress),
      SAME(FVSHADOW_FILE_ENTRY, ROM_IMAGE_FILE_ENTRY, FileSize),
      SAME(FVSHADOW_FILE_ENTRY, ROM_IMAGE_FILE_ENTRY, FvIndex),
      WHOLE(FVSHADOW_FV2_ENTRY, ROM_IMAGE_FV2_ENTRY),
      SAME(FVSHADOW_FV2_ENTRY, ROM_IMAGE_FV2_ENTRY, Fv2Length),
      SAME(FVSHADOW_FV2_ENTRY, ROM_IMAGE_FV2_ENTRY, Fv2Base),
      WHOLE(FVSHADOW_BOOK, ROM_IMAGE_BOOK),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, Signature),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, Version),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, Size),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, FvCount),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, StopFile),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, StopFileNamed),
      SAME(FVSHADOW_BOOK, ROM_IMAGE_BOOK, Fv),
      WHOLE(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY),
      SAME(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY, FvBase),
      SAME(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY, ReducedCount),
      SAME(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY, Reduced),
      SAME(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY, Digest),
      SAME(FVSHADOW_BOOK_FV_ENTRY, ROM_IMAGE_BOOK_FV_ENTRY, Fingerprint),
      WHOLE(FVSHADOW_DIGEST_VARIABLE, ROM_IMAGE_DIGEST_VARIABLE),
      SAME(FVSHADOW_DIGEST_VARIABLE, ROM_IMAGE_DIGEST_VARIABLE, SaveAddress),
      SAME(FVSHADOW_DIGEST_VARIABLE, ROM_IMAGE_DIGEST_VARIABLE, PageDigest),
      WHOLE(FVSHADOW_ROM_LAYOUT_BLOCK, ROM_LAYOUT_BLOCK),
      SAME(FVSHADOW_ROM_LAYOUT_BLOCK, ROM_LAYOUT_BLOCK, DescriptorSize),
      SAME(FVSHADOW_ROM_LAYOUT_BLOCK, ROM_LAYOUT_BLOCK, AreaCount),
      WHOLE(FVSHADOW_ROM_AREA, ROM_LAYOUT_AREA),
      SAME(FVSHADOW_ROM_AREA, ROM_LAYOUT_AREA, Address),
      SAME(FVSHADOW_ROM_AREA, ROM_LAYOUT_AREA, Size),
      SAME(FVSHADOW_ROM_AREA, ROM_LAYOUT_AREA, Type),
      SAME(FVSHADOW_ROM_AREA, ROM_LAYOUT_AREA, Attributes),
      WHOLE(FVSHADOW_ROM_LAYOUT_SLOT, ROM_LAYOUT_SLOT),
      SAME(FVSHADOW_ROM_LAYOUT_SLOT, ROM_LAYOUT_SLOT, HobOffset),
      SAME(FVSHADOW_ROM_LAYOUT_SLOT, ROM_LAYOUT_SLOT, Area),
      WHOLE(FVSHADOW_ROM_LAYOUT_HOB, ROM_LAYOUT_HOB),
      SAME(FVSHADOW_ROM_LAYOUT_HOB, ROM_LAYOUT_HOB, HeaderWord),
      SAME(FVSHADOW_ROM_LAYOUT_HOB, ROM_LAYOUT_HOB, DescriptorSize),
      SAME(FVSHADOW_ROM_LAYOUT_HOB, ROM_LAYOUT_HOB, SlotSize),
  };
  for (const Field &f : fields) {
    EXPECT_EQ(f.publicOffset, f.moduleOffset) << f.name << ": offset";
    // The public header spells a GUID as its four parts.
    if (std::strcmp(f.name, "FVSHADOW_RECORD.Header.Name1") != 0) {
      EXPECT_EQ(f.publicSize, f.moduleSize) << f.name << ": size";
    }
  }
  EXPECT_EQ(FVSHADOW_BOOK_OFFSET, ROM_IMAGE_BOOK_OFFSET);
  EXPECT_EQ(FVSHADOW_SAVED_SIZE, ROM_IMAGE_SAVED_SIZE) << "what the page digest covers";
  EXPECT_EQ(FVSHADOW_BOOK_VERSION, ROM_IMAGE_BOOK_VERSION);
  EXPECT_EQ(FVSHADOW_BOOK_SIGNATURE, ROM_IMAGE_BOOK_SIGNATURE);
  EXPECT_EQ(FVSHADOW_PCD_COPY_OPTION_HOOK_LIST, PCD_TOKEN_COPY_OPTION_HOOK_LIST);
  EXPECT_EQ(FVSHADOW_PCD_DIGEST_LOCKED, PCD_TOKEN_DIGEST_VARIABLE_LOCKED);
  EXPECT_EQ(FVSHADOW_ROM_LAYOUT_BLOCK_OFFSET, ROM_LAYOUT_BLOCK_OFFSET);
  EXPECT_EQ(FVSHADOW_ROM_LAYOUT_BLOCK_OFFSET - sizeof(EFI_FFS_FILE_HEADER),
            FVSHADOW_ROM_LAYOUT_LEAD_IN);
  EXPECT_EQ(FVSHADOW_ROM_LAYOUT_SIGNATURE, ROM_LAYOUT_SIGNATURE);
}

TEST(PublicHeader, GuidsAreThePlatformsOwn) {
  const struct {
    EFI_GUID header;
    EFI_GUID text;
  } guids[] = {
      {FVSHADOW_HOB_ROM_IMAGE_GUID, testsupport::kHobRomImage},
      {FVSHADOW_HOB_ROM_IMAGE_VARIABLE_GUID, testsupport::kHobRomImageVariable},
      {FVSHADOW_HOB_ROM_IMAGE_DIGEST_VARIABLE_GUID, testsupport::kHobRomImageDigestVariable},
      {FVSHADOW_ROM_LAYOUT_FILE_GUID, testsupport::kRomLayoutFile},
      {FVSHADOW_ROM_LAYOUT_HOB_GUID, testsupport::kRomLayoutHob},
  };
  for (const auto &g : guids) {
    EXPECT_EQ(std::memcmp(&g.header, &g.text, sizeof(EFI_GUID)), 0) << fvimage::formatGuid(g.text);
  }
}

} // namespace
