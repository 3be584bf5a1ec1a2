/*
 * Builds a call graph from i386 ELF object files and finds the deepest stack use below a chosen
 * function. readObject loads each file into an Object, and Builder merges them into one StackGraph
 * whose functions are named by index: first the symbols, then the frame sizes, then the edges
 * drawn from relocations. worstPath afterwards walks a finished graph depth first with a Walker
 * and needs nothing from the objects. Malformed input is reported by exception, mostly through
 * fail, which puts the object's path in front of the message.
 */
#include "StackDepth.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace figures {
namespace {

// One loaded file. The section headers, symbols and relocations are decoded copies, while section
// contents stay in bytes and are read on demand at the file offsets the headers give.
struct Object {
  std::filesystem::path path;
  std::vector<uint8_t> bytes;
  std::vector<Elf32_Shdr> sections;
  std::vector<Elf32_Sym> symbols;
  uint32_t stringTable = 0;                               // section index of the symbol names
  std::map<uint32_t, std::vector<Elf32_Rel>> relocations; // by target section
};

[[noreturn]] void fail(const Object &object, const std::string &what) {
  throw std::runtime_error(object.path.string() + ": " + what);
}

template <typename T> T readAt(const Object &object, uint64_t offset) {
  // Comparing against the remaining length, rather than adding to offset, keeps a huge offset from
  // wrapping past the check.
  if (offset > object.bytes.size() || sizeof(T) > object.bytes.size() - offset) {
    fail(object, "truncated");
  }
  T value;
  // Copied out because an offset taken from the file need not be aligned for T.
  std::memcpy(&value, object.bytes.data() + offset, sizeof(T));
  return value;
}

std::string stringAt(const Object &object, uint32_t section, uint32_t offset) {
  if (section >= object.sections.size()) {
    fail(object, "bad string table");
  }
  const Elf32_Shdr &table = object.sections[section];
  if (offset >= table.sh_size || uint64_t{table.sh_offset} + table.sh_size > object.bytes.size()) {
    fail(object, "bad string offset");
  }
  const char *start =
      reinterpret_cast<const char *>(object.bytes.data()) + table.sh_offset + offset;
  // strnlen stops at the end of the table, so a last string without a terminator cannot run into
  // the bytes behind it.
  return std::string(start, strnlen(start, table.sh_size - offset));
}

Object readObject(const std::filesystem::path &path) {
  Object object;
  object.path = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path.string());
  }
  object.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto header = readAt<Elf32_Ehdr>(object, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS32 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_REL ||
      header.e_machine != EM_386) {
    fail(object, "not an i386 ELF relocatable object");
  }
  for (uint32_t index = 0; index < header.e_shnum; index++) {
    // The step between headers is the size the file states, and the 64-bit sum keeps a large index
    // or offset from wrapping before readAt checks it.
    object.sections.push_back(readAt<Elf32_Shdr>(object, uint64_t{header.e_shoff} +
                                                             uint64_t{index} * header.e_shentsize));
  }
  for (uint32_t index = 0; index < object.sections.size(); index++) {
    const Elf32_Shdr &section = object.sections[index];
    if (section.sh_type == SHT_SYMTAB) {
      object.stringTable = section.sh_link;
      for (uint32_t at = 0; at + sizeof(Elf32_Sym) <= section.sh_size; at += sizeof(Elf32_Sym)) {
        object.symbols.push_back(readAt<Elf32_Sym>(object, uint64_t{section.sh_offset} + at));
      }
    } else if (section.sh_type == SHT_REL) {
      // For a SHT_REL section sh_info is the index of the section being patched. Appending lets
      // several relocation sections for one target add up.
      auto &list = object.relocations[section.sh_info];
      for (uint32_t at = 0; at + sizeof(Elf32_Rel) <= section.sh_size; at += sizeof(Elf32_Rel)) {
        list.push_back(readAt<Elf32_Rel>(object, uint64_t{section.sh_offset} + at));
      }
    } else if (section.sh_type == SHT_RELA) {
      // The rest of the code takes addends from the patched bytes, as REL entries carry none of
      // their own.
      fail(object, "RELA relocations are not expected for i386");
    }
  }
  return object;
}

std::string demangle(const std::string &name) {
  // The firmware triple decorates C++ names the Microsoft way:
  // "?Name@@YA..." or, in an anonymous namespace, "?Name@?A0x1234@@YA...".
  if (name.size() > 2 && name[0] == '?' && name[1] != '?') {
    return name.substr(1, name.find('@', 1) - 1);
  }
  int status = 0;
  char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) {
    return name;
  }
  std::string result = text;
  // __cxa_demangle allocates its result with malloc, so it is released with free once copied.
  std::free(text);
  return result;
}

