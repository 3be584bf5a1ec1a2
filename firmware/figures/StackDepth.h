// Worst stack depth over the call graph of a set of i686 ELF relocatable
// objects compiled with -fstack-size-section -ffunction-sections
// -fdata-sections.
//
// Frames come from .stack_sizes (everything a function's prologue reserves,
// callee-saved registers included; not the return address, which the model
// adds per call). Edges come from relocations: a function's code that refers
// to another function calls it, and one that refers to data calls every
// function that data (transitively) points at, so function tables and notify
// descriptors count as calls from the code that uses them. Calls without a
// relocation (through PEI services and other pointers the module is handed)
// are leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace figures {

struct StackFunction {
  std::string name;          // demangled
  uint32_t frame = 0;        // bytes, without the return address
  uint32_t realignSlack = 0; // bytes a stack-realigning prologue may add
  bool hasFrame = false;     // .stack_sizes had an entry
  std::vector<size_t> callees;
  std::vector<std::string> unresolved; // callees no object defines
};

struct StackGraph {
  std::vector<StackFunction> functions;
};

// Throws std::runtime_error on an object it cannot read.
[[nodiscard]] StackGraph readStackGraph(const std::vector<std::filesystem::path> &objects);

struct StackPath {
  uint32_t depth = 0;       // bytes: frames and realignment slack on the path, 4 per call
  std::vector<size_t> path; // function indexes from the root down
  bool recursive = false;   // a cycle was met; depth is then a lower bound
};

[[nodiscard]] StackPath worstPath(const StackGraph &graph, size_t root);

} // namespace figures
