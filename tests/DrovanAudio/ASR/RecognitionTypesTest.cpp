/*
 * Pins down the value types of recognition: how a configuration corrects, validates and describes
 * itself, how errors read, how a result goes to JSON and back, and how token pieces become timed
 * words. Construction and validation are separate steps: the constructor quietly raises two values
 * that are too low, while fields set afterwards are checked when validate is called. The tests
 * share no state and need no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "ASR/Types/ASRConfig.h"
#include "ASR/Types/ASRError.h"
#include "ASR/Types/ASRResult.h"
#include "ASR/Types/WordTiming.h"

namespace drovan {
namespace {

TEST(ASRConfigTest, ConstructorClampsWorkersAndSeamGap) {
  // At least one worker is kept and the gap has a floor of 0.5, so 0 workers become 1 and a gap of
  // 0.2 becomes 0.5. Not-a-number must also end as 0.5; it fails ordered comparisons, so a plain
  // "less than" check would let it through.
  struct Case {
    int workers;
    double gap;
    int storedWorkers;
    double storedGap;
  } cases[] = {{0, 0.2, 1, 0.5},
               {-3, 0.75, 1, 0.75},
               {2, std::numeric_limits<double>::quiet_NaN(), 2, 0.5},
               {1, 0.5, 1, 0.5}};
  for (const auto& c : cases) {
    ASRConfig cfg(16000, TdtConfig::defaultConfig(), 1024, c.workers, true, 480000, std::nullopt,
                  false, true, c.gap);
    EXPECT_EQ(cfg.parallelChunkConcurrency, c.storedWorkers);
    EXPECT_EQ(cfg.seamGapRepairMinGapSeconds, c.storedGap);
  }
}

TEST(ASRConfigTest, MelContextAndBlankIdCopies) {
  EXPECT_TRUE(ASRConfig::defaultConfig().melChunkContext());
  ASRConfig off(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000, false);
  EXPECT_FALSE(off.melChunkContext());

  const auto& base = ASRConfig::defaultConfig();
  EXPECT_EQ(base.withTdtBlankId(8192), base);
  auto changed = base.withTdtBlankId(1024);
  EXPECT_EQ(changed.tdtConfig.blankId, 1024);
  // Putting the one field back and comparing whole objects shows that the copy differed in nothing
  // else.
  changed.tdtConfig.blankId = 8192;
  EXPECT_EQ(changed, base);
}

// Every field outside its range is refused with its name; the description is one line that
// names every setting.
TEST(ASRConfigTest, ValidationNamesTheFieldAndTheDescriptionIsOneLine) {
  EXPECT_NO_THROW(ASRConfig::defaultConfig().validate());
  struct Case {
    const char* field;
    std::function<void(ASRConfig&)> spoil;
  };
  const Case cases[] = {
      {"sampleRate", [](ASRConfig& c) { c.sampleRate = 0; }},
      {"encoderHiddenSize", [](ASRConfig& c) { c.encoderHiddenSize = -1; }},
      {"streamingThreshold", [](ASRConfig& c) { c.streamingThreshold = -1; }},
      {"maxSymbolsPerStep", [](ASRConfig& c) { c.tdtConfig.maxSymbolsPerStep = -1; }},
      {"durationBins", [](ASRConfig& c) { c.tdtConfig.durationBins.clear(); }},
      {"durationBins",
       [](ASRConfig& c) {
         // One negative entry is enough to refuse the list, even after a valid 0.
         c.tdtConfig.durationBins = {0, -2};
       }},
      {"blankId", [](ASRConfig& c) { c.tdtConfig.blankId = -1; }},
      {"boundarySearchFrames", [](ASRConfig& c) { c.tdtConfig.boundarySearchFrames = -1; }},
      {"maxTokensPerChunk", [](ASRConfig& c) { c.tdtConfig.maxTokensPerChunk = -1; }},
      {"consecutiveBlankLimit", [](ASRConfig& c) { c.tdtConfig.consecutiveBlankLimit = -1; }},
  };
  for (const auto& c : cases) {
    // A fresh default for each case leaves one field out of range, so the name in the message can
    // only come from that field.
    ASRConfig config;
    c.spoil(config);
    try {
      config.validate();
      ADD_FAILURE() << c.field << " was accepted";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
      EXPECT_NE(e.description().find(std::string("Invalid configuration: ") + c.field),
                std::string::npos)
          << e.description();
    }
  }

  ASRConfig config(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000, false);
  const std::string text = config.description();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  for (const char* part : {"sampleRate=16000", "parallelChunkConcurrency=4", "melChunkContext=off",
                           "seamGapRepairMinGapSeconds=0.5", "durationBins=[0, 1, 2, 3, 4]",
                           "blankId=8192", "consecutiveBlankLimit=5"})
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
}

TEST(ASRErrorTest, DescriptionsJoinTheirParts) {
  EXPECT_EQ(ASRError::fileAccessFailed("/tmp/a b.wav", "No such file").description(),
            "Failed to access audio file at /tmp/a b.wav: No such file");
  EXPECT_EQ(ASRError::processingFailed("x").description(), "ASR processing failed: x");
  // This message is passed through without a prefix, unlike the two above.
  EXPECT_EQ(ASRError::unsupportedPlatform("needs 15").description(), "needs 15");
  EXPECT_EQ(ASRError::invalidAudioData().description(),
            "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
}

TEST(ASRResultTest, JsonWritesOnlyPresentKeysInOrderAndRoundTrips) {
  ASRResult bare;
  bare.text = "hi";
  bare.confidence = 0.5f;
  bare.duration = 2.0;
  bare.processingTime = 0.25;
  // The ordered type keeps keys as they are written; the default nlohmann type would sort them by
  // name.
  nlohmann::ordered_json j = bare;
  // Unset optional fields leave no key at all, not a null. The values 0.5 and 0.25 are exact in
  // binary, so the comparison after the round trip can be exact too.
  EXPECT_EQ(j.dump(), R"({"text":"hi","confidence":0.5,"duration":2.0,"processingTime":0.25})");
  EXPECT_EQ(j.get<ASRResult>(), bare);
  // Audio length over processing time: 2.0 / 0.25 = 8.
  EXPECT_FLOAT_EQ(bare.rtfx(), 8.0f);

  ASRResult full = bare;
  full.tokenTimings = std::vector<TokenTiming>{{"\xE2\x96\x81hi", 7, 0.0, 0.08, 0.75f}};
  full.ctcDetectedTerms = std::vector<std::string>{"Drovan"};
  full.ctcReplacements =
      std::vector<foundation::JsonBox>{nlohmann::ordered_json{{"original", "a"}}};
  nlohmann::ordered_json fj = full;
  std::vector<std::string> keys;
  for (auto it = fj.begin(); it != fj.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"text", "confidence", "duration", "processingTime",
                                      "tokenTimings", "ctcDetectedTerms", "ctcReplacements"}));
  EXPECT_EQ(fj.get<ASRResult>(), full);
}

TEST(ASRResultTest, DecodingRejectsMissingOrMistypedKeysAndIgnoresUnknownOnes) {
  // Whole numbers are accepted for the floating-point fields.
  auto ok = nlohmann::ordered_json::parse(
      R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"extra":true})");
  EXPECT_NO_THROW(ok.get<ASRResult>());
  // In turn: text missing, text of the wrong type, an object where a list is due, a fractional
  // token id, and a list in place of the whole object. All must surface as the JSON library's own
  // exception.
  for (
      const char* bad :
      {R"({"confidence":1,"duration":1,"processingTime":1})",
       R"({"text":3,"confidence":1,"duration":1,"processingTime":1})",
       R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":{}})",
       R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"x","tokenId":1.5,"startTime":0,"endTime":0,"confidence":0}]})",
       R"([1,2])"}) {
    EXPECT_THROW(nlohmann::ordered_json::parse(bad).get<ASRResult>(), nlohmann::json::exception)
        << bad;
  }
}

TEST(WordTimingsTest, GroupsPiecesIntoWords) {
  const std::string mark = "\xE2\x96\x81";
  using W = std::vector<WordTiming>;
  EXPECT_TRUE(buildWordTimings({}).empty());
  // The blank between the two pieces is skipped, so "hello" runs from the start of "he" at 0.0 to
  // the end of "llo" at 0.2.
  EXPECT_EQ(buildWordTimings({{mark + "he", 1, 0.0, 0.1, 1},
                              {"<blank>", 2, 0.1, 0.1, 1},
                              {"llo", 3, 0.1, 0.2, 1},
                              {mark + "world", 4, 0.3, 0.4, 1}}),
            (W{{"hello", 0.0, 0.2}, {"world", 0.3, 0.4}}));
  // A first piece without a mark still opens a word, and a leading space opens one just as the
  // mark does.
  EXPECT_EQ(buildWordTimings({{"lo", 1, 0.0, 0.1, 1}, {" there", 2, 0.2, 0.3, 1}}),
            (W{{"lo", 0.0, 0.1}, {"there", 0.2, 0.3}}));
  // A bare mark adds neither text nor time: the word starts at 0.5, not 0.0.
  EXPECT_EQ(buildWordTimings({{mark, 1, 0.0, 0.1, 1}, {"a", 2, 0.5, 0.6, 1}}),
            (W{{"a", 0.5, 0.6}}));
  // Trailing white space is trimmed, and the empty piece does not stretch the end from 0.1 to 0.2.
  EXPECT_EQ(buildWordTimings({{mark + "x\t", 1, 0.0, 0.1, 1}, {"", 2, 0.1, 0.2, 1}}),
            (W{{"x", 0.0, 0.1}}));
}

}  // namespace
}  // namespace drovan