bool isExecutable(const Object &object, uint32_t section) {
  return section < object.sections.size() && (object.sections[section].sh_flags & SHF_EXECINSTR);
}

// Merges the objects into one graph. A function is known by its index in graph_.functions, which
// stays fixed because entries are only appended; the maps below translate names, symbols and
// sections to that index.
class Builder {
public:
  explicit Builder(const std::vector<std::filesystem::path> &paths) {
    for (const auto &path : paths) {
      objects_.push_back(readObject(path));
    }
    // Symbols of all objects have to be collected before any calls are read, since an undefined
    // name in one object may be defined in a later one.
    for (size_t o = 0; o < objects_.size(); o++) {
      collectSymbols(o);
    }
    for (size_t o = 0; o < objects_.size(); o++) {
      readFrames(o);
    }
    for (size_t o = 0; o < objects_.size(); o++) {
      readCalls(o);
    }
  }

  // Moves the graph out, so the builder is spent afterwards.
  StackGraph take() { return std::move(graph_); }

private:
  using SectionKey = std::pair<size_t, uint32_t>; // object, section index

  void collectSymbols(size_t o) {
    const Object &object = objects_[o];
    for (uint32_t index = 0; index < object.symbols.size(); index++) {
      const Elf32_Sym &symbol = object.symbols[index];
      // Indexes from SHN_LORESERVE up are special values, such as absolute or common symbols, and
      // name no section.
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE) {
        continue;
      }
      std::string name = stringAt(object, object.stringTable, symbol.st_name);
      bool global = ELF32_ST_BIND(symbol.st_info) != STB_LOCAL;
      if (ELF32_ST_TYPE(symbol.st_info) == STT_FUNC) {
        // A local function gets its object's path in the key, so equal names in two files stay
        // apart. Global definitions with one name, such as an inline function emitted in several
        // objects, share one entry.
        std::string key = global ? name : object.path.string() + ":" + name;
        auto [it, added] = byKey_.try_emplace(key, graph_.functions.size());
        if (added) {
          graph_.functions.push_back({demangle(name), 0, 0, false, {}, {}});
        }
        // With several definitions of one function, the largest slack counts.
        graph_.functions[it->second].realignSlack =
            std::max(graph_.functions[it->second].realignSlack, realignSlack(object, symbol));
        symbolFunction_[{o, index}] = it->second;
        sectionFunctions_[{o, symbol.st_shndx}].insert(it->second);
        functionSections_[it->second].insert({o, symbol.st_shndx});
      } else if (global) {
        // Lets a reference from another object be followed into this section. If two objects
        // define the name, the later one stands.
        globalData_[name] = {o, symbol.st_shndx};
      }
    }
  }

  // A prologue that aligns the stack pointer ("and esp, -N", 83 E4 imm8)
  // may drop up to N - 4 bytes below the 4-byte aligned entry stack, and it
  // follows a frame-pointer push that .stack_sizes leaves out too (checked
  // against the prologues of both builds): N bytes the recorded frame misses.
  static uint32_t realignSlack(const Object &object, const Elf32_Sym &symbol) {
    if (symbol.st_shndx >= object.sections.size()) {
      fail(object, "symbol in a missing section");
    }
    const Elf32_Shdr &section = object.sections[symbol.st_shndx];
    // A value past the section end would make the subtraction below wrap.
    if (section.sh_type != SHT_PROGBITS || symbol.st_value > section.sh_size) {
      return 0;
    }
    // Looks at no more than the first 32 bytes, and never past the end of the function or its
    // section.
    uint32_t length = std::min<uint32_t>({symbol.st_size, section.sh_size - symbol.st_value, 32});
    uint64_t start = uint64_t{section.sh_offset} + symbol.st_value;
    for (uint32_t at = 0; at + 3 <= length; at++) {
      if (readAt<uint8_t>(object, start + at) == 0x83 &&
          readAt<uint8_t>(object, start + at + 1) == 0xE4) {
        // The immediate is sign-extended: 0xF0 is -16 and yields 16, while 0xFC is -4 and yields
        // 0, as the stack already has that alignment. The first match decides.
        auto mask = static_cast<int8_t>(readAt<uint8_t>(object, start + at + 2));
        return mask < -4 ? static_cast<uint32_t>(-mask) : 0;
      }
    }
    return 0;
  }

  void readFrames(size_t o) {
    const Object &object = objects_[o];
    for (uint32_t index = 0; index < object.sections.size(); index++) {
      const Elf32_Shdr &section = object.sections[index];
      if (stringAt(object, readAt<Elf32_Ehdr>(object, 0).e_shstrndx, section.sh_name) !=
          ".stack_sizes") {
        continue;
      }
      std::map<uint32_t, Elf32_Rel> byOffset;
      if (auto list = object.relocations.find(index); list != object.relocations.end()) {
        for (const auto &rel : list->second) {
          byOffset[rel.r_offset] = rel;
        }
      }
      uint32_t at = 0;
      // An entry is a 4-byte function address followed by a frame size of at least one byte, so
      // fewer than five bytes left cannot hold one.
      while (at + 4 < section.sh_size) {
        auto addend = readAt<uint32_t>(object, uint64_t{section.sh_offset} + at);
        // Looked up before at moves on, because the relocation sits on the entry's address word.
        auto rel = byOffset.find(at);
        at += 4;
        uint32_t frame = 0;
        for (uint32_t shift = 0;; shift += 7) {
          auto byte = readAt<uint8_t>(object, uint64_t{section.sh_offset} + at++);
          // The size is ULEB128, seven bits per byte with the lowest first and the top bit set
          // while more follow: 0x8C 0x01 is 12 + (1 << 7) = 140.
          frame |= uint32_t{byte & 0x7Fu} << shift;
          if (!(byte & 0x80) || shift > 28) {
            break;
          }
        }
        if (rel == byOffset.end()) {
          fail(object, ".stack_sizes entry without relocation");
        }
        for (size_t function : functionsAt(o, ELF32_R_SYM(rel->second.r_info), addend)) {
          StackFunction &f = graph_.functions[function];
          // hasFrame tells a first entry from a recorded frame of zero; further entries for a
          // merged function keep the largest.
          f.frame = f.hasFrame ? std::max(f.frame, frame) : frame;
          f.hasFrame = true;
        }
      }
    }
  }

  // Functions a relocation against symbol `index` (+ addend) in object o names.
  std::set<size_t> functionsAt(size_t o, uint32_t index, uint32_t addend) {
    const Object &object = objects_[o];
    if (index >= object.symbols.size()) {
      fail(object, "relocation against a missing symbol");
    }
    if (auto it = symbolFunction_.find({o, index}); it != symbolFunction_.end()) {
      return {it->second};
    }
    const Elf32_Sym &symbol = object.symbols[index];
    // A section symbol names no function itself, so the addend picks those that start at that
    // offset. Several names can share the address, and if none starts there the set is empty and
    // the frame is not recorded.
    if (ELF32_ST_TYPE(symbol.st_info) == STT_SECTION) {
      std::set<size_t> found;
      for (uint32_t s = 0; s < object.symbols.size(); s++) {
        const Elf32_Sym &candidate = object.symbols[s];
        if (candidate.st_shndx == symbol.st_shndx && ELF32_ST_TYPE(candidate.st_info) == STT_FUNC &&
            candidate.st_value == addend) {
          found.insert(symbolFunction_.at({o, s}));
        }
      }
      return found;
    }
    return {};
  }

  // What code or data in section (o, s) refers to, as call edges of `caller`.
  void addReferences(size_t caller, SectionKey key, std::set<SectionKey> &visited) {
    const Object &object = objects_[key.first];
    auto relocations = objects_[key.first].relocations.find(key.second);
    if (relocations == objects_[key.first].relocations.end()) {
      return;
    }
    for (const Elf32_Rel &rel : relocations->second) {
      uint32_t index = ELF32_R_SYM(rel.r_info);
      if (index >= object.symbols.size()) {
        fail(object, "relocation against a missing symbol");
      }
      const Elf32_Sym &symbol = object.symbols[index];
      // A direct reference, a function's own symbol included; that self edge is how worstPath
      // notices direct recursion.
      if (auto it = symbolFunction_.find({key.first, index}); it != symbolFunction_.end()) {
        addCallee(caller, it->second);
        continue;
      }
      std::string name = stringAt(object, object.stringTable, symbol.st_name);
      SectionKey target{key.first, symbol.st_shndx};
      if (symbol.st_shndx == SHN_UNDEF) {
        // Finds global functions of any object, as local ones are keyed with their path.
        if (auto it = byKey_.find(name); it != byKey_.end()) {
          addCallee(caller, it->second);
          continue;
        }
        auto data = globalData_.find(name);
        if (data == globalData_.end()) {
          // No object defines the name, so it is listed by name and adds nothing to the depth.
          addUnresolved(caller, demangle(name));
          continue;
        }
        target = data->second;
      } else if (symbol.st_shndx >= SHN_LORESERVE) {
        continue;
      }
      if (isExecutable(objects_[target.first], target.second)) {
        // A section reference back into the caller's own code is a jump table
        // or a local label, not a call; calls to itself name its symbol.
        for (size_t function : sectionFunctions_[target]) {
          if (function != caller) {
            addCallee(caller, function);
          }
        }
      } else if (visited.insert(target).second) {
        addReferences(caller, target, visited);
      }
    }
  }

  void readCalls(size_t o) {
    for (auto &[function, sections] : functionSections_) {
      // Relocations are read per section, not per function, so functions that share a section get
      // the same references. A function defined in several objects gathers edges from each of them
      // over the successive calls.
      for (const SectionKey &key : sections) {
        if (key.first != o) {
          continue;
        }
        std::set<SectionKey> visited{key};
        addReferences(function, key, visited);
      }
    }
  }

  void addCallee(size_t caller, size_t callee) {
    auto &list = graph_.functions[caller].callees;
    // Keeps each callee once, in the order first met.
    for (size_t existing : list) {
      if (existing == callee) {
        return;
      }
    }
    list.push_back(callee);
  }

  void addUnresolved(size_t caller, const std::string &name) {
    auto &list = graph_.functions[caller].unresolved;
    // Compares demangled names, so overloads that shorten to the same name appear once.
    for (const auto &existing : list) {
      if (existing == name) {
        return;
      }
    }
    list.push_back(name);
  }

  std::vector<Object> objects_;
  StackGraph graph_;
  // Global functions by symbol name, local ones by "path:name".
  std::map<std::string, size_t> byKey_;
  std::map<std::pair<size_t, uint32_t>, size_t> symbolFunction_; // (object, symbol) -> function
  std::map<SectionKey, std::set<size_t>> sectionFunctions_;
  // Holds more than one section for a function that several objects define.
  std::map<size_t, std::set<SectionKey>> functionSections_;
  std::map<std::string, SectionKey> globalData_;
};

