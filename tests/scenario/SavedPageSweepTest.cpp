// The saved page after a fresh boot of the sample platform, changed one byte
// at a time in every byte the module reads (each bit flipped, 0x00, 0xFF, +1
// and -1), then a normal boot (reuse or rebuild) and an S3 resume on it. No
// boot crashes, none writes outside the memory it reserves, and none runs
// from a RAM copy the simulator's own check finds broken: one that the core,
// an FV HOB or an FV-info PPI points at. With the platform's locked digest
// variable every byte of the record and the book is changed (one bit each),
// and no boot may use the page at all.
//
// The cases are split into shards that ctest runs in parallel; each prints
// its share and the whole count.
#include "Platform.h"
#include "judge/Judge.h"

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
  span(ROM_IMAGE_BOOK_OFFSET, PI_OFFSET_OF(ROM_IMAGE_BOOK, Reserved21)); // to the stop file
  for (unsigned i = 0; i < r.FvCount; i++) {
    uint32_t entry = ROM_IMAGE_BOOK_OFFSET + PI_OFFSET_OF(ROM_IMAGE_BOOK, Fv) +
                     i * static_cast<uint32_t>(sizeof(ROM_IMAGE_BOOK_FV_ENTRY));
    span(entry, PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reduced));
    span(entry + PI_OFFSET_OF(ROM_IMAGE_BOOK_FV_ENTRY, Reduced), 4 * book.Fv[i].ReducedCount);
  }
  return at;
}

