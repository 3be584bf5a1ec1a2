// fvshadow-figures: the firmware build's size and stack figures.
//   functions MAP         size of each function in the linked image
//   stack OBJECTS...      worst stack depth of the module (i686 ELF objects)
//   ovmf-median REPORT    median PE32 section size of the PEIMs per FV
//   digest-speed          host time per MiB of the module's copy digest, beside memcpy
#include "OvmfReport.h"
#include "StackDepth.h"
#include "te/MapFile.h"

#include "module/digest/FvDigest.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

namespace {

// The module's roots: the entry point and the three notification callbacks.
const char *const kRoots[] = {"_ModuleEntryPoint", "MemoryDiscoveredNotify", "EndOfPeiCopyNotify",
                              "EndOfPeiFv2Notify"};

// Matches a bare symbol or one followed by its parameter list: for root "EndOfPeiCopyNotify",
// "EndOfPeiCopyNotify(void*)" passes and "EndOfPeiCopyNotifyHelper" does not. Searching backwards
// from position 0 can only hit at the very start, so this is a prefix test.
bool isRoot(const std::string &name, const char *root) {
  std::string prefix = root;
  return name == prefix || name.rfind(prefix + "(", 0) == 0;
}

// The path holds indices into graph.functions, so it must come from worstPath on this same graph.
// A function with frame 40 and 16 bytes of realignment prints as "40 + 16 realignment + 4", its
// share being 60 bytes.
void printPath(const figures::StackGraph &graph, const figures::StackPath &path) {
  for (size_t index = 0; index < path.path.size(); index++) {
    const auto &function = graph.functions[path.path[index]];
    // The pointer into the temporary realignment string stays valid because temporaries live until
    // the end of the full expression, here the whole printf call.
    std::printf("        %s%s  frame %u%s + 4\n", index == 0 ? "" : "-> ", function.name.c_str(),
                function.frame,
                function.realignSlack
                    ? (" + " + std::to_string(function.realignSlack) + " realignment").c_str()
                    : "");
  }
}

// The worst depth over the roots, alone, for tools that print it beside
// their own figures.
int writeStackDepth(const std::vector<std::filesystem::path> &objects,
                    const std::filesystem::path &file) {
  // Each root is an entry of its own, so the depths are compared and not added up. A root absent
  // from the objects leaves the maximum as it was, which is 0 if none is found.
  figures::StackGraph graph = figures::readStackGraph(objects);
  uint32_t worst = 0;
  for (const char *root : kRoots) {
    auto it = std::find_if(graph.functions.begin(), graph.functions.end(),
                           [&](const auto &f) { return isRoot(f.name, root); });
    if (it != graph.functions.end()) {
      worst = std::max(worst,
                       worstPath(graph, static_cast<size_t>(it - graph.functions.begin())).depth);
    }
  }
  std::ofstream out(file);
  out << worst << "\n";
  // A file that could not be opened leaves the stream failed and turns the write into a no-op,
  // which becomes exit status 1 here.
  return out ? 0 : 1;
}

int printStack(const std::vector<std::filesystem::path> &objects) {
  figures::StackGraph graph = figures::readStackGraph(objects);
  std::printf("Stack depth (the image's link-time optimised code, generated as i686 ELF with "
              "4-byte stack alignment; frame = .stack_sizes, + realignment slack, + 4 per call "
              "for the return address; calls through PEI services and pointers handed in are "
              "leaves)\n");
  uint32_t worst = 0;
  bool recursive = false;
  for (const char *root : kRoots) {
    auto it = std::find_if(graph.functions.begin(), graph.functions.end(),
                           [&](const auto &f) { return isRoot(f.name, root); });
    // A missing root is reported and skipped; the iterator must not reach the index arithmetic
    // below, where end() would give an index one past the last function.
    if (it == graph.functions.end()) {
      std::printf("  %-24s not found\n", root);
      continue;
    }
    figures::StackPath path = worstPath(graph, static_cast<size_t>(it - graph.functions.begin()));
    std::printf("  %-24s %5u bytes%s\n", root, path.depth,
                path.recursive ? " (recursion met: lower bound)" : "");
    printPath(graph, path);
    worst = std::max(worst, path.depth);
    // Once a root meets recursion the flag stays set, since the total is then a lower bound even
    // if another root gave the maximum.
    recursive = recursive || path.recursive;
  }
  // Sets list each name once, in sorted order, however many functions call it. They are gathered
  // over the whole graph, so a note can concern a function that lies on none of the printed paths.
  std::set<std::string> unresolved, frameless;
  for (const auto &function : graph.functions) {
    unresolved.insert(function.unresolved.begin(), function.unresolved.end());
    if (!function.hasFrame) {
      frameless.insert(function.name);
    }
  }
  for (const auto &name : unresolved) {
    std::printf("  note: %s is defined by no object; counted as a leaf\n", name.c_str());
  }
  for (const auto &name : frameless) {
    std::printf("  note: no frame recorded for %s; counted as 0\n", name.c_str());
  }
  std::printf("  worst stack depth of the module: %u bytes%s\n", worst,
              recursive ? " (lower bound: recursion)" : "");
  return 0;
}

int printFunctions(const std::filesystem::path &mapPath) {
  te::ImageMap map = te::readImageMap(mapPath);
  std::vector<te::MapFunction> bySize = map.functions;
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const auto &a, const auto &b) { return a.size > b.size; });
  std::printf("Functions of the image (map file; a size runs to the next function):\n");
  for (const auto &function : bySize) {
    std::printf("  %5u  %s\n", function.size, te::undecoratedName(function.name).c_str());
  }
  std::printf("  code %u bytes in %zu functions, read-only data %u bytes\n", map.codeSize,
              map.functions.size(), map.dataSize);
  return 0;
}

