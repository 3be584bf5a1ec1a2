// Benchmarks of the simulator and of what the module reads from flash.
//
// Every time is set beside a memcpy of the same flash bytes measured in the
// same run (counter xMemcpy), so that a slow or busy machine still shows a
// stable ratio. After the benchmarks the program prints the figures: the
// fresh boot of a 16 MiB image against memcpy with its phases, the growth
// with files per FV and its fitted exponent, and the flash bytes read
// against the lower bound and against whole-volume copies, and the guest
// instructions of the emulated CPU (SHA-256 per MiB, each demo boot).
#include "Images.h"
#include "Platform.h"
#include "Scenario.h"
#include "judge/Judge.h"

#include "emu/EmulatedCpu.h"
#include "fvimage/FvImage.h"
#include "module/Guids.h"
#include "module/entry/Entry.h"
#include "sim/Sim.h"
#include "te/TeImage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLargeMemory = 0x10000000u; // 256 MiB
const unsigned kGrowthFiles[] = {100, 400, 1600, 3200};

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Images and scenarios, made when a benchmark first needs them, in a
// directory of this run.
class Work {
public:
  // FVSHADOW_BENCH_DIR keeps the images and scenarios there, e.g. to time
  // another build's fvshadow-sim on them.
  Work() {
    const char *keep = std::getenv("FVSHADOW_BENCH_DIR");
    keep_ = keep != nullptr && *keep != 0;
    dir_ = keep_ ? std::filesystem::path(keep)
                 : std::filesystem::temp_directory_path() /
                       ("fvshadow-bench-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(dir_);
  }
  ~Work() {
    std::error_code ignored;
    if (!keep_) {
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // The 16 MiB image and its one-boot scenario (a file, for the process run).
  const std::filesystem::path &large() {
    if (large_.empty()) {
      large_ = bench::writeImage(bench::largeImage(), dir_, "large");
      largeBytes_ = fvimage::readBinary(large_);
      std::ofstream(dir_ / "large.json") << freshLarge().dump();
    }
    return large_;
  }
  const std::vector<uint8_t> &largeBytes() {
    (void)large();
    return largeBytes_;
  }
  json freshLarge() { return bench::freshBoot(large().string(), kLargeMemory); }
  std::filesystem::path largeScenario() {
    (void)large();
    return dir_ / "large.json";
  }

  const std::filesystem::path &growth(unsigned files) {
    std::filesystem::path &path = growth_[files];
    if (path.empty()) {
      const std::string name = "boot" + std::to_string(files);
      path = bench::writeImage(bench::bootFvImage(files), dir_, name);
      std::ofstream(dir_ / (name + ".json"))
          << bench::freshBoot(path.string(), kLargeMemory).dump();
    }
    return path;
  }

private:
  bool keep_ = false;
  std::filesystem::path dir_, large_;
  std::vector<uint8_t> largeBytes_;
  std::map<unsigned, std::filesystem::path> growth_;
};

Work &work() {
  static Work w;
  return w;
}

double Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

// The baseline: the median of a few memcpys of these bytes into a buffer
// that is already mapped.
double MemcpySeconds(const std::vector<uint8_t> &bytes) {
  static std::vector<uint8_t> target;
  target.resize(bytes.size());
  std::memcpy(target.data(), bytes.data(), bytes.size());
  std::vector<double> times;
  for (int i = 0; i < 9; i++) {
    Clock::time_point start = Clock::now();
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
    times.push_back(Seconds(start));
  }
  return Median(times);
}

// Per-iteration medians of the last run of each benchmark, for the summary.
struct Figure {
  double seconds = 0;
  double memcpy = 0;
};
std::vector<std::pair<std::string, Figure>> gFigures; // in the order they ran
std::map<unsigned, double> gGrowth;
std::map<std::string, json> gReads;
double gResetAndBoot = 0;
// Guest instructions of the firmware-built SHA-256 over one million 'a'
// (0 until measured), and whether its digest is the published one.
uint64_t gSha256Instructions = 0;
bool gSha256Published = false;
// Per boot of the demo under the emulated CPU: "boot mode course" and its
// guest instructions.
std::vector<std::pair<std::string, uint64_t>> gDemoInstructions;

// Runs `body` as the timed part of each iteration (manual time) and records
// the median against the memcpy baseline of the 16 MiB image.
template <class Setup, class Body>
void Timed(benchmark::State &state, const char *name, Setup setup, Body body) {
  const std::vector<uint8_t> &flash = work().largeBytes();
  const double baseline = MemcpySeconds(flash);
  std::vector<double> times;
  for ([[maybe_unused]] auto _ : state) {
    setup();
    Clock::time_point start = Clock::now();
    body();
    double t = Seconds(start);
    state.SetIterationTime(t);
    times.push_back(t);
  }
  const double median = Median(times);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flash.size()));
  state.counters["xMemcpy"] = median / baseline;
  std::erase_if(gFigures, [&](const auto &f) { return f.first == name; });
  gFigures.emplace_back(name, Figure{median, baseline});
}

void Memcpy16MiB(benchmark::State &state) {
  const std::vector<uint8_t> &flash = work().largeBytes();
  std::vector<uint8_t> target(flash.size());
  std::memcpy(target.data(), flash.data(), flash.size());
  for ([[maybe_unused]] auto _ : state) {
    std::memcpy(target.data(), flash.data(), flash.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flash.size()));
}

// The same copy into memory mapped for it (huge pages advised) and unmapped
// after: the least that any step writing the image into fresh memory costs.
void Memcpy16MiBFreshPages(benchmark::State &state) {
  Timed(
      state, "memcpy into fresh pages (one copy's floor)", [] {},
      [&] {
        const std::vector<uint8_t> &flash = work().largeBytes();
        constexpr size_t kHuge = 0x200000;
        size_t length = flash.size() + kHuge;
        void *map =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto *target = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(map) + kHuge - 1) &
                                                   ~(kHuge - 1));
        madvise(target, flash.size(), MADV_HUGEPAGE);
        std::memcpy(target, flash.data(), flash.size());
        benchmark::ClobberMemory();
        munmap(map, length);
      });
}

