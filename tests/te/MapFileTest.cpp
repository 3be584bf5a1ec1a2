// The per-function size figure's reader of lld-link map files.
#include "te/MapFile.h"

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>

namespace {

// Shaped like lld-link's /map output; the sizes below are worked out by hand
// from the addresses.
const char *const kMap = R"( x

 Timestamp is 6b2d3e07 (Thu Dec 24 15:45:11 2026)

 Preferred load address is 0000000000000000

 Start         Length     Name                   Class
 0001:00000000 00000100H .text                   CODE
 0001:00000100 00000030H .rdata                  CODE
 0001:00000130 00000000H .rdata$zzzz             CODE

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       _memcpy                    0000000000000200     x.efi.lto.obj
 0001:0000003b       __ModuleEntryPoint         000000000000023b     x.efi.lto.obj

 entry point at         0001:0000003b

 Static symbols

 0001:000000c0       ?Tail@?A0x6576F415@@YAEPBUHOB_ROM_IMAGE@@@Z 00000000000002c0     x.efi.lto.obj
 0001:00000050       ?Notify@@YAIPAPAU_EFI_PEI_SERVICES@@PAX@Z 0000000000000250     x.efi.lto.obj
 0001:00000110       ?mTable@@3QBIB             0000000000000310     x.efi.lto.obj
)";

TEST(ImageMap, FunctionSizesRunToTheNextFunctionOrTheEndOfTheCode) {
  const te::ImageMap map = te::parseImageMap(kMap);
  EXPECT_EQ(map.codeSize, 0x100u);
  EXPECT_EQ(map.dataSize, 0x30u);
  ASSERT_EQ(map.functions.size(), 4u); // mTable lies in the data
  const struct {
    const char *name;
    uint32_t offset, size;
  } kExpected[] = {{"memcpy", 0x00, 0x3B},
                   {"_ModuleEntryPoint", 0x3B, 0x15},
                   {"Notify", 0x50, 0x70},
                   {"Tail", 0xC0, 0x40}};
  for (size_t i = 0; i < std::size(kExpected); i++) {
    EXPECT_EQ(te::undecoratedName(map.functions[i].name), kExpected[i].name) << i;
    EXPECT_EQ(map.functions[i].offset, kExpected[i].offset) << kExpected[i].name;
    EXPECT_EQ(map.functions[i].size, kExpected[i].size) << kExpected[i].name;
  }
}

TEST(ImageMap, AMapWithoutCodeIsRefused) {
  EXPECT_THROW((void)te::parseImageMap(""), std::runtime_error);
  EXPECT_THROW((void)te::parseImageMap(" 0001:00000000 00000100H .data   DATA\n"),
               std::runtime_error);
}

} // namespace
