// Booting the OVMF IA32 image under qemu-system-i386 for the boot tests: the
// machine, its serial log and monitor, QEMU's gdb stub driven by gdb in batch
// mode, and what a RAM dump holds.
#pragma once

#include "support/UefiExtract.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace boot {

// Why the boot tests cannot run here (to skip with), or empty.
std::string unavailableReason();

// Text of the serial log's tail, for failure messages.
std::string Tail(const std::string &text, size_t bytes = 4000);

struct MachineOptions {
  std::filesystem::path image;    // the code flash (read-only)
  bool gdb = false;               // a gdb stub on dir/gdb.sock, the CPU stopped at reset
  std::vector<std::string> extra; // more QEMU arguments
  uint32_t memoryMiB = 128;
};

// One QEMU process: q35 with SMM, the secure flash, software emulation,
// headless, serial to dir/serial.log, the monitor on its standard input.
// The destructor ends the process if it still runs.
class Machine {
public:
  Machine(const testsupport::TempDir &dir, const MachineOptions &options);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Waits until the serial log holds `text` (at or after `from`); false on
  // the timeout or when QEMU has ended.
  bool waitForSerial(const std::string &text, std::chrono::seconds timeout, size_t from = 0);
  [[nodiscard]] std::string serial() const;
  // A monitor command (HMP), in order with the ones before it.
  void monitor(const std::string &command);
  // Saves the first `bytes` of guest RAM to `file` (the CPU stopped first),
  // then ends QEMU and waits for it, so that the file is complete.
  void dumpRamAndQuit(const std::filesystem::path &file, uint32_t bytes);
  [[nodiscard]] double seconds() const; // since the start
  [[nodiscard]] std::filesystem::path gdbSocket() const { return dir_ / "gdb.sock"; }

private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int monitorFd_ = -1;
  std::chrono::steady_clock::time_point start_;
};

// Runs `gdb -batch -x script` (bounded by `timeout`); returns what it printed.
std::string RunGdb(const testsupport::TempDir &dir, const std::string &script,
                   std::chrono::seconds timeout);

// Lines "KEY v1 v2 ..." of gdb's printf output, numbers in hex, by key.
std::multimap<std::string, std::vector<uint32_t>> Facts(const std::string &gdbOutput);

// One entry of a newc cpio archive (an initramfs): a directory, a character
// device or a regular file with its content.
struct CpioEntry {
  std::string name;
  uint32_t mode; // with the type bits: 040755, 020600, 0100755 ...
  std::vector<uint8_t> data;
  uint32_t major = 0, minor = 0;
};
std::vector<uint8_t> NewcArchive(const std::vector<CpioEntry> &entries);

// Page-aligned offsets of `ram` whose bytes 8..23 are `guid` (a GUID HOB at
// the start of a page, as the saved record is).
std::vector<uint32_t> PagesNamed(const std::vector<uint8_t> &ram, const std::vector<uint8_t> &guid);
// 8-aligned offsets of GUID extension HOBs (type 4) named `guid`.
std::vector<uint32_t> GuidHobs(const std::vector<uint8_t> &ram, const std::vector<uint8_t> &guid);

} // namespace boot
