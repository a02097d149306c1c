#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TTS/Shared/ByteLevelBpe.h"

namespace drovan {
namespace {

using byte_level_bpe::MergeRanks;

TEST(ByteLevelBpe, MergeRanksKeepEveryRulesPosition) {
  const struct {
    const char* rules;
    MergeRanks expected;
  } cases[] = {
      {R"([])", {}},
      {R"(["a b", ["c", "d"]])", {{"a b", 0}, {"c d", 1}}},
      // Anything else is skipped but still counted.
      {R"([7, ["a"], ["a", "b", "c"], ["a", 1], null, "x y"])", {{"x y", 5}}},
      // A rule seen again takes its later rank, whichever way it is written.
      {R"(["a b", "c d", ["a", "b"]])", {{"a b", 2}, {"c d", 1}}},
      // A string rule is taken as it is, spaces and all.
      {R"(["#version: 0.2", " a"])", {{"#version: 0.2", 0}, {" a", 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byte_level_bpe::mergeRanks(nlohmann::json::parse(c.rules)), c.expected) << c.rules;
    EXPECT_EQ(byte_level_bpe::mergeRanks(nlohmann::ordered_json::parse(c.rules)), c.expected)
        << c.rules;
  }
}

}  // namespace
}  // namespace drovan
