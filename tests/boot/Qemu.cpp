#include "Qemu.h"

#include "fvimage/FvImage.h"
#include "support/OvmfVolumes.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace boot {
namespace fs = std::filesystem;

namespace {

const char *const kQemu = "/usr/bin/qemu-system-i386";
const char *const kGdb = "/usr/bin/gdb";
const char *const kVars = "/usr/share/OVMF/OVMF32_VARS_4M.fd";

bool Exited(pid_t pid, int *status) { return waitpid(pid, status, WNOHANG) == pid; }

} // namespace

std::string unavailableReason() {
  for (const char *p : {kQemu, kGdb, kVars, ovmf::kImage}) {
    if (!fs::exists(p)) {
      return std::string(p) + " is absent (scripts/bootstrap installs qemu-system-x86, gdb and "
                              "ovmf-ia32)";
    }
  }
  return "";
}

std::string Tail(const std::string &text, size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

Machine::Machine(const testsupport::TempDir &dir, const MachineOptions &options)
    : dir_(dir.path()), start_(std::chrono::steady_clock::now()) {
  fs::copy_file(kVars, dir_ / "vars.fd", fs::copy_options::overwrite_existing);
  std::vector<std::string> args = {
      kQemu,
      "-machine",
      "q35,smm=on,accel=tcg",
      "-global",
      "driver=cfi.pflash01,property=secure,value=on",
      "-drive",
      "if=pflash,format=raw,unit=0,readonly=on,file=" + options.image.string(),
      "-drive",
      "if=pflash,format=raw,unit=1,file=" + (dir_ / "vars.fd").string(),
      "-m",
      std::to_string(options.memoryMiB),
      "-display",
      "none",
      "-nodefaults",
      "-serial",
      "file:" + (dir_ / "serial.log").string(),
      "-monitor",
      "stdio",
  };
  if (options.gdb) {
    args.insert(args.end(), {"-gdb", "unix:" + gdbSocket().string() + ",server=on,wait=off", "-S"});
  }
  args.insert(args.end(), options.extra.begin(), options.extra.end());

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string log = (dir_ / "qemu.log").string();
  pid_ = fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execv(kQemu, argv.data());
    _exit(127);
  }
  close(pipeFds[0]);
  monitorFd_ = pipeFds[1];
  // The gdb stub's socket exists once QEMU has set the machine up.
  for (int i = 0; options.gdb && i < 100 && !fs::exists(gdbSocket()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Machine::~Machine() {
  if (monitorFd_ >= 0) {
    close(monitorFd_);
  }
  int status = 0;
  if (pid_ > 0 && !Exited(pid_, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::string Machine::serial() const { return testsupport::ReadText(dir_ / "serial.log"); }

bool Machine::waitForSerial(const std::string &text, std::chrono::seconds timeout, size_t from) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string s = serial();
    if (s.size() > from && s.find(text, from) != std::string::npos) {
      return true;
    }
    if (Exited(pid_, &status)) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Machine::monitor(const std::string &command) {
  const std::string line = command + "\n";
  if (write(monitorFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot write to QEMU's monitor");
  }
}

void Machine::dumpRamAndQuit(const fs::path &file, uint32_t bytes) {
  monitor("stop");
  // Quoted: an unquoted path after a number reads as a division.
  monitor("pmemsave 0 " + fvimage::hex(bytes) + " \"" + file.string() + "\"");
  monitor("quit");
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ > 0 && !Exited(pid_, &status)) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("QEMU did not quit after pmemsave");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
}

double Machine::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string RunGdb(const testsupport::TempDir &dir, const std::string &script,
                   std::chrono::seconds timeout) {
  {
    std::ofstream out(dir / "script.gdb");
    out << script;
  }
  const std::string command = "timeout " + std::to_string(timeout.count()) + " " + kGdb +
                              " -q -nx -batch -x '" + (dir / "script.gdb").string() + "'";
  (void)testsupport::RunShell(command, dir / "gdb.out");
  return testsupport::ReadText(dir / "gdb.out");
}

std::multimap<std::string, std::vector<uint32_t>> Facts(const std::string &gdbOutput) {
  std::multimap<std::string, std::vector<uint32_t>> out;
  std::istringstream in(gdbOutput);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key.empty() || key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) {
      continue;
    }
    std::vector<uint32_t> values;
    for (std::string w; words >> w;) {
      try {
        values.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
      } catch (const std::exception &) {
        values.clear();
        break;
      }
    }
    if (!values.empty()) {
      out.emplace(key, values);
    }
  }
  return out;
}

std::vector<uint8_t> NewcArchive(const std::vector<CpioEntry> &entries) {
  std::vector<uint8_t> out;
  auto pad4 = [&out] {
    while (out.size() % 4 != 0) {
      out.push_back(0);
    }
  };
  auto add = [&](const CpioEntry &e, uint32_t ino) {
    const std::string header =
        fvimage::format("070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, e.mode,
                        0u, 0u, 1u, 0u, static_cast<uint32_t>(e.data.size()), 0u, 0u, e.major,
                        e.minor, static_cast<uint32_t>(e.name.size() + 1), 0u);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(0);
    pad4();
    out.insert(out.end(), e.data.begin(), e.data.end());
    pad4();
  };
  uint32_t ino = 1;
  for (const CpioEntry &e : entries) {
    add(e, ++ino);
  }
  add({"TRAILER!!!", 0, {}}, 0);
  return out;
}

std::vector<uint32_t> PagesNamed(const std::vector<uint8_t> &ram,
                                 const std::vector<uint8_t> &guid) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 0x1000 <= ram.size(); at += 0x1000) {
    if (std::memcmp(ram.data() + at + 8, guid.data(), 16) == 0) {
      out.push_back(static_cast<uint32_t>(at));
    }
  }
  return out;
}

std::vector<uint32_t> GuidHobs(const std::vector<uint8_t> &ram, const std::vector<uint8_t> &guid) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 24 <= ram.size(); at += 8) {
    if (ram[at] == 4 && ram[at + 1] == 0 &&
        std::memcmp(ram.data() + at + 8, guid.data(), 16) == 0) {
      out.push_back(static_cast<uint32_t>(at));
    }
  }
  return out;
}

} // namespace boot
