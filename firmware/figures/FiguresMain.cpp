// fvshadow-figures: the firmware build's size and stack figures.
//   functions MAP         size of each function in the linked image
//   stack OBJECTS...      worst stack depth of the module (i686 ELF objects)
//   ovmf-median REPORT    median PE32 section size of the PEIMs per FV
#include "MapFile.h"
#include "OvmfReport.h"
#include "StackDepth.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>

namespace {

// The module's roots: the entry point and the three notification callbacks.
const char *const kRoots[] = {"_ModuleEntryPoint", "MemoryDiscoveredNotify", "EndOfPeiCopyNotify",
                              "EndOfPeiFv2Notify"};

bool isRoot(const std::string &name, const char *root) {
  std::string prefix = root;
  return name == prefix || name.rfind(prefix + "(", 0) == 0;
}

void printPath(const figures::StackGraph &graph, const figures::StackPath &path) {
  for (size_t index = 0; index < path.path.size(); index++) {
    const auto &function = graph.functions[path.path[index]];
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
    if (it == graph.functions.end()) {
      std::printf("  %-24s not found\n", root);
      continue;
    }
    figures::StackPath path = worstPath(graph, static_cast<size_t>(it - graph.functions.begin()));
    std::printf("  %-24s %5u bytes%s\n", root, path.depth,
                path.recursive ? " (recursion met: lower bound)" : "");
    printPath(graph, path);
    worst = std::max(worst, path.depth);
    recursive = recursive || path.recursive;
  }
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
  figures::ImageMap map = figures::readImageMap(mapPath);
  std::vector<figures::MapFunction> bySize = map.functions;
  std::stable_sort(bySize.begin(), bySize.end(),
                   [](const auto &a, const auto &b) { return a.size > b.size; });
  std::printf("Functions of the image (map file; a size runs to the next function):\n");
  for (const auto &function : bySize) {
    std::printf("  %5u  %s\n", function.size, figures::undecoratedName(function.name).c_str());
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
    auto [low, high] = std::minmax_element(volume.pe32Sizes.begin(), volume.pe32Sizes.end());
    uint32_t middle = figures::median(volume.pe32Sizes);
    std::printf("  FV %s: %zu PEIMs, median 0x%X (%u bytes), min %u, max %u\n", volume.name.c_str(),
                volume.pe32Sizes.size(), middle, middle, *low, *high);
  }
  return 0;
}

int run(int argc, char **argv) {
  CLI::App app{"fvshadow-figures: size and stack figures of the firmware build"};
  app.require_subcommand(1);
  std::vector<std::filesystem::path> objects;
  std::filesystem::path report, mapPath, depthFile;
  auto *functions = app.add_subcommand("functions", "size of each function of the linked image");
  functions->add_option("map", mapPath, "lld-link map file (/map)")->required();
  auto *stack = app.add_subcommand("stack", "worst stack depth over the call graph");
  stack->add_option("objects", objects, "i686 ELF objects with .stack_sizes")->required();
  stack->add_option("--depth-file", depthFile, "write only the worst depth (bytes) to this file");
  auto *ovmf = app.add_subcommand("ovmf-median", "median PE32 size of the PEIMs per FV");
  ovmf->add_option("report", report, "UEFIExtract report")->required();
  CLI11_PARSE(app, argc, argv);
  try {
    if (*functions) {
      return printFunctions(mapPath);
    }
    if (*stack) {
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
