// The saved page after a fresh boot of the sample platform, changed one byte
// at a time in every byte the module reads (each bit flipped, 0x00, 0xFF, +1
// and -1), then a normal boot (reuse or rebuild) and an S3 resume on it. No
// boot crashes, none writes outside the memory it reserves, and none runs
// from a RAM copy the simulator's own check finds broken.
//
// The cases are split into shards that ctest runs in parallel; each prints
// its share and the whole count.
#include "Judge.h"
#include "Platform.h"

#include "fvimage/FvImage.h"
#include "module/entry/Entry.h"
#include "module/record/RomImageBook.h"
#include "support/KnownGuids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr unsigned kShards = 6;
constexpr uint32_t kMemoryBase = 0x80000000u;
constexpr uint32_t kMemorySize = 0x800000u;

struct Change {
  uint32_t offset; // in the saved page
  uint8_t value;
};

// Offsets of the saved page the module reads: the record's fields up to its
// counts, and the book's header and entries up to the record's FvCount.
std::vector<uint32_t> ReadOffsets(const HOB_ROM_IMAGE &r, const ROM_IMAGE_BOOK &book) {
  std::vector<uint32_t> at;
  auto span = [&](uint32_t from, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) {
      at.push_back(from + i);
    }
  };
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, Header.Name), sizeof(EFI_GUID));
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, Reserved1C), 4);
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, SaveAddress), 8);
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, FvCount), 1);
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv), r.FvCount * sizeof(ROM_IMAGE_FV_ENTRY));
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, FileCount), 1);
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, File), r.FileCount * sizeof(ROM_IMAGE_FILE_ENTRY));
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv2ListFixed), 2); // and Fv2Count
  span(PI_OFFSET_OF(HOB_ROM_IMAGE, Fv2), r.Fv2Count * sizeof(ROM_IMAGE_FV2_ENTRY));
  span(ROM_IMAGE_BOOK_OFFSET, PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv));
  for (unsigned i = 0; i < r.FvCount; i++) {
    uint32_t entry = ROM_IMAGE_BOOK_OFFSET + PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv) +
                     i * static_cast<uint32_t>(sizeof(ROM_IMAGE_BOOK_FV_ENTRY));
    span(entry, PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reduced));
    span(entry + PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reduced), 4 * book.Fv[i].ReducedCount);
  }
  return at;
}

std::vector<Change> Changes(const std::vector<uint8_t> &page, const std::vector<uint32_t> &at) {
  std::vector<Change> changes;
  for (uint32_t offset : at) {
    const uint8_t b = page[offset];
    std::set<uint8_t> values = {0x00, 0xFF, static_cast<uint8_t>(b + 1),
                                static_cast<uint8_t>(b - 1)};
    for (unsigned bit = 0; bit < 8; bit++) {
      values.insert(static_cast<uint8_t>(b ^ (1u << bit)));
    }
    values.erase(b);
    for (uint8_t v : values) {
      changes.push_back({offset, v});
    }
  }
  return changes;
}

// The sample platform after one fresh boot, its OS run and the variable set.
struct Swept {
  fvsim::LoadedPlatform platform;
  std::vector<fvimage::VolumeInfo> volumes;
  std::unique_ptr<sim::Machine> machine;
  sim::BootOptions options;
  uint32_t page = 0;
  std::vector<uint8_t> memory; // permanent memory after the fresh boot's OS step
  std::vector<uint8_t> cmos;   // bank 1

  Swept() {
    fvsim::PlatformChoice choice;
    choice.memoryBase = kMemoryBase;
    choice.memorySize = kMemorySize;
    platform = fvsim::loadPlatform(choice);
    volumes = fvimage::scan(platform.bytes);
    machine = std::make_unique<sim::Machine>(platform.config);
    machine->setCmos(1, 0x84, 1);
    machine->setCmos(1, 0xF0, 1);
    std::vector<uint8_t> setup(402, 0);
    setup[247] = 1;
    setup[258] = 1;
    machine->setVariable(u"Setup", testsupport::kSetupVariable, setup);
    // The core has dispatched the first half of the boot FV's PEIMs.
    const uint32_t bootFv = machine->coreFvs().front();
    if (const fvimage::VolumeInfo *v = fvsim::imageVolume(volumes, platform, bootFv)) {
      std::vector<EFI_GUID> peims;
      for (const fvimage::FileInfo &f : v->files) {
        if (f.type == EFI_FV_FILETYPE_PEIM && fvsim::fileValid(f, *v)) {
          peims.push_back(f.name);
        }
      }
      peims.resize((peims.size() + 1) / 2);
      options.dispatchedPeims = peims;
    }
    fvsim::applyLayout(platform, options);
    machine->runBoot(options, _ModuleEntryPoint);
    machine->platformStep(*machine->currentBoot());
    machine->osStep(true);
    auto variable = machine->getVariable(u"HobRomImage", testsupport::kHobRomImageVariable);
    if (!variable || variable->size() != 8) {
      throw std::runtime_error("the fresh boot saved no page");
    }
    uint64_t address = 0;
    std::memcpy(&address, variable->data(), 8);
    page = static_cast<uint32_t>(address);
    memory = machine->memory().readBytes(kMemoryBase, kMemorySize);
    for (unsigned i = 0; i < 256; i++) {
      cmos.push_back(machine->cmos(1, static_cast<uint8_t>(i)));
    }
  }

