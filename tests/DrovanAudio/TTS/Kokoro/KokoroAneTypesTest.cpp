/*
 * Checks the value types behind Kokoro ANE speech synthesis: variants, error texts, vocabulary,
 * voice packs, compute-unit presets, stage records and lexicons. Expected numbers and messages are
 * written out literally, so a change in wording, list order or row layout fails here. Tests that
 * need files share a fixture that writes small inputs into a temporary directory and hands the
 * paths to the loaders, while the others work on values in memory. The compute-unit test overrides
 * the operating system version through a static setter and has to clear it again before it ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TTS/Kokoro/KokoroAne.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"

namespace drovan {
namespace kokoro_ane_types_test {
namespace {

using Units = coreml::MLComputeUnits;

TEST(KokoroAneVariantTest, RawValuesReposVoicesAndLayout) {
  EXPECT_EQ(KokoroAneVariants::fromRawValue("english"), KokoroAneVariant::english);
  // Matching is exact: a capital, an abbreviation, the empty string and a trailing space each give
  // no value instead of falling back to a default.
  for (const char* text : {"English", "EN", "", "french "}) {
    EXPECT_FALSE(KokoroAneVariants::fromRawValue(text)) << text;
  }
  struct Row {
    KokoroAneVariant variant;
    Repo repo;
    const char* voice;
    bool subdir;
    std::size_t voices;
  };
  // Spanish and French share the English repository and need no voices subdirectory, yet each has
  // its own voice list and default voice.
  const Row rows[] = {{KokoroAneVariant::english, Repo::kokoroAne, "af_heart", false, 54},
                      {KokoroAneVariant::mandarin, Repo::kokoroAneZh, "zf_001", true, 103},
                      {KokoroAneVariant::japanese, Repo::kokoroAneJa, "jf_alpha", true, 5},
                      {KokoroAneVariant::spanish, Repo::kokoroAne, "ef_dora", false, 3},
                      {KokoroAneVariant::french, Repo::kokoroAne, "ff_siwis", false, 1}};
  // The raw name is fed back through fromRawValue, so both conversions have to agree. The last
  // check in the loop fails if a default voice is missing from its own variant's list.
  for (const auto& row : rows) {
    const auto name = KokoroAneVariants::rawValue(row.variant);
    EXPECT_EQ(KokoroAneVariants::fromRawValue(name), row.variant);
    EXPECT_TRUE(KokoroAneVariants::repo(row.variant) == row.repo) << name;
    EXPECT_EQ(KokoroAneVariants::defaultVoice(row.variant), row.voice);
    EXPECT_EQ(KokoroAneVariants::useVoicesSubdir(row.variant), row.subdir);
    const auto& voices = KokoroAneVariants::knownVoices(row.variant);
    EXPECT_EQ(voices.size(), row.voices) << name;
    EXPECT_NE(std::find(voices.begin(), voices.end(), row.voice), voices.end()) << name;
  }
  // List order is part of the contract. The Mandarin default zf_001 sits at index 3, behind three
  // other entries, so front() cannot be used to get the default voice.
  const auto& mandarin = KokoroAneConstants::mandarinVoices();
  EXPECT_EQ(mandarin.front(), "af_maple");
  EXPECT_EQ(mandarin[3], "zf_001");
  EXPECT_EQ(mandarin.back(), "zm_100");
  EXPECT_EQ(KokoroAneConstants::englishVoices().back(), "zm_yunyang");
  EXPECT_EQ(KokoroAneVersions::fromRawValue("v3"), KokoroAneVersion::v3);
  EXPECT_FALSE(KokoroAneVersions::fromRawValue("V3"));
}

TEST(KokoroAneErrorTest, DescriptionsAreTheFixedTexts) {
  // An empty voice list still prints the label, so the French message ends in "Available: " with a
  // trailing space. With two voices the names are joined by a comma and a space.
  const std::pair<KokoroAneError, std::string> cases[] = {
      {KokoroAneError::modelNotLoaded("albert"),
       "KokoroAne model 'albert' not loaded. Call initialize() first."},
      {KokoroAneError::downloadFailed("x"), "KokoroAne download failed: x"},
      {KokoroAneError::vocabMissing("/m/vocab.json"),
       "KokoroAne vocab.json not found at /m/vocab.json."},
      {KokoroAneError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
       "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
      {KokoroAneError::voicePackMissing("/v/a.bin"), "KokoroAne voice pack not found at /v/a.bin."},
      {KokoroAneError::voiceNotFound("zz", KokoroAneVariant::french, {}),
       "KokoroAne voice 'zz' is not available for the french variant. Available: "},
      {KokoroAneError::voiceNotFound("zz", KokoroAneVariant::spanish, {"ef_dora", "em_alex"}),
       "KokoroAne voice 'zz' is not available for the spanish variant. Available: ef_dora, "
       "em_alex"},
      {KokoroAneError::invalidVoicePack("bad"), "KokoroAne voice pack is invalid: bad"},
      {KokoroAneError::phonemeSequenceTooLong(600),
       "KokoroAne phoneme sequence has 600 characters (max 510)."},
      {KokoroAneError::inputProcessingFailed("why"), "KokoroAne input processing failed: why"},
      {KokoroAneError::acousticFramesExceedCap(2150, 2000),
       "KokoroAne PostAlbert produced T_a=2150 frames > MAX_FRAMES=2000. Chunk the input."},
      {KokoroAneError::predictionFailed("tail", "boom"), "KokoroAne stage 'tail' failed: boom"},
      {KokoroAneError::unexpectedOutputShape("prosody", "a", "b"),
       "KokoroAne stage 'prosody' returned unexpected shape (expected a, got b)."},
      {KokoroAneError::nonFiniteModelOutput("noise", "x_source_0"),
       "KokoroAne stage 'noise' returned non-finite values in 'x_source_0'. The CoreML runtime "
       "mis-executed the model on this OS (seen on iOS 27 betas)."},
      {KokoroAneError::audioConversionFailed("w"), "KokoroAne audio conversion failed: w"},
  };
  // Full strings are compared, which makes punctuation and the embedded numbers part of what
  // callers may rely on.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(KokoroAneConstantsTest, NonPhonemeScalars) {
  // One offending character is enough: "abc1" holds three accepted letters and one digit, and is
  // flagged. A plain space passes while tab and newline do not, and the combining tilde in the
  // French sample is accepted along with its base letter.
  const std::pair<const char*, bool> cases[] = {
      {"", false},        {"həlˈoʊ, wˈɜːld…", false},
      {"«bɔ̃ʒuʁ»", false}, {"ʃ ː ˈ ˌ ‹x› – —", false},
      {"abc1", true},     {"a\tb", true},
      {"a\nb", true},     {"かな", true},
      {"漢", true},       {"\x7f", true},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(containsNonPhonemeScalar(text), expected) << text;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and may reuse file names such as vocab.json.
class KokoroAneFilesTest : public ::testing::Test {
 protected:
  // Returning the full path lets a test nest this call directly inside a loader call.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto path = dir_.path() / name;
    foundation::FileManager::writeFile(path, text);
    return path;
  }
  foundation::TemporaryDirectory dir_;
};

TEST_F(KokoroAneFilesTest, VocabMembersAndRangeRules) {
  // Each member probes one rule: the key must be a single character, and the value a whole number
  // that fits 32 signed bits. So 5.0 counts as 5 while 5.5 is dropped, 2147483647 is the largest
  // value kept, and "x" and "y" lie one step outside either end of the range.
  const auto url = write("vocab.json",
                         R"({"a": 1, "b": 5.0, "c": 5.5, "d": "7", "e": [1], "f": null, "": 3,
                             "ab": 4, " ": 16, "ɑ": 2147483647, "x": 2147483648, "y": -2147483649,
                             "z": 1e12, "e\u0301": 9, "a": 43})");
  const auto map = KokoroAneVocab::parseVocabFile(url);
  EXPECT_EQ(map.at("a"), 43);  // the later duplicate wins
  EXPECT_EQ(map.at("b"), 5);
  EXPECT_EQ(map.at(" "), 16);
  EXPECT_EQ(map.at("ɑ"), 2147483647);
  // Outside 32 bits: skipped, never wrapped.
  for (const char* skipped : {"c", "d", "e", "f", "", "ab", "x", "y", "z"}) {
    EXPECT_FALSE(map.contains(skipped)) << skipped;
  }
  EXPECT_EQ(map.at("\u00e9"), 9);  // one character, kept in composed form

  const KokoroAneVocab vocab(map);
  // A zero is placed before and after the ids, even when there is no text between them.
  EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
  // Characters without an entry are dropped without an error: a gives 43, the space 16, b gives 5,
  // and the question mark leaves no trace.
  EXPECT_EQ(vocab.encode("a b?"), (std::vector<std::int32_t>{0, 43, 16, 5, 0}));
  // A decomposed é is two scalars, each looked up alone; the precomposed one matches.
  EXPECT_EQ(vocab.encode("e\u0301"), (std::vector<std::int32_t>{0, 0}));
  EXPECT_EQ(vocab.encode("\u00e9"), (std::vector<std::int32_t>{0, 9, 0}));
  // No entry exists for q, so only the two framing zeros remain. The length limit is applied to
  // the input characters and not to the resulting ids: 510 unknown characters pass and 511 throw,
  // although neither would add an id.
  EXPECT_EQ(vocab.encode(std::string(510, 'q')).size(), 2u);
  try {
    vocab.encode(std::string(511, 'q'));
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(error.payload(), "511");
  }
  // Characters are counted, not bytes: this string takes five bytes in UTF-8 but has length 3.
  EXPECT_EQ(KokoroAneVocab::phonemeLength("ɑːb"), 3);
}

TEST_F(KokoroAneFilesTest, VocabFileErrors) {
  try {
    KokoroAneVocab::load(dir_.path() / "missing.json");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::vocabMissing);
  }
  // Well-formed JSON with the wrong top-level type gets the dedicated parse error, and the message
  // quotes the path of the file.
  const auto array = write("array.json", "[1, 2]");
  try {
    KokoroAneVocab::load(array);
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.description(), "KokoroAne vocab.json at " + array.string() +
                                       " is malformed: expected top-level JSON object");
  }
  // Broken syntax is checked only against the broader platform::Error, so no particular kind or
  // wording is fixed here. An empty object is valid and gives an empty map.
  EXPECT_THROW(KokoroAneVocab::load(write("bad.json", "{\"a\": ")), platform::Error);
  EXPECT_TRUE(KokoroAneVocab::load(write("empty.json", "{}")).map().empty());
}

TEST_F(KokoroAneFilesTest, VocabTextInMemoryIsRefusedAsAFileIs) {
  try {
    // The path only has to label the error message, as the text to parse is passed in directly.
    KokoroAneVocab::parseVocabText("[1]", "/m/vocab.json");
    FAIL();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::vocabParseFailed);
    EXPECT_EQ(error.description(),
              "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object");
  }
  EXPECT_EQ(KokoroAneVocab::parseVocabText(R"({"a": 4})", "/m/vocab.json").at("a"), 4);
}

// Fills a full pack, 510 rows of 256 floats, with each element equal to its own index. A value
// read back therefore tells where it came from: 300 is row 1, column 44. Integers of this size are
// exact in a float, so the tests can compare with plain equality.
std::vector<float> rampStorage() {
  std::vector<float> storage(130560);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
  return storage;
}

TEST_F(KokoroAneFilesTest, VoicePackRowsAndHalves) {
  const KokoroAneVoicePack pack(rampStorage());
  // A phoneme count n selects row n - 1, clamped to 0 through 509. Count 2 gives row 1, count 511
  // stays at row 509, and zero or negative counts fall back to row 0.
  const std::pair<std::int64_t, std::size_t> rows[] = {{0, 0},     {1, 0},     {-5, 0},      {2, 1},
                                                       {510, 509}, {511, 509}, {100000, 509}};
  for (const auto& [count, row] : rows) {
    const auto slice = pack.slice(count);
    ASSERT_EQ(slice.styleS.size(), 128u);
    // Each row is split in the middle, with the timbre half first. For count 2 the timbre runs
    // from 256 to 383 and styleS starts at 384; swapping the halves would fail here.
    EXPECT_EQ(slice.styleTimbre.front(), static_cast<float>(row * 256)) << count;
    EXPECT_EQ(slice.styleTimbre.back(), static_cast<float>(row * 256 + 127)) << count;
    EXPECT_EQ(slice.styleS.front(), static_cast<float>(row * 256 + 128)) << count;
  }
}

TEST_F(KokoroAneFilesTest, VoicePackFilesRoundTripAndErrors) {
  // Runs the given load and compares the whole message. A load that succeeds is recorded as a
  // failure without stopping the test, while an exception of another type escapes and fails it.
  auto expectInvalid = [](auto&& load, const std::string& text) {
    try {
      load();
      ADD_FAILURE() << "no error for " << text;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.description(), "KokoroAne voice pack is invalid: " + text);
    }
  };
  // Keys "0" and "511" lie outside the rows 1 to 510 and hold malformed values, so the load
  // succeeds only if they are ignored.
  std::string json = "{\"0\": [1], \"511\": \"x\"";
  for (int k = 1; k <= 510; ++k) {
    json += ",\"" + std::to_string(k) + "\": [";
    // Column c of row k holds k * 1000 + c. Row 1 goes to the start of the storage, so element 256
    // is the first value of row 2, which is 2000.
    for (int c = 0; c < 256; ++c) json += (c ? "," : "") + std::to_string(k * 1000 + c);
    json += "]";
  }
  json += "}";
  const auto pack = KokoroAneVoicePack::loadFromJSON(json);
  EXPECT_EQ(pack.storage()[256], 2000.0f);
  const auto bytes = pack.binaryData();
  // 130560 floats of 4 bytes each make 522240 bytes. Loading the written file must then give back
  // the same storage.
  ASSERT_EQ(bytes.size(), 522240u);
  const auto file = write("v.bin", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(KokoroAneVoicePack::load(file).storage(), pack.storage());

  auto badRow = json;
  // The offset 6 skips the text from the quote before the key through the opening bracket, and the
  // five characters replaced are "7000,". The row keeps 256 elements, so it is the string among
  // them that gets it refused.
  badRow.replace(badRow.find("\"7\": [") + 6, 5, "\"x\",");
  expectInvalid([&] { KokoroAneVoicePack::loadFromJSON(badRow); },
                "JSON voice pack row 7 missing or not 256 numbers");
  auto huge = json;
  // 1e39 is a valid double but exceeds the float maximum of about 3.4e38. It has to be reported
  // with its row, not stored as infinity.
  huge.replace(huge.find("\"9\": [") + 6, 4, "1e39");
  expectInvalid([&] { KokoroAneVoicePack::loadFromJSON(huge); },
                "JSON voice pack row 9: Parsed JSON number <1e+39> does not fit in Float.");
  expectInvalid([&] { KokoroAneVoicePack::loadFromJSON("{}"); },
                "JSON voice pack row 1 missing or not 256 numbers");
  expectInvalid([&] { KokoroAneVoicePack::loadFromJSON("[]"); },
                "JSON voice pack is not an object");
  // 522236 bytes divide evenly into 130559 floats, so the element count is what gets refused. One
  // byte above the full size fails the divisibility check instead, and an empty file divides
  // evenly and is reported as 0 elements.
  expectInvalid([&] { KokoroAneVoicePack::load(write("s.bin", std::string(522236, '\0'))); },
                "expected 130560 fp32 elements, got 130559");
  expectInvalid([&] { KokoroAneVoicePack::load(write("l.bin", std::string(522241, '\0'))); },
                "file size 522241 is not a multiple of sizeof(Float)=4");
  expectInvalid([&] { KokoroAneVoicePack::load(write("e.bin", "")); },
                "expected 130560 fp32 elements, got 0");
  EXPECT_THROW(KokoroAneVoicePack::load(dir_.path() / "none.bin"), KokoroAneError);
}

TEST(KokoroAneComputeUnitsTest, PresetsAndSystemDefault) {
  EXPECT_EQ(KokoroAneComputeUnits::aneTailGpu().noise, Units::cpuAndGPU);
  EXPECT_EQ(KokoroAneComputeUnits::aneTailCpu().tail, Units::cpuOnly);
  const auto ane = Units::cpuAndNeuralEngine;
  // Positional initialisation with a single unit reproduces the allAne preset. Changing just the
  // vocoder must then break equality, which shows that the comparison covers that field.
  KokoroAneComputeUnits all{ane, ane, ane, ane, ane, ane, ane};
  EXPECT_EQ(all, KokoroAneComputeUnits::allAne());
  all.vocoder = Units::all;
  EXPECT_NE(all, KokoroAneComputeUnits::allAne());
  auto gpu = KokoroAneComputeUnits::aneTailGpu();
  // The two tail presets differ only in noise and tail: overwriting those two fields turns one
  // preset into the other.
  gpu.noise = gpu.tail = Units::cpuOnly;
  EXPECT_EQ(gpu, KokoroAneComputeUnits::aneTailCpu());

  // Versions on both sides of the boundary are set, 26 giving the GPU tail and 27 the CPU tail.
  // Only the default preset follows the version; asking for aneTailGpu by name gives the same
  // units on both.
  for (int major : {26, 27}) {
    host::HostInfo::setOperatingSystemVersion(host::HostInfo::OperatingSystemVersion{major, 0, 0});
    const auto expected =
        major < 27 ? KokoroAneComputeUnits::aneTailGpu() : KokoroAneComputeUnits::aneTailCpu();
    EXPECT_EQ(KokoroAneComputeUnits::defaultUnits(), expected);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::default_), expected);
    EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu),
              KokoroAneComputeUnits::aneTailGpu());
  }
  // The version is static state, so leaving 27 in place would carry over into later tests of the
  // same process.
  host::HostInfo::setOperatingSystemVersion(std::nullopt);
  EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly),
            KokoroAneComputeUnits::cpuOnly());
  EXPECT_EQ(KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu),
            KokoroAneComputeUnits::cpuAndGpu());
}

TEST(KokoroAneStageTest, NamesTimingsAndMerging) {
  EXPECT_EQ(KokoroAneStages::fromRawValue("postAlbert"), KokoroAneStage::postAlbert);
  EXPECT_FALSE(KokoroAneStages::fromRawValue("Albert"));
  EXPECT_FALSE(KokoroAneStages::fromRawValue(""));
  // The bundle name is not the raw stage name with an extension added: this one carries a prefix
  // and a version suffix.
  EXPECT_EQ(KokoroAneStages::bundleName(KokoroAneStage::tail), "KokoroTail_v2.mlmodelc");

  KokoroAneStageTimings timings;
  EXPECT_EQ(timings.totalMs(), 0.0);
  // Stages left unset count as zero. Both values and their sum are exact in binary, which makes
  // plain equality valid.
  timings.albert = 1.5;
  timings.generator = 2.0;
  EXPECT_EQ(timings.totalMs(), 3.5);

  KokoroAneSynthesisResult a;
  // 48000 samples at the default rate of 24000 last 2.0 seconds.
  a.samples.assign(48000, 0.5f);
  EXPECT_EQ(a.durationSeconds(), 2.0);
  a.inputIds = {0, 5, 0};
  a.predictedDurations = {1, 2, 1};
  a.encoderTokens = 3;
  a.acousticFrames = 4;
  a.timings = timings;
  a.usedFastVocoder = true;
  KokoroAneSynthesisResult b = a;
  // The second chunk differs in rate, vocoder flag and phonemes, so the merged result shows how
  // each of these is handled.
  b.sampleRate = 16000;
  b.usedFastVocoder = false;
  b.phonemes = "x";
  const std::vector<KokoroAneSynthesisResult> both = {a, b};
  // Samples, ids, counts and timings are added up or appended in order, while phonemes are left
  // empty. The merged rate is 24000 although one chunk says 16000, and the samples are joined as
  // they are: 48000 + 48000 gives 96000 with no resampling.
  const auto merged = KokoroAneSynthesisResult::concatenated(both);
  EXPECT_EQ(merged.samples.size(), 96000u);
  EXPECT_EQ(merged.sampleRate, 24000);
  EXPECT_EQ(merged.encoderTokens, 6);
  EXPECT_EQ(merged.acousticFrames, 8);
  EXPECT_EQ(merged.inputIds, (std::vector<std::int32_t>{0, 5, 0, 0, 5, 0}));
  EXPECT_EQ(merged.timings.totalMs(), 7.0);
  // The flag is true only if every chunk used the fast vocoder: one true and one false give false,
  // two true give true.
  EXPECT_FALSE(merged.usedFastVocoder);
  EXPECT_TRUE(merged.phonemes.empty());
  EXPECT_FALSE(merged.normalizedText);
  const std::vector<KokoroAneSynthesisResult> fast = {a, a};
  EXPECT_TRUE(KokoroAneSynthesisResult::concatenated(fast).usedFastVocoder);
  // With no chunks the result falls back to default values, and the vocoder flag is false even
  // though no chunk contradicts it.
  const auto none = KokoroAneSynthesisResult::concatenated({});
  EXPECT_EQ(none.sampleRate, 24000);
  EXPECT_TRUE(none.samples.empty());
  EXPECT_FALSE(none.usedFastVocoder);
  EXPECT_EQ(none.timings, KokoroAneStageTimings{});

  // Joining while releasing gives the same result and leaves the chunks without samples.
  std::vector<KokoroAneSynthesisResult> parts = {a, b};
  // A different length and value in the second chunk makes a swapped or repeated chunk visible in
  // the joined samples.
  parts[1].samples.assign(10, -0.25f);
  const auto expected = KokoroAneSynthesisResult::concatenated(parts);
  const auto released = KokoroAneSynthesisResult::concatenatedReleasing(std::move(parts));
  EXPECT_EQ(released.samples, expected.samples);
  EXPECT_EQ(released.inputIds, expected.inputIds);
  EXPECT_EQ(released.predictedDurations, expected.predictedDurations);
  EXPECT_EQ(released.timings, expected.timings);
  EXPECT_EQ(released.sampleRate, expected.sampleRate);
  EXPECT_EQ(released.usedFastVocoder, expected.usedFastVocoder);
  // Reading the vector after std::move is deliberate. Capacity, not size, is checked, because
  // clear() would empty a chunk yet keep its memory allocated.
  for (const auto& part : parts) EXPECT_EQ(part.samples.capacity(), 0u);
}

TEST_F(KokoroAneFilesTest, LexiconLoadAndLookup) {
  const auto url = write("fr_lexicon_cache.json",
                         R"({"lower": {"paris": ["pa", "ʁi"], "vide": [], "Été": ["x"],
                                       "e\u0301te\u0301": ["ete"]},
                             "caseSensitive": {"Paris": ["PARI"]},
                             "hAspire": ["Haricot", "héros"], "other": 1})");
  const auto lexicon = KokoroAneLexicon::load(url);
  EXPECT_TRUE(lexicon.hAspireWords.contains("Haricot"));  // kept as listed, not lower-cased
  EXPECT_FALSE(lexicon.hAspireWords.contains("haricot"));
  // The case-sensitive table is tried first with the word as written, then the lower table with
  // the word lower-cased. "Paris" therefore hits its own entry, while "PARIS" falls through to
  // "paris", whose parts are joined without a separator.
  EXPECT_EQ(KokoroAneLexicon::lookup("Paris", lexicon.lower, lexicon.caseSensitive), "PARI");
  EXPECT_EQ(KokoroAneLexicon::lookup("PARIS", lexicon.lower, lexicon.caseSensitive), "paʁi");
  // An entry with an empty list is a hit that yields an empty string, which callers must tell
  // apart from the missing value returned for an unknown word.
  EXPECT_EQ(KokoroAneLexicon::lookup("vide", lexicon.lower, lexicon.caseSensitive), "");
  // Canonical equivalence: the query's precomposed é finds the decomposed key.
  EXPECT_EQ(KokoroAneLexicon::lookup("\u00e9t\u00e9", lexicon.lower, {}), "ete");
  // A capitalised key in "lower" is never matched: the query is lower-cased.
  EXPECT_EQ(KokoroAneLexicon::lookup("Été", lexicon.lower, {}), "ete");
  EXPECT_FALSE(KokoroAneLexicon::lookup("absent", lexicon.lower, lexicon.caseSensitive));
  EXPECT_FALSE(KokoroAneLexicon::lookup("paris", {}, lexicon.caseSensitive));

  const KokoroAneLexicon::Table caseOnlyLower = {{"paris", "p"}};
  // The query is not lower-cased for the case-sensitive table, so a lower-case key there does not
  // match a capitalised word.
  EXPECT_FALSE(KokoroAneLexicon::lookup("Paris", {}, caseOnlyLower));

  // Only "lower" is required. A missing case-sensitive table and a null hAspire both load as
  // empty.
  const auto onlyLower = KokoroAneLexicon::load(
      write("es_lexicon_cache.json", R"({"lower": {"a": ["a"]}, "hAspire": null})"));
  EXPECT_TRUE(onlyLower.caseSensitive.empty());
  EXPECT_TRUE(onlyLower.hAspireWords.empty());

  // A missing table, an entry of the wrong type and broken syntax all end in the same error kind,
  // unlike the vocabulary loader, which is held to separate rules for them.
  const std::pair<const char*, const char*> failures[] = {
      {"nolower.json", R"({"caseSensitive": {}})"},
      {"wrongtype.json", R"({"lower": {"a": "a"}})"},
      {"syntax.json", R"({"lower": )"},
  };
  for (const auto& [name, text] : failures) {
    try {
      KokoroAneLexicon::load(write(name, text));
      ADD_FAILURE() << name;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
      // rfind with position 0 tests for a prefix: the file name must be in the message, while the
      // detail after the colon is left open.
      EXPECT_EQ(
          error.payload().rfind(std::string("Failed to load lexicon cache ") + name + ": ", 0), 0u)
          << error.payload();
    }
  }
  EXPECT_THROW(KokoroAneLexicon::load(dir_.path() / "missing.json"), KokoroAneError);
}

}  // namespace
}  // namespace kokoro_ane_types_test
}  // namespace drovan