// `fvshadow-sim run` as a user runs it: a process that loads the image
// file, boots once and prints the text report (to /dev/null here).
void FreshBootProcess(benchmark::State &state) {
  const std::string scenario = work().largeScenario().string();
  // FVSHADOW_SIM_TOOL times another build of the tool on the same run.
  const char *other = std::getenv("FVSHADOW_SIM_TOOL");
  const std::string tool = other != nullptr && *other != 0 ? other : FVSHADOW_SIM_TOOL;
  bool failed = false;
  Timed(
      state, "process", [] {},
      [&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char *> argv = {const_cast<char *>(tool.c_str()), const_cast<char *>("run"),
                                    const_cast<char *>(scenario.c_str()), nullptr};
        pid_t pid = 0;
        int status = 1;
        if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          failed = true;
        }
        posix_spawn_file_actions_destroy(&actions);
      });
  if (failed) {
    state.SkipWithError("fvshadow-sim run failed");
  }
}

// The same run inside this process: the image file loaded, one boot, the report.
void FreshBootInProcess(benchmark::State &state) {
  const json scenario = work().freshLarge();
  Timed(
      state, "in-process", [] {},
      [&] { benchmark::DoNotOptimize(fvsim::runScenario(scenario, {})); });
}

// ---- the phases of that run ----

fvsim::PlatformChoice LargeChoice() {
  fvsim::PlatformChoice choice;
  choice.image = work().large().string();
  choice.memorySize = kLargeMemory;
  return choice;
}

void PhaseLoad(benchmark::State &state) {
  const fvsim::PlatformChoice choice = LargeChoice();
  Timed(
      state, "load: read and scan the image", [] {},
      [&] {
        fvsim::LoadedPlatform platform = fvsim::loadPlatform(choice);
        benchmark::DoNotOptimize(fvimage::scan(platform.bytes));
      });
}

void PhaseMachine(benchmark::State &state) {
  const fvsim::LoadedPlatform platform = fvsim::loadPlatform(LargeChoice());
  Timed(
      state, "machine: map memory, copy flash, unmap", [] {},
      [&] { sim::Machine machine(platform.config); });
}

void PhaseBoot(benchmark::State &state) {
  const fvsim::LoadedPlatform platform = fvsim::loadPlatform(LargeChoice());
  std::optional<sim::Machine> machine;
  sim::BootOptions options;
  fvsim::applyLayout(platform, options);
  // A new machine for each boot: its memory is as fresh as a run's.
  Timed(
      state, "boot: the module's three phases",
      [&] {
        machine.reset();
        machine.emplace(platform.config);
      },
      [&] { benchmark::DoNotOptimize(machine->runBoot(options, _ModuleEntryPoint)); });
}