  std::vector<uint8_t> Page() const {
    return {memory.begin() + (page - kMemoryBase),
            memory.begin() + (page - kMemoryBase) + EFI_PAGE_SIZE};
  }

  // Restores the state after the fresh boot, applies the change and boots.
  // Returns what is wrong with the boot, or "".
  std::string Boot(const Change &c, EFI_BOOT_MODE mode) {
    machine->memory().writeBytes(kMemoryBase, memory);
    for (unsigned i = 0; i < 256; i++) {
      machine->setCmos(1, static_cast<uint8_t>(i), cmos[i]);
    }
    machine->memory().write8(page + c.offset, c.value);
    HOB_ROM_IMAGE saved;
    std::memcpy(&saved, machine->memory().bytes(page, sizeof saved), sizeof saved);
    sim::BootOptions o = options;
    o.bootMode = mode;
    machine->runBoot(o, _ModuleEntryPoint);
    sim::Boot &boot = *machine->currentBoot();
    if (!boot.strayWrites().empty()) {
      return "a copy or fill outside reserved memory";
    }
    if (fvsim::unownedWrites(boot) != 0) {
      return "bytes changed outside reserved memory";
    }
    // Every core FV that no longer runs from flash runs from a copy that the
    // simulator finds sound, described by this boot's record or, on S3, by
    // the saved page it resumed from.
    std::optional<HOB_ROM_IMAGE> record;
    if (std::optional<uint32_t> hob = boot.findGuidHob(testsupport::kHobRomImage)) {
      record = boot.memory().read<HOB_ROM_IMAGE>(*hob);
    }
    const HOB_ROM_IMAGE &described = mode == BOOT_ON_S3_RESUME || !record ? saved : *record;
    for (unsigned j = 0; j < std::min<unsigned>(boot.coreData().CoreFvCount, boot.coreFvCapacity());
         j++) {
      const uint32_t header = boot.coreFvEntry(j).FvHeader;
      if (boot.memory().isFlash(header, 1)) {
        continue;
      }
      const ROM_IMAGE_FV_ENTRY *entry = nullptr;
      for (unsigned i = 0; i < std::min<unsigned>(described.FvCount, ROM_IMAGE_MAX_FVS); i++) {
        if (described.Fv[i].RamBase == header && described.Fv[i].Copied) {
          entry = &described.Fv[i];
        }
      }
      if (entry == nullptr) {
        return "core FV " + std::to_string(j) + " moved to " + fvsim::hex(header, 8) +
               ", which no record describes";
      }
      nlohmann::json judged = fvsim::ramCopy(boot, *entry, platform, volumes, o.dispatchedPeims);
      if (!judged["valid"].get<bool>()) {
        return "core FV " + std::to_string(j) +
               " runs from a broken copy: " + judged.value("problem", std::string());
      }
    }
    return "";
  }
};

class SavedPageSweep : public ::testing::TestWithParam<unsigned> {};

TEST_P(SavedPageSweep, NoBootCrashesStraysOrRunsFromABrokenCopy) {
  Swept s;
  const std::vector<uint8_t> page = s.Page();
  HOB_ROM_IMAGE record;
  ROM_IMAGE_BOOK book;
  std::memcpy(&record, page.data(), sizeof record);
  std::memcpy(&book, page.data() + ROM_IMAGE_BOOK_OFFSET, sizeof book);
  ASSERT_EQ(record.FvCount, 3) << "the sample's three FVs were saved";
  const std::vector<Change> changes = Changes(page, ReadOffsets(record, book));
  unsigned ran = 0;
  for (size_t k = GetParam(); k < changes.size(); k += kShards) {
    const Change &c = changes[k];
    for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
      std::string wrong = s.Boot(c, mode);
      EXPECT_EQ(wrong, "") << "page byte " << fvimage::hex(c.offset) << " = "
                           << fvimage::hex(c.value, 2)
                           << (mode == BOOT_ON_S3_RESUME ? ", S3" : ", normal boot");
    }
    ran++;
  }
  std::printf("saved-page sweep shard %u: %u of %zu cases (%zu bytes read by the module, "
              "each case one normal boot and one S3 resume)\n",
              GetParam(), ran, changes.size(), ReadOffsets(record, book).size());
}

INSTANTIATE_TEST_SUITE_P(Shards, SavedPageSweep, ::testing::Range(0u, kShards));

} // namespace
