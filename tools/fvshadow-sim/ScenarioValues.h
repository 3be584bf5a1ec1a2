// The values of a scenario, one reading of each: the strict check before a
// run (checkScenario) and the run itself use these, so that what the check
// lets through is what the run understands.
#pragma once

#include "fvimage/FvImage.h"
#include "sim/Sim.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace fvsim::values {

using nlohmann::json;

// A scenario value that cannot be used, with its JSON path in the message
// ("boots[2].mode: ...").
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const std::string &path, const std::string &what);

// A JSON integer or a string "0x..." or decimal, at most max.
[[nodiscard]] uint64_t number(const json &value, const std::string &path,
                              uint64_t max = UINT64_MAX);
[[nodiscard]] EFI_BOOT_MODE bootMode(const json &value, const std::string &path);
[[nodiscard]] std::string bootModeName(EFI_BOOT_MODE mode);
[[nodiscard]] EFI_STATUS status(const json &value, const std::string &path);
[[nodiscard]] std::string statusName(EFI_STATUS status);
[[nodiscard]] sim::Service service(const json &value, const std::string &path);
[[nodiscard]] EFI_GUID guid(const json &value, const std::string &path);
[[nodiscard]] std::string string(const json &value, const std::string &path);
// A string of hex digit pairs ("E9FE"), at least one byte.
[[nodiscard]] std::vector<uint8_t> hexBytes(const json &value, const std::string &path);
// One of `allowed`; the message lists them.
[[nodiscard]] std::string oneOf(const json &value, const std::string &path,
                                const std::vector<std::string> &allowed);

// The closest of `candidates` to `word` when it is a plausible typo of it,
// else "".
[[nodiscard]] std::string closest(const std::string &word,
                                  const std::vector<std::string> &candidates);

// Values of the enumerated keys.
[[nodiscard]] const std::vector<std::string> &layouts();         // layout
[[nodiscard]] const std::vector<std::string> &osSteps();         // os
[[nodiscard]] const std::vector<std::string> &notifyOrders();    // notifyOrder
[[nodiscard]] const std::vector<std::string> &dispatchedWords(); // dispatched, as a string
[[nodiscard]] const std::vector<std::string> &courses();         // expect.course
[[nodiscard]] const std::vector<std::string> &callbackNames();   // keys of statuses

} // namespace fvsim::values
