// The strict check of a scenario: every object's keys against a table, every
// value against the reading the run will make of it. How to add a key is told
// in Scenario.h.
#include "Scenario.h"
#include "ScenarioValues.h"

#include "Lists.h"
#include "fvimage/FvImage.h"

#include <algorithm>
#include <span>

namespace fvsim {

using nlohmann::json;
using namespace values;

namespace {

using Check = void (*)(const json &value, const std::string &path);
// One row of a table. checkObject calls check with the value found under name and the path to it.
// A check reports by throwing through fail, so returning means the value was accepted. Rows that
// leave out required are optional.
struct Key {
  const char *name;
  Check check;
  bool required = false;
};
using Keys = std::span<const Key>;

// Makes two passes: first over the keys present, then over the table for required keys that are
// absent. The first problem throws, so a message always concerns one key. An empty path means the
// scenario itself.
void checkObject(const json &value, const std::string &path, const Keys &keys) {
  if (!value.is_object()) {
    fail(path, std::string("must be an object, not ") + value.type_name());
  }
  for (const auto &entry : value.items()) {
    const std::string &name = entry.key();
    const json &item = entry.value();
    // Skipped before the table lookup, so the value under a key such as "_note" may have any type
    // and is not checked.
    if (!name.empty() && name[0] == '_') {
      continue; // a comment
    }
    // The match is exact, case included; a key that differs only in case ends in the error below,
    // where closest can still suggest the right spelling.
    auto key = std::find_if(keys.begin(), keys.end(), [&](const Key &k) { return name == k.name; });
    if (key == keys.end()) {
      // Built only once a key is known to be wrong: known feeds closest, and list names every key
      // of this table in the message.
      std::vector<std::string> known;
      for (const Key &k : keys) {
        known.push_back(k.name);
      }
      std::string near = closest(name, known), list;
      for (const std::string &k : known) {
        if (!list.empty()) {
          list += ", ";
        }
        list += k;
      }
      fail(path, "unknown key '" + name + "'" +
                     (near.empty() ? "" : " (did you mean '" + near + "'?)") + "; keys: " + list);
    }
    // The dot is left out at the root, so paths read "boots" there and "memory.base" one level
    // down. fail does not return, so key points at a real row here.
    key->check(item, path.empty() ? name : path + "." + name);
  }
  // Runs after the unknown keys, so a misspelt required key is reported as unknown, with a
  // suggestion where one is close, and not as missing.
  for (const Key &k : keys) {
    if (k.required && !value.contains(k.name)) {
      fail(path, std::string("needs a \"") + k.name + "\"");
    }
  }
}

// Turns a table into a plain function that fits the check field, which is how one table nests
// inside another. The table is a template argument, so it must be defined above the table that
// uses it, as kFault is above kBoot.
template <const auto &K> void object(const json &value, const std::string &path) {
  checkObject(value, path, K);
}

// Applies C to each element in order; an empty array passes. The index goes into the path, so an
// error inside reads like "fv2[0].base".
template <Check C> void arrayOf(const json &value, const std::string &path) {
  if (!value.is_array()) {
    fail(path, std::string("must be an array, not ") + value.type_name());
  }
  for (size_t i = 0; i < value.size(); i++) {
    C(value[i], path + "[" + std::to_string(i) + "]");
  }
}

// {"key": value} with numeric keys up to KeyMax and values checked by C.
template <uint64_t KeyMax, Check C> void numberMap(const json &value, const std::string &path) {
  if (!value.is_object()) {
    fail(path, std::string("must be an object, not ") + value.type_name());
  }
  for (const auto &[key, item] : value.items()) {
    // JSON object keys are strings, so the key is wrapped as a JSON string and read by number like
    // any quoted value. Paths take the form cmos["0x10"].
    const std::string at = path + "[\"" + key + "\"]";
    (void)number(json(key), at, KeyMax);
    C(item, at);
  }
}

// Makes the limit part of the function, since a check takes only value and path. The number read
// is thrown away; only the exception on a bad one counts.
template <uint64_t Max> void numberUpTo(const json &value, const std::string &path) {
  (void)number(value, path, Max);
}
constexpr uint64_t kByte = 0xFF, k32 = 0xFFFFFFFFu, k64 = UINT64_MAX;

void text(const json &value, const std::string &path) { (void)string(value, path); }
void guidText(const json &value, const std::string &path) { (void)guid(value, path); }
void boolean(const json &value, const std::string &path) {
  if (!value.is_boolean()) {
    fail(path, "must be true or false");
  }
}
void mode(const json &value, const std::string &path) { (void)bootMode(value, path); }
void statusValue(const json &value, const std::string &path) { (void)status(value, path); }
void serviceName(const json &value, const std::string &path) { (void)service(value, path); }
void layout(const json &value, const std::string &path) { (void)oneOf(value, path, layouts()); }
void os(const json &value, const std::string &path) { (void)oneOf(value, path, osSteps()); }
void notifyOrder(const json &value, const std::string &path) {
  (void)oneOf(value, path, notifyOrders());
}
void course(const json &value, const std::string &path) { (void)oneOf(value, path, courses()); }
void reuseHook(const json &value, const std::string &path) {
  (void)oneOf(value, path, reuseHookNames());
}
void optionHook(const json &value, const std::string &path) {
  (void)oneOf(value, path, optionHookNames());
}
void dispatched(const json &value, const std::string &path) {
  if (value.is_array()) {
    arrayOf<guidText>(value, path);
  } else if (!value.is_string()) {
    fail(path, "must be \"default\", \"all\", \"none\" or an array of PEIM GUIDs");
  } else {
    (void)oneOf(value, path, dispatchedWords());
  }
}
void peiCoreLayout(const json &value, const std::string &path) {
  std::vector<std::string> names = sim::coreLayoutNames();
  names.insert(names.begin(), "module");
  (void)oneOf(value, path, names);
}
void peiCoreGarbage(const json &value, const std::string &path) {
  (void)oneOf(value, path, sim::coreGarbageNames());
}
// PEIM GUID -> state byte.
void peimStates(const json &value, const std::string &path) {
  if (!value.is_object()) {
    fail(path, std::string("must be an object, not ") + value.type_name());
  }
  for (const auto &[name, item] : value.items()) {
    const std::string at = path + "[\"" + name + "\"]";
    guidText(json(name), at);
    (void)number(item, at, kByte);
  }
}
// Callback -> status, or "not run".
void statuses(const json &value, const std::string &path) {
  if (!value.is_object()) {
    fail(path, std::string("must be an object, not ") + value.type_name());
  }
  for (const auto &[name, item] : value.items()) {
    (void)oneOf(json(name), path, callbackNames());
    if (item != "not run") {
      statusValue(item, path + "." + name);
    }
  }
}

// ---- the tables: one line per key ----

constexpr Key kLists[] = {{"refreshFiles", arrayOf<guidText>},
                          {"fileByFileFvs", arrayOf<numberUpTo<k32>>},
                          {"reuseHooks", arrayOf<reuseHook>},
                          {"optionHooks", arrayOf<optionHook>}};

constexpr Key kPeiCore[] = {{"layout", peiCoreLayout}, {"garbage", arrayOf<peiCoreGarbage>}};

// Permanent memory: whole pages below 4 GiB (the end is checked with both).
void pageAligned(const json &value, const std::string &path) {
  if (number(value, path, k32) % 0x1000 != 0) {
    fail(path, "must be a multiple of 0x1000 (a page)");
  }
}
void memorySize(const json &value, const std::string &path) {
  pageAligned(value, path);
  if (number(value, path, k32) == 0) {
    fail(path, "must be at least one page (0x1000); the module needs memory to copy into");
  }
}
constexpr Key kMemory[] = {{"base", pageAligned}, {"size", memorySize}};

// The keys of bytes stop at 0xFFFF, one below the largest size, 0x10000.
constexpr Key kVariable[] = {{"guid", guidText},
                             {"size", numberUpTo<0x10000>},
                             {"bytes", numberMap<0xFFFF, numberUpTo<kByte>>},
                             {"address", numberUpTo<k64>},
                             {"delete", boolean}};

void variables(const json &value, const std::string &path) {
  if (!value.is_object()) {
    fail(path, std::string("must be an object, not ") + value.type_name());
  }
  for (const auto &[name, item] : value.items()) {
    checkObject(item, path + "[\"" + name + "\"]", kVariable);
    if (name != "Setup" && name != "HobRomImage" && name != "HobRomImageDigest" &&
        !item.contains("guid")) {
      fail(path + "[\"" + name + "\"]", "a variable other than Setup, HobRomImage and "
                                        "HobRomImageDigest needs a \"guid\"");
    }
  }
}

constexpr Key kFv2[] = {{"base", numberUpTo<k64>, true}, {"length", numberUpTo<k64>, true}};

constexpr Key kFault[] = {
    {"service", serviceName, true}, {"call", numberUpTo<k32>}, {"status", statusValue}};

constexpr Key kTamper[] = {
    {"offset", numberUpTo<0xFFF>, true}, {"value", numberUpTo<kByte>}, {"xor", numberUpTo<kByte>}};

constexpr Key kCorrupt[] = {{"fv", numberUpTo<k32>, true},
                            {"offset", numberUpTo<k32>, true},
                            {"value", numberUpTo<kByte>},
                            {"xor", numberUpTo<kByte>}};

void hexText(const json &value, const std::string &path) { (void)hexBytes(value, path); }
constexpr Key kFlashWrite[] = {{"address", numberUpTo<k32>, true}, {"hex", hexText, true}};

// A GUID, or null for no copy-limit PPI.
void stopFile(const json &value, const std::string &path) {
  if (!value.is_null()) {
    guidText(value, path);
  }
}

void digestVariableStep(const json &value, const std::string &path) {
  (void)oneOf(value, path, {"write", "omit", "corrupt"});
}

constexpr Key kExpect[] = {{"course", course},
                           {"why", text},
                           {"statuses", statuses},
                           {"sound", boolean},
                           {"flashBytesCopied", numberUpTo<k64>},
                           {"pagesAllocated", numberUpTo<k32>},
                           {"port80", arrayOf<numberUpTo<kByte>>}};

constexpr Key kBoot[] = {{"mode", mode},
                         {"modeAtMemoryDiscovered", mode},
                         {"modeAtEndOfPei", mode},
                         {"dispatched", dispatched},
                         {"peimStates", peimStates},
                         {"peiCore", object<kPeiCore>},
                         {"notifyOrder", notifyOrder},
                         {"fail", arrayOf<object<kFault>>},
                         {"setup", numberMap<0x191, numberUpTo<kByte>>},
                         {"cmosBefore", numberMap<kByte, numberUpTo<kByte>>},
                         {"variables", variables},
                         {"fv2", arrayOf<object<kFv2>>},
                         {"os", os},
                         {"tamper", arrayOf<object<kTamper>>},
                         {"corrupt", arrayOf<object<kCorrupt>>},
                         {"digestVariable", digestVariableStep},
                         {"flashWrite", arrayOf<object<kFlashWrite>>},
                         {"copyLimitFile", stopFile},
                         {"expect", object<kExpect>}};

constexpr Key kScenario[] = {{"image", text},
                             {"base", numberUpTo<k32>},
                             {"bootFv", numberUpTo<k32>},
                             {"layout", layout},
                             {"memory", object<kMemory>},
                             {"cmos", numberMap<kByte, numberUpTo<kByte>>},
                             {"variables", variables},
                             {"pcd", numberMap<k32, numberUpTo<k32>>},
                             {"copyLimitFile", guidText},
                             {"fv2", arrayOf<object<kFv2>>},
                             {"digestVariable", boolean},
                             {"lists", object<kLists>},
                             {"peiCore", object<kPeiCore>},
                             {"boots", arrayOf<object<kBoot>>, true}};

} // namespace

void checkScenario(const json &scenario) {
  checkObject(scenario, "", kScenario);
  if (scenario["boots"].empty()) {
    fail("boots", "is empty: a scenario runs at least one boot");
  }
  if (scenario.contains("memory")) {
    const json &m = scenario["memory"];
    const uint64_t base = number(m.value("base", json("0x80000000")), "memory.base");
    const uint64_t size = number(m.value("size", json("0x4000000")), "memory.size");
    if (base + size > 0x100000000ull) {
      fail("memory",
           "base " + fvimage::hex(base) + " + size " + fvimage::hex(size) + " runs past 4 GiB");
    }
  }
}

} // namespace fvsim