int printOvmf(const std::filesystem::path &report) {
  std::vector<figures::PeimVolume> volumes = figures::readPeimVolumes(report);
  if (volumes.empty()) {
    std::cerr << report << ": no FV with PEIMs\n";
    return 1;
  }
  std::printf("OVMF IA32 PEIMs, PE32 section sizes (section header included):\n");
  for (const auto &volume : volumes) {
    // Dereferencing low and high needs at least one size in the volume; on an empty list both
    // would be end().
    auto [low, high] = std::minmax_element(volume.pe32Sizes.begin(), volume.pe32Sizes.end());
    uint32_t middle = figures::median(volume.pe32Sizes);
    std::printf("  FV %s: %zu PEIMs, median 0x%X (%u bytes), min %u, max %u\n", volume.name.c_str(),
                volume.pe32Sizes.size(), middle, middle, *low, *high);
  }
  return 0;
}

// Best of several runs over the same buffer, so a busy machine shows the
// least disturbed figure; memcpy of the same bytes is the baseline. The
// erased check is what the used-only build does instead of hashing free space.
int printDigestSpeed(unsigned mebibytes) {
  using Clock = std::chrono::steady_clock;
  const size_t size = size_t{mebibytes} << 20;
  std::vector<uint8_t> data(size), copy(size), erased(size, 0xFF);
  uint32_t seed = 0x2545F491u;
  for (uint8_t &byte : data) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  auto best = [&](auto &&work) {
    double fastest = 1e30;
    for (int run = 0; run < 5; run++) {
      auto start = Clock::now();
      work();
      fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return fastest / mebibytes;
  };
  const UINT32 length = static_cast<UINT32>(size);
  SHA256_DIGEST digest;
  bool ok = true;
  double hash = best([&] { ok = DigestFvBytes(data.data(), length, length, &digest) && ok; });
  double scan = best([&] { ok = IsErased(erased.data(), length) && ok; });
  double move = best([&] { std::memcpy(copy.data(), data.data(), size); });
  std::printf("Digest of a RAM copy, the module's code built here with -Oz, on this host "
              "(32-bit), best of 5 over %u MiB:\n",
              mebibytes);
  std::printf("  SHA-256        %8.3f ms per MiB  (%7.1f MiB/s)\n", hash * 1e3, 1 / hash);
  std::printf("  erased check   %8.3f ms per MiB  (%7.1f MiB/s)%s\n", scan * 1e3, 1 / scan,
              ok ? "" : "  (failed)");
  std::printf("  memcpy         %8.3f ms per MiB  (%7.1f MiB/s)\n", move * 1e3, 1 / move);
  std::printf("  SHA-256 takes %.0fx, the erased check %.1fx the time of memcpy\n", hash / move,
              scan / move);
  return ok ? 0 : 1;
}

int run(int argc, char **argv) {
  CLI::App app{"fvshadow-figures: size and stack figures of the firmware build"};
  // Exactly one subcommand must be given; the dispatch below relies on this when it treats
  // whatever is left as ovmf-median.
  app.require_subcommand(1);
  // The options write into these variables by reference during parsing, so they must outlive the
  // parse.
  std::vector<std::filesystem::path> objects;
  std::filesystem::path report, mapPath, depthFile;
  auto *functions = app.add_subcommand("functions", "size of each function of the linked image");
  functions->add_option("map", mapPath, "lld-link map file (/map)")->required();
  auto *stack = app.add_subcommand("stack", "worst stack depth over the call graph");
  stack->add_option("objects", objects, "i686 ELF objects with .stack_sizes")->required();
  stack->add_option("--depth-file", depthFile, "write only the worst depth (bytes) to this file");
  auto *ovmf = app.add_subcommand("ovmf-median", "median PE32 size of the PEIMs per FV");
  ovmf->add_option("report", report, "UEFIExtract report")->required();
  unsigned mebibytes = 16;
  auto *speed = app.add_subcommand("digest-speed", "host time per MiB of the module's copy digest");
  speed->add_option("--mib", mebibytes, "MiB hashed per run")->check(CLI::Range(1u, 256u));
  // On a parse error or a help request this macro returns from run() with CLI11's exit code, so
  // nothing below executes.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*speed) {
      return printDigestSpeed(mebibytes);
    }
    if (*functions) {
      return printFunctions(mapPath);
    }
    if (*stack) {
      // An empty path means --depth-file was not given, which selects the full report instead of
      // the bare number.
      return depthFile.empty() ? printStack(objects) : writeStackDepth(objects, depthFile);
    }
    return printOvmf(report);
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-figures: " << error.what() << "\n";
    return 1;
  }
}

} // namespace

// run() reports the tool's own errors; what reaches here was thrown while the
// command line was being set up or parsed (e.g. memory exhausted).
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &error) {
    std::cerr << "fvshadow-figures: " << error.what() << "\n";
    return 1;
  }
}
