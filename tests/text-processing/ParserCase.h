#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One row of a class-parser table: the input and what the parser must answer (nothing when
// the parser must decline).
struct ParserCase {
  std::string input;
  std::optional<std::string> expected;
};

using ParserFn = std::optional<std::string> (*)(std::string_view);

inline void expectCases(ParserFn parser, const std::vector<ParserCase>& cases) {
  for (const auto& c : cases) {
    auto got = parser(c.input);
    EXPECT_EQ(got, c.expected) << "input: \"" << c.input << "\"";
  }
}

inline const std::nullopt_t kNone = std::nullopt;
