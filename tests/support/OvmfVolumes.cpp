/*
 * Supplies the PEI and SEC firmware volumes of the OVMF image to tests, from a cache or by running
 * UEFIExtract. On a cache miss, load finds the tool on the PATH, lets Extract unpack a copy of the
 * image in a directory of this process, and stores the two volumes it returns. Extract picks
 * volumes out of the dump by their place and content, using FvLength and HoldsFileOfType to
 * confirm each candidate. Failures surface as std::runtime_error or filesystem exceptions, so a
 * test should ask unavailableReason first and skip if it gives one.
 */
#include "support/OvmfVolumes.h"

// The PI headers define NULL for freestanding code.
#undef NULL
#include "pi/PiFirmwareVolume.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace ovmf {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> FindInPath(const std::string &Program) {
  const char *Path = std::getenv("PATH");
  std::stringstream Dirs(Path != nullptr ? Path : "/usr/bin:/bin");
  std::string Dir;
  while (std::getline(Dirs, Dir, ':')) {
    fs::path Candidate = fs::path(Dir) / Program;
    // An empty PATH entry is passed over, since joining it with the program name would give a path
    // relative to the current directory.
    if (!Dir.empty() && access(Candidate.c_str(), X_OK) == 0) {
      return Candidate;
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error("cannot read " + Path.string());
  }
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

std::string ReadText(const fs::path &Path) {
  std::vector<uint8_t> Bytes = ReadFile(Path);
  return {Bytes.begin(), Bytes.end()};
}

// Writes through a private name and renames, so that test processes running
// side by side never see half a cache file.
void WriteAtomically(const fs::path &Path, const std::vector<uint8_t> &Bytes) {
  // The temporary file lies beside its target, which keeps the rename within one file system,
  // where it replaces the target in a single step.
  fs::path Temp = Path;
  Temp += "." + std::to_string(getpid());
  {
    // This scope ends before the rename, so the stream is flushed and closed by the time the file
    // gets its final name.
    std::ofstream Out(Temp, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), (std::streamsize)Bytes.size());
    if (!Out) {
      throw std::runtime_error("cannot write " + Temp.string());
    }
  }
  fs::rename(Temp, Path);
}

// Returns 0 for bytes too short for a volume header or without its signature, which callers treat
// as not being a volume.
uint32_t FvLength(const std::vector<uint8_t> &Fv) {
  if (Fv.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return 0;
  }
  EFI_FIRMWARE_VOLUME_HEADER Header;
  std::memcpy(&Header, Fv.data(), sizeof Header);
  return Header.Signature == EFI_FVH_SIGNATURE ? (uint32_t)Header.FvLength : 0;
}

// TRUE when the FV holds a file of this type (walking by the file headers).
bool HoldsFileOfType(const std::vector<uint8_t> &Fv, uint8_t Type) {
  uint32_t Length = FvLength(Fv);
  if (Length == 0 || Length > Fv.size()) {
    return false;
  }
  EFI_FIRMWARE_VOLUME_HEADER Header;
  std::memcpy(&Header, Fv.data(), sizeof Header);
  // Files start on 8-byte boundaries counted from the start of the volume. A header of 0x48 bytes
  // is already aligned, so the first file is at 0x48.
  for (uint64_t Offset = (Header.HeaderLength + 7u) & ~7u;
       Offset + sizeof(EFI_FFS_FILE_HEADER) <= Length;) {
    EFI_FFS_FILE_HEADER File;
    std::memcpy(&File, Fv.data() + Offset, sizeof File);
    uint32_t Size = PiSize24(File.Size);
    // Erased space with all bits set reads as size 0xFFFFFF and marks the end of the files. A size
    // below that of the header is refused too, because a size of 0 would keep the walk at the same
    // offset for ever.
    if (Size < sizeof File || Size == 0xFFFFFF) {
      return false;
    }
    if (File.Type == Type) {
      return true;
    }
    // The next header follows at the rounded-up size: a file of 0x1D bytes moves the walk on by
    // 0x20.
    Offset += (Size + 7u) & ~7u;
  }
  return false;
}

