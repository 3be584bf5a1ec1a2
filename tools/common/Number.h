// The one reading of a number in the tools' command lines, image
// descriptions and scenarios: "0x" and hex digits, or decimal digits, nothing
// else (no sign, no octal, no spaces), and at most 64 bits; in JSON also a
// non-negative integer.
#pragma once

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

namespace toolcli {

// The whole of text as a number; nullopt when it is not one.
inline std::optional<uint64_t> wholeNumber(const std::string &text) {
  const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = isHex ? text.substr(2) : text;
  bool ok = !digits.empty() && digits.size() <= (isHex ? 16u : 20u);
  for (char c : digits) {
    ok = ok && (isHex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                      : std::isdigit(static_cast<unsigned char>(c)) != 0);
  }
  if (!ok) {
    return std::nullopt;
  }
  try {
    return std::stoull(digits, nullptr, isHex ? 16 : 10);
  } catch (const std::out_of_range &) {
    return std::nullopt; // 20 decimal digits past 2^64 - 1
  }
}

// Why a JSON value is not a number, for the caller's own message.
enum class NumberProblem {
  None,
  Negative,  // a negative integer
  NotDigits, // a string wholeNumber refuses
  NotNumber, // neither an integer nor a string
};

// A JSON integer or a string wholeNumber reads; *value holds it when the
// answer is NumberProblem::None.
inline NumberProblem jsonNumber(const nlohmann::json &json, uint64_t *value) {
  if (json.is_number_unsigned()) {
    *value = json.get<uint64_t>();
    return NumberProblem::None;
  }
  if (json.is_number_integer()) {
    if (json.get<int64_t>() < 0) {
      return NumberProblem::Negative;
    }
    *value = static_cast<uint64_t>(json.get<int64_t>());
    return NumberProblem::None;
  }
  if (json.is_string()) {
    const std::optional<uint64_t> n = wholeNumber(json.get<std::string>());
    if (!n) {
      return NumberProblem::NotDigits;
    }
    *value = *n;
    return NumberProblem::None;
  }
  return NumberProblem::NotNumber;
}

} // namespace toolcli