void PhaseJudge(benchmark::State &state) {
  const fvsim::LoadedPlatform platform = fvsim::loadPlatform(LargeChoice());
  const std::vector<fvimage::VolumeInfo> volumes = fvimage::scan(platform.bytes);
  sim::Machine machine(platform.config);
  sim::BootOptions options;
  fvsim::applyLayout(platform, options);
  (void)machine.runBoot(options, _ModuleEntryPoint);
  sim::Boot &boot = *machine.currentBoot();
  HOB_ROM_IMAGE record{};
  if (std::optional<uint32_t> hob = boot.findGuidHob(gHobRomImageGuid)) {
    std::memcpy(&record, boot.memory().bytes(*hob, sizeof record), sizeof record);
  }
  const judge::FlashImage image{platform.base, platform.bytes, volumes};
  Timed(
      state, "judge: lower bound, copies, write audit", [] {},
      [&] {
        benchmark::DoNotOptimize(
            judge::flashLowerBound(judge::Course::Fresh, record, image, true, {}));
        for (unsigned i = 0; i < std::min<unsigned>(record.FvCount, ROM_IMAGE_MAX_FVS); i++) {
          benchmark::DoNotOptimize(judge::ramCopy(boot, record.Fv[i], image, {}));
        }
        benchmark::DoNotOptimize(judge::unownedWrites(boot));
      });
}

// ---- a cheap new boot, as fuzz targets use it ----

