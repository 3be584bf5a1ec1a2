// The one reading of a number that every tool's options, image descriptions
// and scenarios share.
#include "tools/common/Number.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(Number, TextIsHexAfter0xOrDecimalAndNothingElse) {
  struct Case {
    const char *text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"0x1F", 0x1F},
      {"0X1f", 0x1F},
      {"010", 10}, // decimal, never octal
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12x", std::nullopt},
      {"0b1", std::nullopt},
      {"0x-1", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(toolcli::wholeNumber(c.text), c.value) << "'" << c.text << "'";
  }
}

TEST(Number, JsonIsANonNegativeIntegerOrSuchText) {
  struct Case {
    nlohmann::json value;
    toolcli::NumberProblem problem;
    uint64_t number;
  };
  const Case cases[] = {
      {5, toolcli::NumberProblem::None, 5},
      {UINT64_MAX, toolcli::NumberProblem::None, UINT64_MAX},
      {"0x10", toolcli::NumberProblem::None, 16},
      {-1, toolcli::NumberProblem::Negative, 0},
      {"x", toolcli::NumberProblem::NotDigits, 0},
      {"-1", toolcli::NumberProblem::NotDigits, 0},
      {1.5, toolcli::NumberProblem::NotNumber, 0},
      {true, toolcli::NumberProblem::NotNumber, 0},
      {nullptr, toolcli::NumberProblem::NotNumber, 0},
      {nlohmann::json::array({1}), toolcli::NumberProblem::NotNumber, 0},
  };
  for (const Case &c : cases) {
    uint64_t n = 0;
    EXPECT_EQ(toolcli::jsonNumber(c.value, &n), c.problem) << c.value.dump();
    if (c.problem == toolcli::NumberProblem::None) {
      EXPECT_EQ(n, c.number) << c.value.dump();
    }
  }
}

} // namespace
