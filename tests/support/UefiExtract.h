// Test support: UEFIExtract (Debian's uefitool-cli) as an independent FV
// parser, and scratch directories for its output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

inline const char *const kUefiExtract = "/usr/bin/UEFIExtract";

// A scratch directory removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

std::string ReadText(const std::filesystem::path &path);
// Runs a shell command with its output in `out`; returns its exit status.
int RunShell(const std::string &command, const std::filesystem::path &out);

struct Extracted {
  std::string messages; // what UEFIExtract printed
  std::string report;   // IMAGE.report.txt
  std::filesystem::path dump;
};

// Writes image to dir/image.fd and runs `UEFIExtract image.fd MODE` there
// ("report" or "all").
Extracted RunUefiExtract(const TempDir &dir, const std::vector<uint8_t> &image,
                         const std::string &mode);

// Lines in which the parser reports something wrong. It exits 0 whatever it
// finds, so its messages are the verdict.
std::vector<std::string> Complaints(const std::string &text);

struct ReportRow {
  std::string type;
  uint32_t base;
  uint32_t size;
  std::string name;
};
// Rows of the report table (Type | Subtype | Base | Size | CRC32 | Name) of one type.
std::vector<ReportRow> ReportRows(const std::string &report, const std::string &type);

} // namespace testsupport