// Depth-first search that keeps one result per function, so a function reached along many paths is
// worked out once. state and best need one slot per function from the start, because visit returns
// references into best that a resize would break.
struct Walker {
  const StackGraph &graph;
  std::vector<int> state; // 0 new, 1 on the DFS stack, 2 done
  std::vector<StackPath> best;

  const StackPath &visit(size_t function) {
    if (state[function] == 2) {
      return best[function];
    }
    StackPath &result = best[function];
    if (state[function] == 1) {
      // Meeting a function that is still open closes a cycle. The repeat adds no depth and only
      // raises the flag, which keeps the search finite.
      static const StackPath cycle{0, {}, true};
      return cycle;
    }
    state[function] = 1;
    StackPath deepest;
    for (size_t callee : graph.functions[function].callees) {
      const StackPath &below = visit(callee);
      // Set even when this callee does not end up on the deepest path, so a cycle anywhere below
      // the function is reported.
      if (below.recursive) {
        deepest.recursive = true;
      }
      if (below.depth > deepest.depth || deepest.path.empty()) {
        // Copying below overwrites the flag, so a cycle seen through an earlier callee is saved
        // and merged back.
        bool recursive = deepest.recursive;
        deepest = below;
        deepest.recursive = deepest.recursive || recursive;
      }
    }
    result.path = {function};
    result.path.insert(result.path.end(), deepest.path.begin(), deepest.path.end());
    const StackFunction &self = graph.functions[function];
    // The 4 is the return address. A frame of 20 with slack 16 above a callee path of 44 gives 20
    // + 16 + 4 + 44 = 84.
    result.depth = self.frame + self.realignSlack + 4 + deepest.depth;
    result.recursive = deepest.recursive;
    state[function] = 2;
    return result;
  }
};

} // namespace

StackGraph readStackGraph(const std::vector<std::filesystem::path> &objects) {
  return Builder(objects).take();
}

// root must be a valid index into graph.functions. Each call starts a fresh Walker, so nothing is
// kept between roots.
StackPath worstPath(const StackGraph &graph, size_t root) {
  Walker walker{graph, std::vector<int>(graph.functions.size(), 0),
                std::vector<StackPath>(graph.functions.size())};
  return walker.visit(root);
}

} // namespace figures