Volumes Extract(const fs::path &Tool, const fs::path &WorkDir) {
  // Leftovers of an earlier process with the same id must go, because copy_file fails when its
  // target exists.
  fs::remove_all(WorkDir);
  fs::create_directories(WorkDir);
  fs::copy_file(kImage, WorkDir / "ovmf.fd");
  std::string Command =
      "cd '" + WorkDir.string() + "' && '" + Tool.string() + "' ovmf.fd all >extract.log 2>&1";
  // On failure the work directory stays in place, since load removes it only after a successful
  // return. The log named in the message can therefore still be read.
  if (std::system(Command.c_str()) != 0 || !fs::is_directory(WorkDir / "ovmf.fd.dump")) {
    throw std::runtime_error("UEFIExtract failed; see " + (WorkDir / "extract.log").string());
  }
  Volumes Found;
  for (const fs::directory_entry &Entry :
       fs::recursive_directory_iterator(WorkDir / "ovmf.fd.dump")) {
    if (!Entry.is_directory()) {
      continue;
    }
    const std::string Name = Entry.path().filename().string();
    const fs::path Info = Entry.path() / "info.txt";
    const fs::path Parent = Entry.path().parent_path() / "info.txt";
    // The body of a volume image section directly under the LZMA section.
    if (Name.ends_with(" Volume image section") && fs::exists(Parent) &&
        ReadText(Parent).find("Compression algorithm: LZMA") != std::string::npos &&
        fs::exists(Entry.path() / "body.bin")) {
      std::vector<uint8_t> Body = ReadFile(Entry.path() / "body.bin");
      // The length in the header must match the dumped bytes exactly, so a truncated or padded
      // body is not taken. If several volumes qualify, the last one visited is kept.
      if (FvLength(Body) == Body.size() && HoldsFileOfType(Body, EFI_FV_FILETYPE_PEI_CORE)) {
        Found.pei = std::move(Body);
      }
    }
    // A volume of the image itself (header.bin + body.bin) holding the SEC core.
    if (Entry.path().parent_path().filename() == "ovmf.fd.dump" && fs::exists(Info) &&
        fs::exists(Entry.path() / "header.bin") && fs::exists(Entry.path() / "body.bin")) {
      std::vector<uint8_t> Volume = ReadFile(Entry.path() / "header.bin");
      std::vector<uint8_t> Body = ReadFile(Entry.path() / "body.bin");
      // The dump splits a volume into header and body. Joined again, they give the complete volume
      // whose length the header states.
      Volume.insert(Volume.end(), Body.begin(), Body.end());
      if (FvLength(Volume) == Volume.size() &&
          HoldsFileOfType(Volume, EFI_FV_FILETYPE_SECURITY_CORE)) {
        Found.sec = std::move(Volume);
      }
    }
  }
  if (Found.pei.empty() || Found.sec.empty()) {
    throw std::runtime_error("the OVMF dump holds no PEI FV or no SEC FV");
  }
  return Found;
}

} // namespace

// The cache is not consulted, so the image and the tool are required even when load could answer
// from cached files.
std::string unavailableReason() {
  if (!fs::exists(kImage)) {
    return std::string(kImage) + " is absent (Debian package ovmf-ia32)";
  }
  if (!FindInPath("UEFIExtract")) {
    return "UEFIExtract is absent (Debian package uefitool-cli)";
  }
  return "";
}

Volumes load() {
  const fs::path Cache = fs::path(FVSHADOW_BINARY_DIR) / "ovmf-cache";
  const fs::path Pei = Cache / "pei-fv.bin";
  const fs::path Sec = Cache / "sec-fv.bin";
  // Both files must be there. A process stopped between the two writes leaves only the first, and
  // the next call extracts again.
  if (fs::exists(Pei) && fs::exists(Sec)) {
    return {ReadFile(Pei), ReadFile(Sec)};
  }
  std::optional<fs::path> Tool = FindInPath("UEFIExtract");
  if (!Tool) {
    throw std::runtime_error("UEFIExtract is absent");
  }
  fs::create_directories(Cache);
  // The process id keeps test processes that fill the cache at the same time out of each other's
  // directories.
  const fs::path WorkDir = Cache / ("extract." + std::to_string(getpid()));
  Volumes Found = Extract(*Tool, WorkDir);
  fs::remove_all(WorkDir);
  WriteAtomically(Pei, Found.pei);
  WriteAtomically(Sec, Found.sec);
  return Found;
}

} // namespace ovmf
