// The one machine that fuzz targets, sweeps and the soak boot the module on.
//
// The rig builds its platform once per process and puts it back in
// place between inputs: flash, permanent memory, CMOS and variables return to
// a checkpoint by rewriting only what differs. After every boot it judges the
// boot by the invariants of a sound boot (see check(); the judge, judge/,
// shared with fvshadow-sim), from the simulator's memory and the image tools'
// own parser, never from the module's claims.
#pragma once

#include "Platform.h"

#include "fvimage/FvImage.h"
#include "judge/Judge.h"
#include "module/discovery/RomLayout.h"
#include "module/record/RomImageRecord.h"
#include "sim/Sim.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rig {

enum class Kind { Fresh, Reuse, S3 };
[[nodiscard]] const char *kindName(Kind kind);

// What the reuse-policy hooks read. The default allows reuse: CMOS 0x84 bit 0
// set, Setup byte 246 = 0 and 247 = 1, and CMOS 0xF0 bits 0-2 equal to Setup
// byte 258.
struct Policy {
  uint8_t cmos84 = 0x01;
  uint8_t cmosF0 = 0x01;
  bool setupPresent = true;
  uint8_t setup246 = 0;
  uint8_t setup247 = 1;
  uint8_t setup258 = 1;
  // PCD token 5: address of a platform option-hook list (0: none).
  uint32_t optionHookList = 0;
};

// What a boot did, as seen from outside the module, and what it broke.
struct Verdict {
  // The judge's word for the course (judge::courseName): "nothing", "s3",
  // "s3-no-record" (an S3 resume that stayed on flash), "fresh", "reuse" or
  // "failed" (module code faulted, or the module gave up and the boot runs
  // from flash).
  std::string course;
  std::vector<std::string> failures; // invariant failures; empty for a sound boot
  EFI_STATUS memoryDiscovered = EFI_SUCCESS;
  bool memoryDiscoveredRan = false;
  [[nodiscard]] bool sound() const { return failures.empty(); }
  [[nodiscard]] std::string describe() const;
};

enum class CpuKind {
  Native,   // module code linked into the process
  Emulated, // the shipped firmware image run under CPU emulation
};

class Rig {
public:
  // The process's rig, built on first use.
  static Rig &get();
  // The CPU the rig runs module code on; to be chosen before the first get()
  // (a fuzz target's LLVMFuzzerInitialize). Native by default.
  static void useCpu(CpuKind kind);

  [[nodiscard]] sim::Machine &machine() { return *machine_; }
  // The rig's flash image (fuzz/platform.json): the sample platform's
  // volumes, files and ROM layout with small bodies, so that a boot copies
  // and digests little.
  [[nodiscard]] const fvimage::Image &image() const { return image_; }
  [[nodiscard]] uint32_t flashBase() const { return platform_.base; }
  [[nodiscard]] uint32_t memoryBase() const;
  [[nodiscard]] uint32_t memorySize() const;

  // ---- flash ----
  // Writes bytes into flash at an image offset (clipped to the image).
  void patchFlash(uint32_t offset, std::span<const uint8_t> bytes);
  // Puts the image's bytes back where patches changed them.
  void restoreFlash();
  [[nodiscard]] const std::vector<uint8_t> &flash() const { return platform_.bytes; }
  // Under emulation the module runs in place from its file in flash: the
  // image offset and length of that file's sections (its code), which inputs
  // leave as built. Empty on the native CPU.
  [[nodiscard]] std::optional<std::pair<uint32_t, uint32_t>> moduleCode() const {
    return moduleCode_;
  }
  // Re-reads the volumes of the current flash for the validity checks; needed
  // after patches that change FV or file headers.
  void rescan();
  // The same for the volumes that start in [offset, offset + length) alone.
  void rescan(uint32_t offset, uint32_t length);

  // ---- platform state ----
  // Permanent memory zero, no variables but Setup, CMOS as the policy says.
  void clear(const Policy &policy = {});
  void applyPolicy(const Policy &policy);
  // The checkpoint that rollback() returns to: memory, CMOS, variables.
  void checkpoint();
  void rollback();
  // Where "HobRomImage" points, if it exists.
  [[nodiscard]] std::optional<uint64_t> savedAddress() const;
  // Writes memory between boots (tampers, test set-up); the audit follows.
  void writeMemory(uint32_t address, std::span<const uint8_t> bytes);

  // ---- inputs the platform cannot model ----
  // A ROM layout may name any address as an FV's area, and the module reads
  // inside the areas it names: a real platform decodes every address, the
  // simulator maps only its regions and faults elsewhere. Inputs that name
  // such an area are counted and left out.
  // A qualifying area that the simulated platform does not wholly hold.
  [[nodiscard]] bool readsAbsentMemory(const ROM_LAYOUT_AREA &area) const;
  // The same for any area a "ROML" block (as it lies in flash, from its
  // signature on) or a layout HOB body (as another component built it) lists.
  [[nodiscard]] bool blockReadsAbsentMemory(std::span<const uint8_t> block) const;
  [[nodiscard]] bool layoutHobReadsAbsentMemory(std::span<const uint8_t> body) const;
  // The same for every "ROML" block anywhere in the current flash: a patched
  // image may move or add the block the module reads.
  [[nodiscard]] bool flashLayoutReadsAbsentMemory() const;
  // Whether to leave out an input for that reason: counted and printed at
  // exit. FVSHADOW_RUN_LEFT_OUT=1 runs such inputs all the same.
  bool leaveOut(bool reaches, const char *why);

  // ---- boots ----
  // Default options of a boot of this kind on the rig's platform.
  [[nodiscard]] sim::BootOptions options(Kind kind) const;
  // Runs one boot and judges it.
  Verdict boot(const sim::BootOptions &options);
  Verdict boot(Kind kind) { return boot(options(kind)); }
  // Between boots: the platform stores the saved page's address, the OS runs.
  void between(bool scribble = true);

private:
  explicit Rig(CpuKind cpu);
  [[nodiscard]] judge::FlashImage flashImage() const;
  void checkModuleCode(const sim::BootReport &report, std::vector<std::string> &fail) const;
  void checkMemory(sim::Boot &boot, std::vector<std::string> &fail) const;
  void check(sim::Boot &boot, const sim::BootReport &report, const sim::BootOptions &options,
             const std::optional<uint64_t> &variableBefore, Verdict &verdict);

  CpuKind cpu_;
  std::optional<std::pair<uint32_t, uint32_t>> moduleCode_;
  // The module's notify descriptors where the CPU runs them.
  uint32_t memoryDiscoveredList_ = 0, endOfPeiCopyList_ = 0, endOfPeiFv2List_ = 0;
  fvimage::Image image_;
  fvsim::LoadedPlatform platform_;
  std::vector<fvimage::VolumeInfo> volumes_, imageVolumes_;
  std::vector<EFI_GUID> dispatched_;
  std::unique_ptr<sim::Machine> machine_;
  std::vector<std::pair<uint32_t, uint32_t>> flashPatches_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
  std::map<std::string, uint64_t> skipped_;
};

// Reports a finding and aborts, so that the fuzzer keeps the input.
[[noreturn]] void finding(const Verdict &verdict, const char *where);

// Makes FV header checksums and FFS header checksums (and file checksums
// where the attribute asks for one) right again in an FV image, so that
// mutated input reaches past the first checks. Files are walked as far as
// their sizes allow; nothing outside `fv` is touched.
void repairChecksums(std::span<uint8_t> fv);

} // namespace rig
