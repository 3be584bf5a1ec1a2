/*
 * Runs UEFIExtract on an image in a scratch directory and turns its text output into values a test
 * can compare. RunUefiExtract writes the image, runs the tool through RunShell and collects the
 * messages, the report and the dump path. Complaints and ReportRows then work on that text alone.
 * The dump is only a path into the TempDir, so the TempDir must outlive its use.
 */
#include "support/UefiExtract.h"

#include "fvimage/FvImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace testsupport {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("fvshadow-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code is used so that a failed removal does not throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, so a missing report looks the same as an
// empty one.
std::string ReadText(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int RunShell(const std::string &command, const std::filesystem::path &out) {
  // In a chain such as "cd X && tool" the redirection applies to the last command only.
  const std::string full = command + " >'" + out.string() + "' 2>&1";
  const int status = std::system(full.c_str());
  // A command ended by a signal, or a shell that could not be started, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Extracted RunUefiExtract(const TempDir &dir, const std::vector<uint8_t> &image,
                         const std::string &mode) {
  fvimage::writeBinary(dir / "image.fd", image);
  RunShell("cd '" + dir.path().string() + "' && " + kUefiExtract + " image.fd " + mode,
           dir / "uefiextract.out");
  return {ReadText(dir / "uefiextract.out"), ReadText(dir / "image.fd.report.txt"),
          dir / "image.fd.dump"};
}

std::vector<std::string> Complaints(const std::string &text) {
  static const std::array<const char *, 12> kWords = {
      "invalid",   "error",    "checksum",  "unknown",  "corrupt",   "overlap",
      "unaligned", "non-uefi", "non-empty", "mismatch", "should be", "not a single"};
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::string lower = line;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char *w : kWords) {
      if (lower.find(w) != std::string::npos) {
        out.push_back(line);
        // A line is listed once, even if it holds several of the words, as "invalid checksum"
        // does.
        break;
      }
    }
  }
  return out;
}

std::vector<ReportRow> ReportRows(const std::string &report, const std::string &type) {
  std::vector<ReportRow> rows;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, '|');) {
      // Leading blanks and dashes are stripped together, so an indented cell like " -- PEI module"
      // compares equal to "PEI module".
      const auto b = c.find_first_not_of(" -");
      const auto e = c.find_last_not_of(' ');
      cols.push_back(b == std::string::npos ? "" : c.substr(b, e - b + 1));
    }
    if (cols.size() < 6 || cols[0] != type) {
      continue;
    }
    try {
      // stoul throws when a cell does not start with a hex number, and such a line is dropped.
      rows.push_back({cols[0], static_cast<uint32_t>(std::stoul(cols[2], nullptr, 16)),
                      static_cast<uint32_t>(std::stoul(cols[3], nullptr, 16)), cols[5]});
    } catch (const std::exception &) {
      // not a row of the table
    }
  }
  return rows;
}

} // namespace testsupport
