// The judge's course of a boot: one word per course, from what the simulator
// observed.
#include "judge/Judge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

HOB_ROM_IMAGE Record(uint64_t saveAddress, uint8_t reuse) {
  HOB_ROM_IMAGE r{};
  r.SaveAddress = saveAddress;
  r.Reuse = reuse;
  return r;
}

// A boot whose memory-discovered callback ran in `mode` and returned `status`.
judge::CourseFacts Ran(EFI_BOOT_MODE mode, std::optional<HOB_ROM_IMAGE> record = std::nullopt,
                       EFI_STATUS status = EFI_SUCCESS) {
  judge::CourseFacts f;
  f.memoryDiscoveredRan = true;
  f.memoryDiscovered = status;
  f.modeAtMemoryDiscovered = mode;
  f.record = record;
  return f;
}

judge::CourseFacts Faulted(judge::CourseFacts f) {
  f.faulted = true;
  return f;
}

judge::CourseFacts Moved(judge::CourseFacts f) {
  f.movedOntoSavedCopies = true;
  return f;
}

TEST(Course, OneWordFromWhatTheBootLeft) {
  constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION, kS3 = BOOT_ON_S3_RESUME;
  const HOB_ROM_IMAGE fresh = Record(0x83FFF000u, 0), reuse = Record(0x83FFF000u, 1);
  struct Case {
    const char *what;
    judge::CourseFacts facts;
    const char *course;
  };
  const Case cases[] = {
      {"no memory-discovered callback", judge::CourseFacts{}, "nothing"},
      {"recovery mode", Ran(BOOT_IN_RECOVERY_MODE), "nothing"},
      {"flash-update mode, an empty record saved", Ran(BOOT_ON_FLASH_UPDATE, fresh), "nothing"},
      {"a fresh build", Ran(kFull, fresh), "fresh"},
      {"reuse", Ran(kFull, reuse), "reuse"},
      {"the callback failed", Ran(kFull, fresh, EFI_OUT_OF_RESOURCES), "failed"},
      {"no record HOB", Ran(kFull), "failed"},
      {"a record given up (SaveAddress 0)", Ran(kFull, Record(0, 0)), "failed"},
      {"module code faulted, even in recovery mode", Faulted(Ran(BOOT_IN_RECOVERY_MODE)), "failed"},
      {"an S3 resume moved onto the saved copies", Moved(Ran(kS3)), "s3"},
      {"an S3 resume left on flash, whatever its record says", Ran(kS3, reuse), "s3-no-record"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(std::string(judge::courseName(judge::courseOf(c.facts))), c.course) << c.what;
  }
}

} // namespace
