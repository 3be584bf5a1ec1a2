// The judge's course of a boot: one word per course, from what the simulator
// observed.
#include "judge/Judge.h"

#include <gtest/gtest.h>

#include <string>

namespace {

HOB_ROM_IMAGE Record(uint64_t saveAddress, uint8_t reuse) {
  HOB_ROM_IMAGE r{};
  r.SaveAddress = saveAddress;
  r.Reuse = reuse;
  return r;
}

TEST(Course, OneWordFromWhatTheBootLeft) {
  struct Case {
    const char *what;
    judge::CourseFacts facts;
    const char *course;
  };
  const HOB_ROM_IMAGE fresh = Record(0x83FFF000u, 0), reuse = Record(0x83FFF000u, 1),
                      unsaved = Record(0, 0);
  const Case cases[] = {
      {"no memory-discovered callback", {.memoryDiscoveredRan = false}, "nothing"},
      {"recovery mode",
       {.memoryDiscoveredRan = true, .modeAtMemoryDiscovered = BOOT_IN_RECOVERY_MODE},
       "nothing"},
      {"flash-update mode with an empty record saved",
       {.memoryDiscoveredRan = true,
        .modeAtMemoryDiscovered = BOOT_ON_FLASH_UPDATE,
        .record = fresh},
       "nothing"},
      {"a fresh build", {.memoryDiscoveredRan = true, .record = fresh}, "fresh"},
      {"reuse", {.memoryDiscoveredRan = true, .record = reuse}, "reuse"},
      {"the callback failed",
       {.memoryDiscoveredRan = true, .memoryDiscovered = EFI_OUT_OF_RESOURCES, .record = fresh},
       "failed"},
      {"no record HOB", {.memoryDiscoveredRan = true}, "failed"},
      {"a record given up (SaveAddress 0)",
       {.memoryDiscoveredRan = true, .record = unsaved},
       "failed"},
      {"module code faulted, even in recovery mode",
       {.faulted = true,
        .memoryDiscoveredRan = true,
        .modeAtMemoryDiscovered = BOOT_IN_RECOVERY_MODE},
       "failed"},
      {"an S3 resume moved onto the saved copies",
       {.memoryDiscoveredRan = true,
        .modeAtMemoryDiscovered = BOOT_ON_S3_RESUME,
        .movedOntoSavedCopies = true},
       "s3"},
      {"an S3 resume left on flash, whatever its record says",
       {.memoryDiscoveredRan = true, .modeAtMemoryDiscovered = BOOT_ON_S3_RESUME, .record = reuse},
       "s3-no-record"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(std::string(judge::courseName(judge::courseOf(c.facts))), c.course) << c.what;
  }
}

} // namespace
