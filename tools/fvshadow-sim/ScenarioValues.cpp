#include "ScenarioValues.h"

#include "tools/common/CommandLine.h"

#include "Platform.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace fvsim::values {

namespace {

// A table of names for values of T, in the order messages list them.
template <typename T> using NameTable = std::vector<std::pair<std::string, T>>;

const NameTable<EFI_BOOT_MODE> &bootModes() {
  static const NameTable<EFI_BOOT_MODE> table = {
      {"FULL", BOOT_WITH_FULL_CONFIGURATION},
      {"MINIMAL", BOOT_WITH_MINIMAL_CONFIGURATION},
      {"NO_CHANGES", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
      {"DIAGNOSTICS", BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS},
      {"DEFAULT_SETTINGS", BOOT_WITH_DEFAULT_SETTINGS},
      {"S2", BOOT_ON_S2_RESUME},
      {"S3", BOOT_ON_S3_RESUME},
      {"S4", BOOT_ON_S4_RESUME},
      {"S5", BOOT_ON_S5_RESUME},
      {"MFG_MODE", BOOT_WITH_MFG_MODE_SETTINGS},
      {"RECOVERY", BOOT_IN_RECOVERY_MODE},
      {"FLASH_UPDATE", BOOT_ON_FLASH_UPDATE}};
  return table;
}

const NameTable<EFI_STATUS> &statusTable() {
  static const NameTable<EFI_STATUS> table = {
      {"EFI_SUCCESS", EFI_SUCCESS},           {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},   {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR}, {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND}};
  return table;
}

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) {
    if (!text.empty()) {
      text += ", ";
    }
    text += w;
  }
  return text;
}

template <typename T> std::vector<std::string> names(const NameTable<T> &table) {
  std::vector<std::string> out;
  for (const auto &entry : table) {
    out.push_back(entry.first);
  }
  return out;
}

std::string typeName(const json &value) {
  return value.is_null() ? "null" : std::string(value.type_name());
}

// Builds the message for a refused word: the suggestion appears only when closest finds one, then
// come all allowed words. orElse adds forms the list cannot show, such as " or a number".
std::string unknown(const std::string &kind, const std::string &word,
                    const std::vector<std::string> &allowed, const char *orElse = "") {
  std::string near = closest(word, allowed);
  return "unknown " + kind + " '" + word + "'" +
         (near.empty() ? "" : " (did you mean '" + near + "'?)") + "; use " + joined(allowed) +
         orElse;
}

template <typename T>
std::optional<T> valueNamed(const NameTable<T> &table, const std::string &word) {
  for (const auto &[name, value] : table) {
    if (word == name) {
      return value;
    }
  }
  return std::nullopt;
}

template <typename T> std::optional<std::string> nameOf(const NameTable<T> &table, T value) {
  for (const auto &[name, v] : table) {
    if (v == value) {
      return name;
    }
  }
  return std::nullopt;
}

} // namespace

// Defines a function that returns a reference to its own static list. The words are variadic
// because each comma would otherwise start a new macro argument.
#define WORDS(function, ...)                                                                       \
  const std::vector<std::string> &function() {                                                     \
    static const std::vector<std::string> words = {__VA_ARGS__};                                   \
    return words;                                                                                  \
  }
WORDS(layouts, "image", "synthesize")
WORDS(osSteps, "scribble", "preserve")
WORDS(notifyOrders, "registration", "reverse")
WORDS(dispatchedWords, "default", "all", "none")
WORDS(courses, "nothing", "fresh", "reuse", "s3", "s3-no-record", "failed")
WORDS(callbackNames, "entry", "MemoryDiscoveredNotify", "EndOfPeiCopyNotify", "EndOfPeiFv2Notify")
#undef WORDS

void fail(const std::string &path, const std::string &what) {
  throw Error((path.empty() ? std::string("scenario") : path) + ": " + what);
}

std::string closest(const std::string &word, const std::vector<std::string> &candidates) {
  return toolcli::closest(word, candidates);
}

uint64_t number(const json &value, const std::string &path, uint64_t max) {
  uint64_t n = 0;
  switch (toolcli::jsonNumber(value, &n)) {
  case toolcli::NumberProblem::None:
    break;
  case toolcli::NumberProblem::Negative:
    fail(path, "must not be negative");
  case toolcli::NumberProblem::NotDigits:
    fail(path, "'" + value.get<std::string>() +
                   "' is not a number (an integer, \"0x...\" or a "
                   "decimal string)");
  case toolcli::NumberProblem::NotNumber:
    fail(path, "must be a number or a hex string, not " + typeName(value));
  }
  if (n > max) {
    fail(path, hex(n) + " exceeds " + hex(max));
  }
  return n;
}

std::string string(const json &value, const std::string &path) {
  if (!value.is_string()) {
    fail(path, "must be a string, not " + typeName(value));
  }
  return value.get<std::string>();
}

std::vector<uint8_t> hexBytes(const json &value, const std::string &path) {
  const std::string text = string(value, path);
  if (text.empty() || text.size() % 2 != 0 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    fail(path, "must be pairs of hex digits, such as \"E9FE\"");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string oneOf(const json &value, const std::string &path,
                  const std::vector<std::string> &allowed) {
  std::string word = string(value, path);
  if (std::find(allowed.begin(), allowed.end(), word) == allowed.end()) {
    fail(path, unknown("value", word, allowed));
  }
  return word;
}

namespace {
// A value of the table by its name, or a number; `kind` names it in messages.
template <typename T>
T namedValue(const json &value, const std::string &path, const NameTable<T> &table,
             const char *kind) {
  if (value.is_string()) {
    const std::string word = value.get<std::string>();
    if (const std::optional<T> named = valueNamed(table, word)) {
      return *named;
    }
    if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) {
      fail(path, unknown(kind, word, names(table), " or a number"));
    }
  }
  return static_cast<T>(number(value, path, 0xFFFFFFFFu));
}
} // namespace

EFI_BOOT_MODE bootMode(const json &value, const std::string &path) {
  return namedValue(value, path, bootModes(), "boot mode");
}

std::string bootModeName(EFI_BOOT_MODE mode) {
  return nameOf(bootModes(), mode).value_or(hex(mode));
}

EFI_STATUS status(const json &value, const std::string &path) {
  return namedValue(value, path, statusTable(), "status");
}

std::string statusName(EFI_STATUS s) { return nameOf(statusTable(), s).value_or(hex(s, 8)); }

// Walks the enumeration from 0 to Count, so the services must be numbered without gaps and Count
// must come last. When nothing matches, all holds every name for the message.
sim::Service service(const json &value, const std::string &path) {
  const std::string word = string(value, path);
  std::vector<std::string> all;
  for (unsigned i = 0; i < static_cast<unsigned>(sim::Service::Count); i++) {
    all.push_back(sim::serviceName(static_cast<sim::Service>(i)));
    if (word == all.back()) {
      return static_cast<sim::Service>(i);
    }
  }
  fail(path, unknown("service", word, all));
}

EFI_GUID guid(const json &value, const std::string &path) {
  try {
    return fvimage::parseGuid(string(value, path));
  } catch (const Error &) {
    // Error derives from std::runtime_error, so it has to be caught first. One thrown by string
    // already holds the path; the handler below would put the path in front a second time.
    throw;
  } catch (const std::runtime_error &e) {
    fail(path, e.what());
  }
}

} // namespace fvsim::values
