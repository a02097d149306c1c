/*
 * Checks how a metadata JSON file becomes a streaming configuration, and how a tokenizer file
 * turns ids into text and a language. Reading fills in a value for a key that is absent or of the
 * wrong type, deriving some from values already read, and refuses numbers that are out of range.
 * The fixture writes a test's JSON into a temporary directory and reads it back through the real
 * file path. The tokenizer fixture builds on it and loads one small vocabulary before each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualStreamingConfig.h"
#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"
#include "ASR/Types/ASRError.h"
#include "foundation/FileError.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using Shape = std::vector<std::int64_t>;

class NemotronMultilingualStreamingConfigTest : public ::testing::Test {
 protected:
  // The unnamed stream is closed at the end of its statement, so the text is written out before
  // the path is handed on. Binary mode keeps the bytes as given.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  NemotronMultilingualStreamingConfig read(const std::string& json) {
    return NemotronMultilingualStreamingConfig::read(write("metadata.json", json));
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(NemotronMultilingualStreamingConfigTest, EmptyObjectGivesTheBuiltInValues) {
  const NemotronMultilingualStreamingConfig defaults;
  // 112 frames of 160 samples, which at 16000 samples a second is the 1120 ms held in chunkMs.
  EXPECT_EQ(defaults.chunkSamples(), 17920);
  EXPECT_NO_THROW(defaults.validate());
  const auto empty = read("{}");
  EXPECT_EQ(empty.sampleRate, 16000);
  EXPECT_EQ(empty.melFeatures, 128);
  EXPECT_EQ(empty.chunkMelFrames, 112);
  EXPECT_EQ(empty.chunkMs, 1120);
  EXPECT_EQ(empty.preEncodeCache, 9);
  EXPECT_EQ(empty.totalMelFrames, 121);
  EXPECT_EQ(empty.vocabSize, 13087);
  EXPECT_EQ(empty.blankIdx, 13087);
  EXPECT_EQ(empty.encoderDim, 1024);
  EXPECT_EQ(empty.decoderHidden, 640);
  EXPECT_EQ(empty.decoderLayers, 2);
  EXPECT_EQ(empty.cacheChannelShape, (Shape{1, 24, 56, 1024}));
  EXPECT_EQ(empty.cacheTimeShape, (Shape{1, 24, 1024, 8}));
  EXPECT_EQ(empty.numPrompts, 128);
  EXPECT_EQ(empty.defaultPromptId, 101);
  EXPECT_EQ(empty.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
  EXPECT_TRUE(empty.langTagTokenIds.empty());
}

TEST_F(NemotronMultilingualStreamingConfigTest, FallbacksDeriveFromWhatWasRead) {
  struct Case {
    const char* json;
    std::int64_t chunkMs, totalMelFrames, chunkSamples, blankIdx, melFeatures;
  };
  // A value of the wrong type counts as absent: "56" as a string leaves 112 frames in place, while
  // 56.0 is taken as 56. From 56 frames follow 560 ms, a total of 56 + 9 = 65 and 56 * 160 = 8960
  // samples. A missing blank_idx takes the vocabulary size that was read, 4000, but an explicit 0
  // is kept.
  const Case cases[] = {
      // The 9 added for the total is a constant, whatever the pre-encode cache says.
      {R"({"chunk_mel_frames": 56, "pre_encode_cache": 3})", 560, 65, 8960, 13087, 128},
      {R"({"chunk_mel_frames": 56.0})", 560, 65, 8960, 13087, 128},
      {R"({"chunk_mel_frames": "56", "chunk_ms": 999})", 999, 121, 17920, 13087, 128},
      {R"({"vocab_size": 4000})", 1120, 121, 17920, 4000, 128},
      {R"({"vocab_size": 4000, "blank_idx": "4001"})", 1120, 121, 17920, 4000, 128},
      {R"({"vocab_size": 4000, "blank_idx": 0})", 1120, 121, 17920, 0, 128},
      {R"({"blank_idx": 2.5, "mel_features": "80"})", 1120, 121, 17920, 13087, 128},
      {R"({"mel_features": 80, "unknown": {"x": []}})", 1120, 121, 17920, 13087, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto config = read(c.json);
    EXPECT_EQ(config.chunkMs, c.chunkMs);
    EXPECT_EQ(config.totalMelFrames, c.totalMelFrames);
    EXPECT_EQ(config.chunkSamples(), c.chunkSamples);
    EXPECT_EQ(config.blankIdx, c.blankIdx);
    EXPECT_EQ(config.melFeatures, c.melFeatures);
  }

  // One bad element discards the whole value: the shape with "2" falls back, and "en" is lost
  // along with "de". A shape need not have four dimensions, and repeated tag ids merge in the set.
  const auto mixed = read(R"({"cache_time_shape": [1, "2", 3], "cache_channel_shape": [1, 2, 3],
                              "prompt_dictionary": {"en": 3, "de": "4"},
                              "lang_tag_token_ids": [5, 5, 7]})");
  EXPECT_EQ(mixed.cacheTimeShape, (Shape{1, 24, 1024, 8}));
  EXPECT_EQ(mixed.cacheChannelShape, (Shape{1, 2, 3}));
  EXPECT_EQ(mixed.promptDictionary, (std::map<std::string, std::int64_t>{{"auto", 101}}));
  EXPECT_EQ(mixed.langTagTokenIds, (std::set<std::int64_t>{5, 7}));
  EXPECT_EQ(read(R"({"lang_tag_token_ids": [5, "x"]})").langTagTokenIds.size(), 0u);
}

TEST_F(NemotronMultilingualStreamingConfigTest, UnreadableFilesFailWithTheirOwnErrors) {
  try {
    // Three failures stay distinct: valid JSON that is not an object, text that is not JSON, and a
    // file that is not there.
    read("[1, 2]");
    FAIL() << "an array was accepted";
  } catch (const ASRError& error) {
    EXPECT_EQ(error.description(),
              "ASR processing failed: Invalid multilingual metadata.json format");
  }
  EXPECT_THROW(read(""), foundation::JsonError);
  EXPECT_THROW(NemotronMultilingualStreamingConfig::read(dir_.path() / "absent.json"),
               foundation::FileError);
}

// Values that size arrays and copies, or that are kept in 32 bits, are refused by name; each
// would otherwise overflow a size, a product or a 32-bit field further on.
TEST_F(NemotronMultilingualStreamingConfigTest, RefusesValuesThatWouldMisSizeOrTruncate) {
  // 2147483648 is one above the largest signed 32-bit value, and 4294967296 would become 0 if cut
  // to 32 bits. Other rows are too large as a product, such as 1000000 features times 60000
  // frames, or 65536 cubed. The shape [-1, -1] multiplies to 1, so checking the product alone
  // would miss it. A pre-encode cache of 121 equals the default total frame count and is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"blank_idx": 2147483648})", "\"blank_idx\""},
      {R"({"blank_idx": -1})", "\"blank_idx\""},
      {R"({"vocab_size": 9000000000})", "\"vocab_size\""},
      {R"({"default_prompt_id": 2147483648})", "\"default_prompt_id\""},
      {R"({"default_prompt_id": -2147483649})", "\"default_prompt_id\""},
      {R"({"prompt_dictionary": {"en": 1099511627776}})", "\"prompt_dictionary\""},
      {R"({"lang_tag_token_ids": [7, -3]})", "\"lang_tag_token_ids\""},
      {R"({"lang_tag_token_ids": [4294967296]})", "\"lang_tag_token_ids\""},
      {R"({"mel_features": 0})", "\"mel_features\""},
      {R"({"mel_features": -128})", "\"mel_features\""},
      {R"({"chunk_mel_frames": 4611686018427387904})", "\"chunk_mel_frames\""},
      {R"({"chunk_mel_frames": 0})", "\"chunk_mel_frames\""},
      {R"({"chunk_ms": -1})", "\"chunk_ms\""},
      {R"({"total_mel_frames": 0})", "\"total_mel_frames\""},
      {R"({"total_mel_frames": 70000})", "\"total_mel_frames\""},
      {R"({"mel_features": 1000000, "total_mel_frames": 60000})", "\"total_mel_frames\""},
      {R"({"pre_encode_cache": 121})", "\"pre_encode_cache\""},
      {R"({"pre_encode_cache": -1})", "\"pre_encode_cache\""},
      {R"({"encoder_dim": 0})", "\"encoder_dim\""},
      {R"({"encoder_dim": 1073741824})", "\"encoder_dim\""},
      {R"({"decoder_hidden": -640})", "\"decoder_hidden\""},
      {R"({"decoder_layers": 0})", "\"decoder_layers\""},
      {R"({"decoder_layers": 1000000, "decoder_hidden": 1000000})", "\"decoder_layers\""},
      {R"({"cache_channel_shape": []})", "\"cache_channel_shape\""},
      {R"({"cache_channel_shape": [1, 0, 4]})", "\"cache_channel_shape\""},
      {R"({"cache_time_shape": [65536, 65536, 65536]})", "\"cache_time_shape\""},
      {R"({"cache_time_shape": [-1, -1]})", "\"cache_time_shape\""},
      {R"({"sample_rate": 0})", "\"sample_rate\""},
  };
  for (const auto& [json, key] : cases) {
    SCOPED_TRACE(json);
    try {
      read(json);
      ADD_FAILURE() << "accepted";
    } catch (const ASRError& error) {
      EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
      EXPECT_NE(error.description().find(key), std::string::npos) << error.description();
    }
  }
  // The edges themselves are fine.
  EXPECT_EQ(read(R"({"blank_idx": 2147483647})").blankIdx, 2147483647);
  EXPECT_EQ(read(R"({"default_prompt_id": -2147483648})").defaultPromptId, -2147483648LL);
  EXPECT_EQ(read(R"({"pre_encode_cache": 0})").preEncodeCache, 0);
}

TEST_F(NemotronMultilingualStreamingConfigTest, PromptIdCascade) {
  NemotronMultilingualStreamingConfig config;
  EXPECT_EQ(config.promptId(std::nullopt), 101);
  EXPECT_EQ(config.promptId("de"), 101);
  // Differs from the 101 under "auto", so that falling back to the default id can be told from
  // looking up "auto".
  config.defaultPromptId = 9;
  config.promptDictionary = {{"auto", 101}, {"en", 1},    {"pt-BR", 2},
                             {"zh", 3},     {"xx_YY", 4}, {"es-419", 5}};
  // The lookup ignores case and treats "_" like "-", so "pt_br" finds "pt-BR", yet a key written
  // as "xx_YY" is found too. If the full code is unknown its first part is tried: "zh-Hant-TW"
  // gives "zh". Empty parts are skipped, so "-en" counts as "en" and "-" as no language, and an
  // unknown code like "fr" gets 9.
  const std::pair<std::optional<std::string>, std::int64_t> cases[] = {
      {std::nullopt, 9}, {"", 9},           {"auto", 101}, {"en", 1},
      {"EN-gb", 1},      {"en_US", 1},      {"pt_br", 2},  {"PT-br", 2},
      {"pt-BR", 2},      {"zh-Hant-TW", 3}, {"xx_YY", 4},  {"es_419", 5},
      {"fr", 9},         {"-en", 1},        {"-", 9},      {"Auto", 101},
  };
  for (const auto& [language, expected] : cases) {
    SCOPED_TRACE(language.value_or("(none)"));
    EXPECT_EQ(config.promptId(language), expected);
  }
}

class NemotronMultilingualTokenizerTest : public NemotronMultilingualStreamingConfigTest {
 protected:
  void SetUp() override {
    // 10 and 11 are tag ids with pieces, 12 a tag id without a piece; "<de>" under 13 is an
    // ordinary piece because 13 is not a tag id.
    tokenizer_.emplace(write("tokenizer.json", R"({"1": "\u2581Hola", "2": "\u2581",
        "3": "\u2581mundo", "4": "!", "10": "<es>", "11": "<en>", "13": "<de>", "14": "<EN>",
        "15": "\tx\u2581\u2581"})"),
                       std::set<std::int64_t>{10, 11, 12, 14});
  }
  NemotronMultilingualDecoded decode(const std::vector<std::int64_t>& ids) const {
    return tokenizer_->decode(ids);
  }
  // Optional because it can be built only after SetUp has written the file.
  std::optional<NemotronMultilingualTokenizer> tokenizer_;
};

TEST_F(NemotronMultilingualTokenizerTest, DecodeKeepsTagsOutOfTheTextAndTakesTheFirstLanguage) {
  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;
    std::optional<std::string> language;
  };
  const Case cases[] = {
      {{}, "", std::nullopt},
      {{10, 1, 2, 3, 11}, "Hola mundo", "es"},
      {{12, 1, 11, 10}, "Hola", "en"},
      {{1, 13, 4}, "Hola<de>!", std::nullopt},
      {{99, 1, 99, 3}, "Hola mundo", std::nullopt},
      {{15, 1}, "x Hola", std::nullopt},
      {{2, 2, 2}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    const auto decoded = decode(c.ids);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_EQ(decoded.detectedLanguage, c.language);
  }
}

TEST_F(NemotronMultilingualTokenizerTest, TagLookupsAndRawPieces) {
  EXPECT_EQ(tokenizer_->langTagTokenId("es"), 10);
  // Lookup is by exact case: "EN" and "en" are separate tags with their own ids.
  EXPECT_EQ(tokenizer_->langTagTokenId("EN"), 14);
  EXPECT_EQ(tokenizer_->langTagTokenId("en"), 11);
  EXPECT_EQ(tokenizer_->langTagTokenId("de"), std::nullopt);  // its piece is not a tag id's
  EXPECT_EQ(tokenizer_->langTagTokenId("fr"), std::nullopt);
  EXPECT_EQ(tokenizer_->rawToken(2), "\u2581");
  EXPECT_EQ(tokenizer_->rawToken(12), std::nullopt);
  // Brackets come off only as a pair: "<>" gives an empty code, while a lone "<" is returned
  // unchanged because one character cannot serve as both ends.
  const std::pair<const char*, const char*> pieces[] = {
      {"<de>", "de"}, {"<>", ""}, {"<", "<"}, {">", ">"}, {"de", "de"}, {"<de", "<de"}};
  for (const auto& [piece, code] : pieces) {
    EXPECT_EQ(NemotronMultilingualTokenizer::languageCode(piece), code) << piece;
  }
  EXPECT_THROW(NemotronMultilingualTokenizer(dir_.path() / "absent.json", {}),
               foundation::FileError);
}

}  // namespace
}  // namespace drovan
