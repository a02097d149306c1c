/*
 * Pins down how the pack's config.json is decoded, validated, turned into call plans and written
 * back. The tests start from one valid JSON document and alter it, so a failure can be traced to a
 * single change. decode checks keys and types from text, while load reads a file and additionally
 * refuses configs that do not fit the expected backbone.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioPackConfig.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

using Json = nlohmann::json;
using Plan = LFM3AudioPackConfig::CallPlan;
using test_support::audio::TempDir;

// Also marks what has to stay tolerated: unknown keys ("extra", "unknown"), an integer theta, an
// empty bucket list and a third rope entry. Functions without a "span" fall back to cache_len,
// here 64.
Json validConfig() {
  return Json::parse(R"({
    "hidden_size": 2048, "vocab_size": 8, "head_dim": 4, "cache_len": 64, "fifo_len": 4,
    "sliding_window": 8, "extra": [1, 2],
    "rope": {"full": {"theta": 1000000.0, "pairs": 2}, "sliding": {"theta": 10000, "pairs": 1},
             "other": {"theta": 1, "pairs": 1}},
    "embedding": {"file": "embed.bin", "shape": [8, 2048]},
    "stages": [
      {"package": "Stage0.mlpackage", "functions": [{"name": "early", "q": 1, "role": "decode"}]},
      {"package": "Stage1", "functions": [
        {"name": "d1", "q": 1, "role": "decode", "span": 32},
        {"name": "d1b", "q": 1, "role": "decode", "calls": ["d1", "d1"]},
        {"name": "p16", "q": 16, "role": "prefill", "calls": ["p16", "x"], "unknown": true},
        {"name": "d1c", "q": 1, "role": "Decode"},
        {"name": "aux", "q": 1, "role": "hidden"}]}],
    "prefill": {"buckets": [], "pad_first": true},
    "head": {"package": "Head.mlpackage"}
  })");
}

// Goes through a real file because load takes a path. The stream is a temporary, so its content is
// flushed before load opens the file.
std::string loadError(const Json& config) {
  TempDir dir;
  std::ofstream(dir / "config.json") << config.dump();
  try {
    LFM3AudioPackConfig::load(dir / "config.json");
  } catch (const platform::Error& e) {
    return e.description();
  }
  return "(loaded)";
}

TEST(LFM3AudioPackConfigTest, ValidationRefusesOtherBackbones) {
  // If the baseline itself did not load, the refusals below would prove nothing about their
  // faults.
  EXPECT_EQ(loadError(validConfig()), "(loaded)");
  const std::function<void(Json&)> faults[] = {
      [](Json& c) { c["hidden_size"] = 1024; },
      [](Json& c) { c["rope"].erase("sliding"); },
      [](Json& c) { c["rope"].erase("full"); },
      [](Json& c) { c["stages"] = Json::array(); },
  };
  for (const auto& fault : faults) {
    Json config = validConfig();
    fault(config);
    EXPECT_EQ(loadError(config), "Invalid LFM3-Audio model: unexpected backbone pack config");
  }
  TempDir dir;
  try {
    LFM3AudioPackConfig::load(dir / "assets" / "config.json");
    FAIL();
  } catch (const LFM3AudioError& e) {
    // The message carries the bare file name, without the "assets" folder that was part of the
    // path.
    EXPECT_EQ(e.description(), "LFM3-Audio model not found: config.json");
  }
}

TEST(LFM3AudioPackConfigTest, StrictDecodingOfRequiredAndOptionalKeys) {
  // Absent and null "topk" both decode to nothing; everything below fails to decode.
  Json config = validConfig();
  EXPECT_FALSE(LFM3AudioPackConfig::decode(config.dump()).topk);
  config["topk"] = nullptr;
  EXPECT_FALSE(LFM3AudioPackConfig::decode(config.dump()).topk);
  config["topk"] = {{"k", 4}, {"chunks", 2}, {"chunk_size", 4}};
  const auto withTopK = LFM3AudioPackConfig::decode(config.dump());
  ASSERT_TRUE(withTopK.topk);
  EXPECT_EQ(withTopK.topk->chunkSize, 4);

  const std::function<void(Json&)> faults[] = {
      [](Json& c) {
        // The block may be absent as a whole, but once present it needs all its keys; here
        // chunk_size is missing.
        c["topk"] = {{"k", 4}, {"chunks", 2}};
      },
      [](Json& c) { c["vocab_size"] = "8"; },
      [](Json& c) { c["cache_len"] = nullptr; },
      [](Json& c) { c.erase("head"); },
      [](Json& c) { c["prefill"]["pad_first"] = 1; },
      [](Json& c) { c["stages"][0]["functions"][0].erase("role"); },
      [](Json& c) { c["stages"][1]["functions"][0]["calls"] = Json::array({1}); },
  };
  for (const auto& fault : faults) {
    Json broken = validConfig();
    fault(broken);
    EXPECT_ANY_THROW(LFM3AudioPackConfig::decode(broken.dump())) << broken.dump();
  }
  EXPECT_ANY_THROW(LFM3AudioPackConfig::decode("{"));
}

// A plan holds q, span and one function name per stage. In the last stage, "d1" lists no calls, so
// its name is repeated for both stages with span 32. "d1b" yields the same list and is dropped
// even though its span would be 64, so duplicates are judged by calls alone. "p16" keeps its
// explicit list, and "x" passes although no stage defines it.
TEST(LFM3AudioPackConfigTest, CallPlansFromTheLastStage) {
  const auto config = LFM3AudioPackConfig::decode(validConfig().dump());
  EXPECT_EQ(config.rope.size(), 3u);
  EXPECT_EQ(config.rope.at("full").pairs, 2);
  // "d1b" repeats the call list of "d1"; "Decode" and "hidden" are not plan roles.
  EXPECT_EQ(config.callPlans(), (std::vector<Plan>{{1, 32, {"d1", "d1"}}, {16, 64, {"p16", "x"}}}));

  auto three = validConfig();
  // Appending a copy of stage 0 makes "early" the last stage's function. Three stages then give
  // three repeats, and the plans from the former last stage disappear.
  three["stages"].push_back(three["stages"][0]);
  EXPECT_EQ(LFM3AudioPackConfig::decode(three.dump()).callPlans(),
            (std::vector<Plan>{{1, 64, {"early", "early", "early"}}}));
}

TEST(LFM3AudioPackConfigTest, EncodingRoundTrips) {
  Json config = validConfig();
  config["topk"] = {{"k", 4}, {"chunks", 2}, {"chunk_size", 4}};
  const auto decoded = LFM3AudioPackConfig::decode(config.dump());
  const auto text = decoded.encoded();
  // Offset 1 is right after the opening brace, so hidden_size must come first. Sorted keys would
  // put cache_len there instead.
  EXPECT_EQ(text.find("\"hidden_size\""), 1u);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  const auto again = LFM3AudioPackConfig::decode(text);
  // Compares encoded text with encoded text, since the input's unknown keys are lost in the first
  // pass.
  EXPECT_EQ(again.encoded(), text);
  EXPECT_EQ(again.callPlans(), decoded.callPlans());
  // An absent topk is left out of the output, not written as null.
  EXPECT_FALSE(
      Json::parse(LFM3AudioPackConfig::decode(validConfig().dump()).encoded()).contains("topk"));
}

}  // namespace
}  // namespace drovan