// Machine::reset with a new flash image, then one boot of the module: what
// one fuzz input costs on the sample platform (64 MiB of memory).
void ResetAndBoot(benchmark::State &state) {
  fvsim::PlatformChoice choice;
  const fvsim::LoadedPlatform platform = fvsim::loadPlatform(choice);
  sim::Machine machine(platform.config);
  sim::BootOptions options;
  fvsim::applyLayout(platform, options);
  Clock::time_point start = Clock::now();
  for ([[maybe_unused]] auto _ : state) {
    machine.reset(platform.bytes);
    benchmark::DoNotOptimize(machine.runBoot(options, _ModuleEntryPoint));
  }
  gResetAndBoot = Seconds(start) / static_cast<double>(state.iterations());
  state.counters["boots/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- guest instructions under the emulated CPU ----

constexpr uint32_t kSha256Length = 1000000;

// The module's Sha256.cpp as the firmware build makes it (the emu tests'
// digest guest), run once over one million 'a' in simulated permanent
// memory. Instructions are counted by the emulator, so the figure is the
// same on every machine.
void EmulatedSha256(benchmark::State &state) {
  const std::filesystem::path guest = FVSHADOW_DIGEST_GUEST;
  std::vector<uint8_t> pe = te::readFile(guest / "DigestGuest.efi");
  te::padRelocSection(pe);
  emu::ModuleImage image;
  image.te = te::convertPeToTe(pe);
  image.symbols = emu::readMapFile(guest / "DigestGuest.map");
  // The guest's function is called directly, which only the emulated CPU offers.
  auto emulated = std::make_unique<emu::EmulatedCpu>(std::move(image), emu::Limits{4'000'000'000});
  emu::EmulatedCpu &cpu = *emulated;
  sim::Machine machine(sim::MachineConfig{.flash = std::vector<uint8_t>(0x10000, 0xFF)},
                       std::move(emulated));
  (void)machine.startBoot({});
  const uint32_t digest = 0x80000000u, message = 0x80001000u;
  machine.memory().fill(message, kSha256Length, 'a');
  for ([[maybe_unused]] auto _ : state) {
    const uint64_t before = cpu.figures().value_or(sim::CpuFigures{}).instructions;
    (void)cpu.call(cpu.symbol("Sha256Of").value_or(0), {message, kSha256Length, digest});
    gSha256Instructions = cpu.figures().value_or(sim::CpuFigures{}).instructions - before;
  }
  // FIPS 180's digest of one million 'a'.
  const uint8_t published[32] = {0xcd, 0xc7, 0x6e, 0x5c, 0x99, 0x14, 0xfb, 0x92, 0x81, 0xa1, 0xc7,
                                 0xe2, 0x84, 0xd7, 0x3e, 0x67, 0xf1, 0x80, 0x9a, 0x48, 0xa4, 0x97,
                                 0x20, 0x0e, 0x04, 0x6d, 0x39, 0xcc, 0xc7, 0x11, 0x2c, 0xd0};
  gSha256Published =
      machine.memory().readBytes(digest, 32) == std::vector<uint8_t>(published, published + 32);
  state.counters["instructions/MiB"] =
      static_cast<double>(gSha256Instructions) * 1048576.0 / kSha256Length;
}

// The demo under the emulated CPU: each boot's guest instructions.
void EmulatedDemo(benchmark::State &state) {
  fvsim::ScenarioOptions options;
  options.cpu = fvsim::CpuMode::Emulated;
  json report;
  for ([[maybe_unused]] auto _ : state) {
    report = fvsim::runScenario(fvsim::demoScenario(), options);
  }
  gDemoInstructions.clear();
  for (const json &boot : report.at("boots")) {
    gDemoInstructions.emplace_back(std::to_string(boot.at("boot").get<unsigned>()) + " " +
                                       boot.at("mode").get<std::string>() + " " +
                                       boot.at("course").get<std::string>(),
                                   boot.at("cpu").value("instructions", uint64_t{0}));
  }
}

// ---- growth with files per FV ----

void Growth(benchmark::State &state) {
  const unsigned files = static_cast<unsigned>(state.range(0));
  const json scenario = bench::freshBoot(work().growth(files).string(), kLargeMemory);
  std::vector<double> times;
  for ([[maybe_unused]] auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(fvsim::runScenario(scenario, {}));
    double t = Seconds(start);
    state.SetIterationTime(t);
    times.push_back(t);
  }
  state.counters["files"] = files;
  gGrowth[files] = Median(times);
}

// ---- flash bytes read ----

// One fresh boot with the default dispatched list: bytes read, the lower
// bound, and the FvLength of every FV the record lists (what copying each
// volume whole reads); then an S3 resume, whose checks of the saved page read flash
// in place (the ROM layout, each FV's header, the fingerprints' headers): what
// every reuse and S3 boot reads.
void FlashReads(benchmark::State &state, const std::string &name, json scenario) {
  scenario["boots"].push_back({{"mode", "S3"}});
  json boot, resume;
  for ([[maybe_unused]] auto _ : state) {
    json boots = fvsim::runScenario(scenario, {})["boots"];
    boot = boots[0];
    resume = boots[1];
  }
  const uint64_t checks = resume["savedPageCheck"].is_object()
                              ? resume["savedPageCheck"]["flashBytesReadInPlace"].get<uint64_t>()
                              : 0;
  const uint64_t read = boot["flashBytesCopied"], bound = boot["flashBytesLowerBound"];
  uint64_t whole = 0;
  if (boot["record"].is_object()) {
    for (const json &fv : boot["record"]["Fv"]) {
      whole += fv["FvSize"].get<uint64_t>();
    }
  }
  state.counters["read"] = static_cast<double>(read);
  state.counters["bound"] = static_cast<double>(bound);
  state.counters["read/bound"] =
      bound == 0 ? 0 : static_cast<double>(read) / static_cast<double>(bound);
  state.counters["read/wholeFvs"] =
      whole == 0 ? 0 : static_cast<double>(read) / static_cast<double>(whole);
  state.counters["checks"] = static_cast<double>(checks);
  gReads[name] = {{"read", read},     {"bound", bound},           {"whole", whole},
                  {"checks", checks}, {"course", boot["course"]}, {"resume", resume["course"]}};
}

void RegisterAll() {
  benchmark::RegisterBenchmark("Memcpy16MiB", Memcpy16MiB)->Unit(benchmark::kMillisecond);
  const std::pair<const char *, void (*)(benchmark::State &)> timed[] = {
      {"Memcpy16MiB/freshPages", Memcpy16MiBFreshPages},
      {"FreshBoot16MiB/process", FreshBootProcess},
      {"FreshBoot16MiB/inProcess", FreshBootInProcess},
      {"FreshBoot16MiB/phase/load", PhaseLoad},
      {"FreshBoot16MiB/phase/machine", PhaseMachine},
      {"FreshBoot16MiB/phase/boot", PhaseBoot},
      {"FreshBoot16MiB/phase/judge", PhaseJudge}};
  for (const auto &[name, function] : timed) {
    benchmark::RegisterBenchmark(name, function)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("ResetAndBoot/sample", ResetAndBoot)->Unit(benchmark::kMicrosecond);
  benchmark::internal::Benchmark *growth = benchmark::RegisterBenchmark("Growth/files", Growth);
  for (unsigned files : kGrowthFiles) {
    growth->Arg(files);
  }
  growth->UseManualTime()->Unit(benchmark::kMillisecond);

  benchmark::RegisterBenchmark("Emulated/sha256", EmulatedSha256)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Emulated/demo", EmulatedDemo)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);

  const json sample = bench::freshBoot("sample", 0x4000000u);
  benchmark::RegisterBenchmark("FlashReads/sample", [sample](benchmark::State &s) {
    FlashReads(s, "sample", sample);
  })->Iterations(1);
  if (std::filesystem::exists(FVSHADOW_OVMF_IMAGE)) {
    const json ovmf = bench::freshBoot(FVSHADOW_OVMF_IMAGE, 0x4000000u, "synthesize");
    benchmark::RegisterBenchmark("FlashReads/ovmfIa32", [ovmf](benchmark::State &s) {
      FlashReads(s, "OVMF IA32", ovmf);
    })->Iterations(1);
  }
  benchmark::RegisterBenchmark("FlashReads/large16MiB", [](benchmark::State &s) {
    FlashReads(s, "16 MiB image", work().freshLarge());
  })->Iterations(1);
  benchmark::RegisterBenchmark("FlashReads/bootFv3200", [](benchmark::State &s) {
    FlashReads(s, "boot FV of 3200 PEIMs",
               bench::freshBoot(work().growth(3200).string(), kLargeMemory));
  })->Iterations(1);
}

// Least-squares slope of log(time) over log(files).
double Exponent(const std::map<unsigned, double> &points) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto &[files, seconds] : points) {
    double x = std::log(static_cast<double>(files)), y = std::log(seconds);
    n++;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

void PrintFigures() {
  std::printf("\nFigures\n");
  if (!gFigures.empty()) {
    std::printf("  fresh boot of a 16 MiB image with 256 MiB of memory, against memcpy of its "
                "flash measured before each figure\n");
  }
  for (const auto &[name, f] : gFigures) {
    std::printf("    %-44s %9.3f ms  %6.2fx memcpy (%.3f ms just before)\n", name.c_str(),
                f.seconds * 1e3, f.seconds / f.memcpy, f.memcpy * 1e3);
  }
  if (gResetAndBoot != 0) {
    std::printf(
        "  reset and boot of the sample platform (one fuzz input): %.1f us, %.0f per second\n",
        gResetAndBoot * 1e6, 1 / gResetAndBoot);
  }
  if (gGrowth.size() >= 2) {
    std::printf("  growth with files per FV (one fresh boot, in process):");
    for (const auto &[files, seconds] : gGrowth) {
      std::printf(" %u: %.3f ms;", files, seconds * 1e3);
    }
    // The last two sizes alone: there the fixed costs weigh least.
    std::map<unsigned, double> tail(std::prev(gGrowth.end(), 2), gGrowth.end());
    std::printf(" fitted exponent %.3f (%.3f over the last two)\n", Exponent(gGrowth),
                Exponent(tail));
  }
  if (gSha256Instructions != 0) {
    std::printf("  firmware-built SHA-256 under the emulated CPU: %llu guest instructions over "
                "1,000,000 bytes, %.0f per MiB (digest %s)\n",
                static_cast<unsigned long long>(gSha256Instructions),
                static_cast<double>(gSha256Instructions) * 1048576.0 / kSha256Length,
                gSha256Published ? "the published one" : "NOT the published one");
  }
  if (!gDemoInstructions.empty()) {
    std::printf("  guest instructions per boot of the demo (--cpu emulated):\n");
    for (const auto &[boot, instructions] : gDemoInstructions) {
      std::printf("    boot %-24s %12llu\n", boot.c_str(),
                  static_cast<unsigned long long>(instructions));
    }
  }
  if (!gReads.empty()) {
    std::printf("  flash bytes read, fresh boot, dispatched \"default\":\n");
    for (const auto &[name, r] : gReads) {
      const uint64_t read = r["read"], bound = r["bound"], whole = r["whole"];
      std::printf("    %-22s read %9llu  bound %9llu  read/bound %.4f  whole FVs %9llu  "
                  "read/whole %.4f  (%s)\n",
                  name.c_str(), static_cast<unsigned long long>(read),
                  static_cast<unsigned long long>(bound),
                  bound == 0 ? 0.0 : static_cast<double>(read) / static_cast<double>(bound),
                  static_cast<unsigned long long>(whole),
                  whole == 0 ? 0.0 : static_cast<double>(read) / static_cast<double>(whole),
                  r["course"].get<std::string>().c_str());
    }
    std::printf("  flash bytes the saved-page checks read in place on a reuse or S3 boot (ROM "
                "layout, FV headers, the fingerprints' file headers):\n");
    for (const auto &[name, r] : gReads) {
      const uint64_t checks = r["checks"], read = r["read"];
      std::printf("    %-22s %7llu bytes, %.4f of the fresh build's reads  (%s)\n", name.c_str(),
                  static_cast<unsigned long long>(checks),
                  read == 0 ? 0.0 : static_cast<double>(checks) / static_cast<double>(read),
                  r["resume"].get<std::string>().c_str());
    }
  }
}

} // namespace

int main(int argc, char **argv) {
  try {
    RegisterAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintFigures();
    return 0;
  } catch (const std::exception &e) {
    (void)std::fprintf(stderr, "fvshadow-bench: %s\n", e.what());
    return 1;
  }
}
