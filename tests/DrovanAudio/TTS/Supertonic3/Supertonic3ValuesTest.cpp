/*
 * Pins the texts, limits and refusals that callers of the Supertonic3 value types can see. Most
 * tests hold a table of cases and run one loop over it, so a new rule usually means one more row.
 * Refusals come in two types: decoding a config throws foundation::JsonError, while validating one
 * or loading a voice style throws Supertonic3Error, which is checked by kind and by text. The
 * voice-style test builds its documents mostly with styleJson, writes them to a temporary folder
 * and loads them from there, so encoding, decoding and shape checks are exercised together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TTS/Supertonic3/Supertonic3Config.h"
#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Supertonic3/Supertonic3VectorEstimator.h"
#include "TTS/Supertonic3/Supertonic3Voice.h"
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using Kind = Supertonic3Error::Kind;

// Descriptions are compared whole, so a change of wording or punctuation in an error fails here.
// Kind and text are checked side by side, since a factory could set one correctly and the other
// wrongly.
TEST(Supertonic3ErrorTest, DescriptionsCarryTheirPayload) {
  // Order matters as well as content, because the list is part of an exact text. It holds 32
  // codes, the same number the constants test expects of availableLanguages, so a new language has
  // to be added in both places.
  const std::string languages =
      "en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, hi, hr, hu, id, it, lt, lv, nl, pl, "
      "pt, ro, ru, sk, sl, sv, tr, uk, vi, na";
  struct Case {
    Supertonic3Error error;
    Kind kind;
    std::string description;
  };
  // Dims passed as vectors are printed as a bracketed list, so {1, 8, 16} becomes [1, 8, 16].
  // invalidTensorShape takes both sides as ready text instead, which is how it can report len=3.
  // Its message repeats the word tensor because the test passes that word as the name and the
  // fixed wording contains it too.
  const std::vector<Case> cases = {
      {Supertonic3Error::modelFileNotFound("Vocoder.mlmodelc"), Kind::modelFileNotFound,
       "Supertonic3 model file not found: Vocoder.mlmodelc"},
      {Supertonic3Error::corruptedModel("Vocoder.mlmodelc", "bad spec"), Kind::corruptedModel,
       "Supertonic3 model appears corrupted: Vocoder.mlmodelc (bad spec)"},
      {Supertonic3Error::downloadFailed("offline"), Kind::downloadFailed,
       "Supertonic3 download failed: offline"},
      {Supertonic3Error::unsupportedLanguage("zh"), Kind::unsupportedLanguage,
       "Supertonic3 unsupported language 'zh'. Available: " + languages},
      {Supertonic3Error::voiceStyleLoadFailed("/v/M1.json", "gone"), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at /v/M1.json: gone"},
      {Supertonic3Error::voiceStyleShapeMismatch("style_dp", {1, 8, 16}, {1, 8}),
       Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8]"},
      {Supertonic3Error::unicodeIndexerLoadFailed("x"), Kind::unicodeIndexerLoadFailed,
       "Supertonic3 unicode_indexer.json load failed: x"},
      {Supertonic3Error::configLoadFailed("y"), Kind::configLoadFailed,
       "Supertonic3 tts.json load failed: y"},
      {Supertonic3Error::textTooLong(1234, 128), Kind::textTooLong,
       "Supertonic3 input chunk has 1234 chars; max chunk length is 128."},
      {Supertonic3Error::inferenceFailed("vocoder", "missing 'wav' output"), Kind::inferenceFailed,
       "Supertonic3 vocoder inference failed: missing 'wav' output"},
      {Supertonic3Error::invalidTensorShape("tensor", "[1, 50, 256]", "len=3"),
       Kind::invalidTensorShape,
       "Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=3"},
      {Supertonic3Error::notInitialized(), Kind::notInitialized,
       "Supertonic3 manager has not been initialized. Call initialize() first."},
      {Supertonic3Error::emptyText(), Kind::emptyText,
       "Supertonic3 received empty text after normalization."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorCase(), c.kind);
    EXPECT_EQ(c.error.description(), c.description);
  }
  // The stage stays readable apart from the text, so a caller can tell which step failed without
  // parsing the description.
  EXPECT_EQ(Supertonic3Error::inferenceFailed("vocoder", "x").stage(), "vocoder");
}

TEST(Supertonic3ConstantsTest, LanguagesAndChunkLimits) {
  EXPECT_EQ(Supertonic3Constants::availableLanguages.size(), 32u);
  struct Case {
    const char* code;
    bool available;
    int limit;
  };
  // Korean and Japanese get the shorter limit of 57, the other codes here 70. Codes are matched by
  // exact case: KO is not available and falls to 70 rather than 57. An unknown or empty code still
  // gets a limit and no exception, so maxChunkLength does not replace the isAvailableLanguage
  // check.
  for (const Case& c :
       {Case{"en", true, 70}, Case{"ko", true, 57}, Case{"ja", true, 57}, Case{"na", true, 70},
        Case{"zh", false, 70}, Case{"EN", false, 70}, Case{"KO", false, 70}, Case{"", false, 70}}) {
    EXPECT_EQ(Supertonic3Constants::isAvailableLanguage(c.code), c.available) << c.code;
    EXPECT_EQ(Supertonic3Constants::maxChunkLength(c.code), c.limit) << c.code;
  }
}

TEST(Supertonic3ConfigTest, DecodesAllOrNothing) {
  struct Case {
    const char* json;
    bool decodes;
    // Read for decoding rows alone; refused rows leave it value-initialized.
    Supertonic3Config expected;
  };
  // The order is sampleRate and baseChunkSize, then chunkCompressFactor and latentDim. All four
  // numbers differ from the defaults (44100, 512, 6, 24), so a decoder that quietly fell back to a
  // default would be caught.
  const Supertonic3Config custom{{24000, 256}, {4, 32}};
  // One bad field refuses the whole document: nothing is filled in from the defaults. The bad rows
  // cover a missing object, a missing key, a number in quotes, 99999999999, which does not fit a
  // 32-bit int, zero and negative values, null in place of an object, an array at the top and text
  // that breaks off.
  const std::vector<Case> cases = {
      {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
       true, custom},
      // Extra keys beside and inside the objects are ignored.
      {R"({"x": 1, "ae": {"sample_rate": 24000, "base_chunk_size": 256, "y": [1]},
           "ttl": {"latent_dim": 32, "chunk_compress_factor": 4, "z": "q"}})",
       true, custom},
      {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256}})", false, {}},
      {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": 4}})",
       false,
       {}},
      // A fraction is not an integer, even a whole one.
      {R"({"ae": {"sample_rate": 24000.0, "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
       false,
       {}},
      {R"({"ae": {"sample_rate": "24000", "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
       false,
       {}},
      {R"({"ae": {"sample_rate": 99999999999, "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
       false,
       {}},
      {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 0},
           "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})",
       false,
       {}},
      {R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256},
           "ttl": {"chunk_compress_factor": -6, "latent_dim": 32}})",
       false,
       {}},
      {R"({"ae": null, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}})", false, {}},
      {R"([1, 2])", false, {}},
      {R"({"ae": )", false, {}},
  };
  for (const auto& c : cases) {
    if (c.decodes) {
      EXPECT_EQ(Supertonic3Config::decode(c.json), c.expected) << c.json;
    } else {
      // Another exception type fails the case as well, so zero and negative numbers must surface
      // here as JsonError, although validate() reports the same values as a Supertonic3Error.
      EXPECT_THROW(Supertonic3Config::decode(c.json), foundation::JsonError) << c.json;
    }
  }
}

TEST(Supertonic3ConfigTest, EncodesDefaultsInKeyOrderAndReadsThemBack) {
  // The output is compact, with no white space, and keeps a fixed key order: ae before ttl, and
  // sample_rate before base_chunk_size. Text comparison makes that order part of the contract,
  // though decode accepts the keys in another order.
  EXPECT_EQ(Supertonic3Config::defaults.encode(),
            R"({"ae":{"sample_rate":44100,"base_chunk_size":512},)"
            R"("ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
  // Values unlike the defaults show that the round trip carries each field, not just a default
  // that happens to match.
  const Supertonic3Config custom{{22050, 300}, {3, 16}};
  EXPECT_EQ(Supertonic3Config::decode(custom.encode()), custom);
  // Ties the two sources of the same numbers together: changing the sample rate or latent dim in
  // the constants without the config defaults fails here.
  EXPECT_EQ(Supertonic3Config::defaults.ae.sampleRate, Supertonic3Constants::sampleRate);
  EXPECT_EQ(Supertonic3Config::defaults.ttl.latentDim, Supertonic3Constants::latentDim);
}

// The synthesis area's configurations: a bad field is named with its value, and the text
// form lists every field.
TEST(Supertonic3ConfigTest, ValidationNamesTheBadFieldAndTheTextFormEveryField) {
  EXPECT_NO_THROW(Supertonic3Config::defaults.validate());
  EXPECT_EQ(Supertonic3Config::defaults.description(),
            "ae.sampleRate=44100 ae.baseChunkSize=512 ttl.chunkCompressFactor=6 ttl.latentDim=24");
  struct Case {
    // Spoils one field of a valid config, so the message can name no other field.
    std::function<void(Supertonic3Config&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Supertonic3Config& c) { c.ae.sampleRate = 0; },
       "ae.sampleRate must be greater than 0 (got 0)"},
      {[](Supertonic3Config& c) { c.ae.baseChunkSize = -512; },
       "ae.baseChunkSize must be greater than 0 (got -512)"},
      {[](Supertonic3Config& c) { c.ttl.chunkCompressFactor = 0; },
       "ttl.chunkCompressFactor must be greater than 0 (got 0)"},
      {[](Supertonic3Config& c) { c.ttl.latentDim = -1; },
       "ttl.latentDim must be greater than 0 (got -1)"},
  };
  for (const auto& c : cases) {
    // A copy, so that each case starts from valid values and the shared defaults stay untouched.
    auto config = Supertonic3Config::defaults;
    c.change(config);
    try {
      config.validate();
      // Reached when validate() returns without throwing. It records a failure and lets the
      // remaining cases run.
      ADD_FAILURE() << "accepted: " << config.description();
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.errorCase(), Kind::configLoadFailed);
      // The field message arrives wrapped twice: a latentDim of -1 gives "ttl.latentDim must be
      // greater than 0 (got -1)", behind "Invalid configuration: " and the prefix of
      // configLoadFailed.
      EXPECT_EQ(error.description(),
                "Supertonic3 tts.json load failed: Invalid configuration: " + c.message);
    }
  }
}

TEST(Supertonic3VoiceTest, NamesAndFiles) {
  EXPECT_EQ(Supertonic3Voices::allCases.size(), 10u);
  EXPECT_EQ(Supertonic3Voices::defaultVoice, Supertonic3Voice::m1);
  struct Case {
    const char* text;
    std::optional<Supertonic3Voice> byRaw;
    std::optional<Supertonic3Voice> byName;
  };
  // fromRawValue wants the exact spelling, while fromName also accepts lower case, so f2 is found
  // by name but not by raw value. Neither trims white space, and a number past the last voice,
  // such as M6, gives no value instead of a nearby voice.
  for (const Case& c :
       {Case{"F2", Supertonic3Voice::f2, Supertonic3Voice::f2},
        Case{"f2", std::nullopt, Supertonic3Voice::f2},
        Case{"m3", std::nullopt, Supertonic3Voice::m3},
        Case{"M5", Supertonic3Voice::m5, Supertonic3Voice::m5},
        Case{"M6", std::nullopt, std::nullopt}, Case{" M1", std::nullopt, std::nullopt},
        Case{"", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(Supertonic3Voices::fromRawValue(c.text), c.byRaw) << c.text;
    EXPECT_EQ(Supertonic3Voices::fromName(c.text), c.byName) << c.text;
  }
  // The file name includes its folder and is relative, so a caller has to join it to a base
  // directory.
  EXPECT_EQ(Supertonic3Voices::fileName(Supertonic3Voice::f4), "voice_styles/F4.json");
  EXPECT_EQ(Supertonic3Voices::rawValue(Supertonic3Voice::m1), "M1");
}

TEST(Supertonic3VectorEstimatorTest, VariantsAndEquality) {
  using Q = Supertonic3Quantization;
  using VE = Supertonic3VectorEstimator;
  struct Case {
    VE option;
    std::optional<std::string> variant;
  };
  // The variant is a prefix for the form, dyn or ane, followed by the quantization. fp16Dynamic
  // has no variant at all, so callers must handle the empty optional. The default option reads as
  // ane-int4.
  for (const Case& c :
       {Case{VE::dynamic(Q::int8), "dyn-int8"}, Case{VE::dynamic(Q::int4), "dyn-int4"},
        Case{VE::aneBucketed(Q::int6), "ane-int6"}, Case{VE::defaultOption(), "ane-int4"},
        Case{VE::fp16Dynamic(), std::nullopt}}) {
    EXPECT_EQ(c.option.variant(), c.variant);
  }
  EXPECT_EQ(VE::dynamic(Q::int8), VE::dynamic(Q::int8));
  // Equality takes both parts into account: the same quantization under another form differs, and
  // so does the same form with another quantization.
  EXPECT_NE(VE::dynamic(Q::int8), VE::aneBucketed(Q::int8));
  EXPECT_NE(VE::dynamic(Q::int8), VE::dynamic(Q::int6));
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator of macro arguments.
  EXPECT_EQ(VE::fp16Dynamic(), (VE{VE::Form::fp16Dynamic, Q::int8}));
  EXPECT_EQ(Supertonic3Quantizations::fromRawValue("int6"), Q::int6);
  EXPECT_EQ(Supertonic3Quantizations::fromRawValue("INT6"), std::nullopt);
}

// A voice-style document with the given dims, filled with values counted up from 0.
std::string styleJson(std::vector<int> ttlDims, std::vector<int> dpDims, int ttlRows = 50,
                      bool withDpType = true) {
  // Rows and width are passed apart from dims, so a document can claim a shape that its data does
  // not have. That is what the wrong-dims and short-data cases rely on.
  auto component = [](const std::vector<int>& dims, int rows, int width) {
    Supertonic3VoiceStyleData::Component c;
    c.dims = dims;
    c.type = "float32";
    c.data.emplace_back();
    // Counting runs on across rows, so a value equals its index once flattened: row 1, column 1 of
    // a 256-wide component holds 257.
    float next = 0;
    for (int r = 0; r < rows; ++r) {
      auto& row = c.data[0].emplace_back();
      for (int i = 0; i < width; ++i) row.push_back(next++);
    }
    return c;
  };
  Supertonic3VoiceStyleData data;
  data.styleTtl = component(ttlDims, ttlRows, 256);
  data.styleDp = component(dpDims, 8, 16);
  std::string json = data.encode();
  if (!withDpType) {
    // The search runs from the end, so it removes the last type entry and leaves the earlier one
    // in place. It depends on the compact output of encode(): if nothing matched, erase would
    // throw std::out_of_range.
    auto at = json.rfind(R"(,"type":"float32")");
    json.erase(at, std::string(R"(,"type":"float32")").size());
  }
  return json;
}

TEST(Supertonic3VoiceStyleTest, LoadsAndRefusesFiles) {
  foundation::TemporaryDirectory folder;
  // Returns the path it wrote, so writing can sit inside a load call or a table row.
  auto write = [&](const std::string& name, const std::string& text) {
    auto file = folder.path() / name;
    foundation::FileManager::writeFile(file, text);
    return file;
  };
  // A good file: the name loses only its last extension, values are flattened row by row.
  auto style =
      Supertonic3VoiceStyle::load(write("custom.voice.json", styleJson({1, 50, 256}, {1, 8, 16})));
  EXPECT_EQ(style.name, "custom.voice");
  // An ASSERT, because the next line indexes the vector and must not run when it is too short. The
  // size is 50 rows of 256 values.
  ASSERT_EQ(style.ttlValues.size(), 12800u);
  // Index 257 is the second value of the second row, so a column-by-column flattening would give
  // another number.
  EXPECT_EQ(style.ttlValues[257], 257.0f);
  EXPECT_EQ(style.dpValues.size(), 128u);
  EXPECT_EQ(style.ttlDims, (std::vector<int>{1, 50, 256}));
  EXPECT_EQ(style.dpDims, (std::vector<int>{1, 8, 16}));
  EXPECT_EQ(Supertonic3VoiceStyle::load(write("M2.json", styleJson({1, 50, 256}, {1, 8, 16}))).name,
            "M2");
  // Short data with the right dims loads; the synthesizer refuses it later.
  EXPECT_EQ(Supertonic3VoiceStyle::load(write("short.json", styleJson({1, 50, 256}, {1, 8, 16}, 3)))
                .ttlValues.size(),
            768u);

  struct Case {
    std::string file;
    Kind kind;
    // Just the start of the text, because what follows "decode: " or the path can be the wording
    // of the file system or the parser.
    std::string descriptionStart;
  };
  const std::string dir = folder.path().string();
  // Files are written while this table is built, before the loop loads the first one. Decoding
  // comes before the shape check: text.json has wrong dims too, yet it is reported as a load
  // failure. The value 1e39 in huge.json lies above the largest float, about 3.4e38.
  const std::vector<Case> cases = {
      {(folder.path() / "absent.json").string(), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + dir + "/absent.json: "},
      {write("ttl.json", styleJson({1, 50, 128}, {1, 8, 16})).string(),
       Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [1, 50, "
       "128]"},
      // Both wrong: only the first component is reported.
      {write("both.json", styleJson({50, 256}, {1, 16, 8})).string(), Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]"},
      {write("dp.json", styleJson({1, 50, 256}, {1, 8, 16, 1})).string(),
       Kind::voiceStyleShapeMismatch,
       "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 8, 16, 1]"},
      {write("notype.json", styleJson({1, 50, 256}, {1, 8, 16}, 50, false)).string(),
       Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + dir + "/notype.json: decode: "},
      {write("text.json", R"({"style_ttl": {"data": [[["a"]]], "dims": [1], "type": "f"}})")
           .string(),
       Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + dir + "/text.json: decode: "},
      {write("broken.json", "{").string(), Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + dir + "/broken.json: decode: "},
      // Beyond the float range: refused, never loaded as infinity.
      {write("huge.json", R"({"style_ttl": {"data": [[[1e39]]], "dims": [1, 50, 256], "type": "f"},
                             "style_dp": {"data": [[[1]]], "dims": [1, 8, 16], "type": "f"}})")
           .string(),
       Kind::voiceStyleLoadFailed,
       "Supertonic3 voice style load failed at " + dir +
           "/huge.json: decode: The data couldn\u2019t be read because it isn\u2019t in the "
           "correct "
           "format. (Parsed JSON number <1e+39> does not fit in Float.)"},
  };
  for (const auto& c : cases) {
    try {
      Supertonic3VoiceStyle::load(c.file);
      ADD_FAILURE() << c.file << " loaded";
    } catch (const Supertonic3Error& error) {
      EXPECT_EQ(error.errorCase(), c.kind) << c.file;
      // Cuts the description to the length of the expected start; on a mismatch the full text is
      // printed.
      EXPECT_EQ(error.description().substr(0, c.descriptionStart.size()), c.descriptionStart)
          << error.description();
    }
  }
}

}  // namespace
}  // namespace drovan
