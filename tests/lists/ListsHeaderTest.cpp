// The firmware's tables built from a platform's lists header: each macro the
// header defines replaces this build's list, in its order, with its end
// marker after it. The firmware's own ModuleTables.cpp is compiled here.
#define FVSHADOW_LISTS_HEADER "tests/lists/PlatformLists.h"
#include "module/ModuleTables.cpp"

#include "fvimage/FvImage.h"

#include <gtest/gtest.h>

// The hooks the lists name; this test links no module code.
BOOLEAN EFIAPI IsFreshCopyNeededByOptions(CONST EFI_PEI_SERVICES **) { return TRUE; }
BOOLEAN EFIAPI IsFreshCopyNeededBySetup(CONST EFI_PEI_SERVICES **) { return FALSE; }

namespace {

TEST(ListsHeader, ReplacesEachListItDefines) {
  EXPECT_EQ(mFileByFileFvList[0], 0xFFD00000u);
  EXPECT_EQ(mFileByFileFvList[1], 0xFFE80000u);
  EXPECT_EQ(mFileByFileFvList[2], FILE_BY_FILE_FV_LIST_END);
  EXPECT_EQ(fvimage::formatGuid(mRefreshFileList[0]), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(mRefreshFileList[1].Data1, 0u);
  EXPECT_EQ(mReuseHookList[0], &IsFreshCopyNeededBySetup);
  EXPECT_EQ(mReuseHookList[1], nullptr);
  EXPECT_EQ(mCopyOptionHookList[0], nullptr);
}

} // namespace