// Every byte of the record and the book, one bit each.
std::vector<Change> EveryByte(const std::vector<uint8_t> &page) {
  std::vector<Change> changes;
  for (uint32_t offset = 0; offset < ROM_IMAGE_SAVED_SIZE; offset++) {
    changes.push_back({offset, static_cast<uint8_t>(page[offset] ^ (1u << (offset % 8)))});
  }
  return changes;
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

  explicit Swept(bool digestVariable) {
    fvsim::PlatformChoice choice;
    choice.memoryBase = kMemoryBase;
    choice.memorySize = kMemorySize;
    platform = fvsim::loadPlatform(choice);
    platform.config.digestVariable = digestVariable;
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
    if (const fvimage::VolumeInfo *v =
            judge::imageVolume({platform.base, platform.bytes, volumes}, bootFv)) {
      std::vector<EFI_GUID> peims;
      for (const fvimage::FileInfo &f : v->files) {
        if (f.type == EFI_FV_FILETYPE_PEIM && judge::fileValid(f, *v)) {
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
  // Returns what is wrong with the boot, or "". *Used: whether anything
  // runs from a copy the saved page lists (reuse, or an S3 re-point).
  std::string Boot(const Change &c, EFI_BOOT_MODE mode, bool *used = nullptr) {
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
    if (judge::unownedWrites(boot) != 0) {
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
    // Where later phases find the FVs: the core's table, the FV HOBs and the
    // FV-info PPIs.
    std::vector<std::pair<std::string, uint32_t>> pointers;
    for (unsigned j = 0; j < std::min<unsigned>(boot.coreData().CoreFvCount, boot.coreFvCapacity());
         j++) {
      pointers.emplace_back("core FV " + std::to_string(j), boot.coreFvEntry(j).FvHeader);
    }
    for (const sim::HobInfo &h : boot.hobsOfType(EFI_HOB_TYPE_FV)) {
      pointers.emplace_back("an FV HOB",
                            static_cast<uint32_t>(boot.memory().read64(h.address + 8)));
    }
    for (uint32_t ppi : boot.locateAll(testsupport::kFirmwareVolumeInfoPpi)) {
      pointers.emplace_back("an FV-info PPI", boot.memory().read32(ppi + 0x10));
    }
    if (used != nullptr) {
      *used = mode != BOOT_ON_S3_RESUME && record && record->Reuse == 1;
    }
    for (const auto &[what, at] : pointers) {
      if (boot.memory().isFlash(at, 1)) {
        continue;
      }
      const ROM_IMAGE_FV_ENTRY *entry = nullptr;
      for (unsigned i = 0; i < std::min<unsigned>(described.FvCount, ROM_IMAGE_MAX_FVS); i++) {
        if (described.Fv[i].RamBase == at && described.Fv[i].Copied) {
          entry = &described.Fv[i];
        }
      }
      if (entry == nullptr) {
        return what + " moved to " + fvsim::hex(at, 8) + ", which no record describes";
      }
      if (used != nullptr && mode == BOOT_ON_S3_RESUME) {
        *used = true;
      }
      nlohmann::json judged =
          judge::ramCopy(boot, *entry, {platform.base, platform.bytes, volumes}, o.dispatchedPeims);
      if (!judged["valid"].get<bool>()) {
        return what + " runs from a broken copy: " + judged.value("problem", std::string());
      }
    }
    return "";
  }
};

class SavedPageSweep : public ::testing::TestWithParam<unsigned> {};

TEST_P(SavedPageSweep, NoBootCrashesStraysOrRunsFromABrokenCopy) {
  Swept s(false);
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

// With "HobRomImageDigest" locked by the platform: a change of any byte of the
// record or the book, whether the module reads it or not, keeps every boot
// off the copies.
class LockedSavedPageSweep : public ::testing::TestWithParam<unsigned> {};

TEST_P(LockedSavedPageSweep, NoChangedPageSteersABoot) {
  Swept s(true);
  const std::vector<uint8_t> page = s.Page();
  const std::vector<Change> changes = EveryByte(page);
  unsigned ran = 0;
  for (size_t k = GetParam(); k < changes.size(); k += kShards) {
    const Change &c = changes[k];
    for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
      bool used = false;
      std::string wrong = s.Boot(c, mode, &used);
      const std::string where = "page byte " + fvimage::hex(c.offset) + " = " +
                                fvimage::hex(c.value, 2) +
                                (mode == BOOT_ON_S3_RESUME ? ", S3" : ", normal boot");
      EXPECT_EQ(wrong, "") << where;
      EXPECT_FALSE(used) << where << ": the changed page was used";
    }
    ran++;
  }
  std::printf("saved-page sweep with the locked digest, shard %u: %u of %zu cases (every byte of "
              "record and book, each case one normal boot and one S3 resume)\n",
              GetParam(), ran, changes.size());
}

INSTANTIATE_TEST_SUITE_P(Shards, LockedSavedPageSweep, ::testing::Range(0u, kShards));

} // namespace

namespace {

// A flash update between the fresh boot and the next: for each FV of the
// sample, every byte of each file header, then one byte in each file body
// (a file with FFS_ATTRIB_CHECKSUM gets its file checksum mended, as an
// updater writing a valid file would), before a normal boot and an S3 resume.
// Every header change must keep both off the copies; a body change is either
// caught or not seen, and a change not seen in a byte the copy holds leaves
// the boot running a copy that differs from flash. No boot crashes or writes
// outside its memory either way.
TEST(UpdateSweep, EveryHeaderChangeIsCaughtBodyChangesAreCounted) {
  Swept s(true);
  const uint32_t base = s.platform.base;
  const std::vector<fvimage::VolumeInfo> asBuilt = s.volumes;
  // Changes flash bytes and boots; restore() puts them back. Returns what is
  // wrong with the boot.
  auto update = [&](const std::vector<std::pair<uint32_t, uint8_t>> &bytes, EFI_BOOT_MODE mode,
                    bool *used) {
    for (const auto &[at, value] : bytes) {
      s.machine->memory().patchFlash(base + at, std::vector<uint8_t>{value});
      s.platform.bytes[at] = value;
    }
    s.volumes = fvimage::scan(s.platform.bytes);
    return s.Boot({0, s.Page()[0]}, mode, used);
  };
  const std::vector<uint8_t> original = s.platform.bytes;
  auto restore = [&](const std::vector<std::pair<uint32_t, uint8_t>> &bytes) {
    for (const auto &[at, value] : bytes) {
      (void)value;
      s.platform.bytes[at] = original[at];
      s.machine->memory().patchFlash(base + at, std::vector<uint8_t>{original[at]});
    }
    s.volumes = asBuilt;
  };
  unsigned headers = 0, bodies = 0, bodyCaught = 0, bodyUnseenInCopy = 0, bodyUnseenOutside = 0;
  for (const fvimage::VolumeInfo &v : asBuilt) {
    for (const fvimage::FileInfo &f : v.files) {
      for (uint32_t k = 0; k < sizeof(EFI_FFS_FILE_HEADER); k++) {
        const std::vector<std::pair<uint32_t, uint8_t>> change = {
            {f.offset + k, static_cast<uint8_t>(original[f.offset + k] ^ (1u << (k % 8)))}};
        for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
          bool used = false;
          std::string wrong = update(change, mode, &used);
          restore(change);
          const std::string where = "header byte " + std::to_string(k) + " of the file at " +
                                    fvimage::hex(base + f.offset) +
                                    (mode == BOOT_ON_S3_RESUME ? ", S3" : ", normal boot");
          EXPECT_EQ(wrong, "") << where;
          EXPECT_FALSE(used) << where << ": not caught";
        }
        headers++;
      }
      if (f.size <= sizeof(EFI_FFS_FILE_HEADER)) {
        continue;
      }
      const uint32_t at = f.offset + 24 + (f.size - 24) / 2;
      std::vector<std::pair<uint32_t, uint8_t>> change = {
          {at, static_cast<uint8_t>(original[at] ^ 0x01)}};
      if ((f.attributes & FFS_ATTRIB_CHECKSUM) != 0) {
        const int delta = change[0].second - original[at];
        change.push_back({f.offset + 17, static_cast<uint8_t>(original[f.offset + 17] - delta)});
      }
      unsigned seen = 0;
      for (EFI_BOOT_MODE mode : {BOOT_WITH_FULL_CONFIGURATION, BOOT_ON_S3_RESUME}) {
        bool used = false;
        std::string wrong = update(change, mode, &used);
        restore(change);
        const std::string where = "body of the file at " + fvimage::hex(base + f.offset) +
                                  (mode == BOOT_ON_S3_RESUME ? ", S3" : ", normal boot");
        if (!used) {
          seen++;
          EXPECT_EQ(wrong, "") << where;
        } else {
          EXPECT_TRUE(wrong.empty() || wrong.find("runs from a broken copy") != std::string::npos)
              << where << ": " << wrong;
          (wrong.empty() ? bodyUnseenOutside : bodyUnseenInCopy) += mode == BOOT_ON_S3_RESUME;
        }
      }
      EXPECT_NE(seen, 1u) << "a normal boot and an S3 resume see the same";
      bodyCaught += seen == 2;
      bodies++;
    }
  }
  std::printf("update sweep: %u header changes, every one caught on a normal boot and an S3 "
              "resume; %u body changes: %u caught (files with a file checksum), %u not seen in "
              "a byte the copy holds, %u not seen outside the copy (files left as a header)\n",
              headers, bodies, bodyCaught, bodyUnseenInCopy, bodyUnseenOutside);
}

} // namespace
