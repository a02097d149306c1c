/*
 * Exercises CanaryManager from its static steps up to whole recordings. The first group feeds
 * hand-built arrays to detokenize, argmax, crossInputs and copyHiddenRow, with strides and shapes
 * that a careless reader would get wrong. The second group writes tiny models whose next token
 * follows from a table, so audio content is irrelevant and the transcript shows how many windows
 * ran and how they were joined. The last test puts a voice activity detector in front, so that
 * pauses in synthesized speech choose the windows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <vector>

#include "ASR/Canary/CanaryManager.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Audio/AudioConverter.h"
#include "VAD/Silero/VadManager.h"
#include "VadTestModels.h"
#include "asrmodels/TinyCanaryModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"
#include "coreml/MLModel.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using test_support::asrmodels::CanaryModelOptions;
using test_support::audio::TempDir;

// ---- Pure steps ----

std::shared_ptr<Tokenizer> canaryTokenizer(const TempDir& dir, const std::string& json) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tokenizer opens it.
  std::ofstream(dir / "vocab.json") << json;
  return std::make_shared<Tokenizer>(dir / "vocab.json");
}

TEST(CanaryManagerStepsTest, Detokenize) {
  TempDir dir;
  // The raw string leaves \t and \n to the JSON parser, so pieces 7 and 9 are a real tab and a
  // real line break.
  const auto tokenizer = canaryTokenizer(dir, R"({"1":"▁Hel","2":"lo","3":"▁<|en|>","4":"▁wor",
      "5":"ld","6":"<|pnc|>","7":"\t","8":"<|a|b|>","9":"\n"})");
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  // Ids 3, 1, 2 join to " <|en|> Hello"; removing the special token leaves blanks in front, which
  // is why trimming has to happen after the removal.
  const std::vector<Case> cases = {
      {{1, 2, 4, 5}, "Hello world"},
      {{3, 1, 2}, "Hello"},  // special token removed, then trimmed again
      {{1, 2, 6, 4, 5}, "Hello world"},
      {{7, 1, 2, 7}, "Hello"},      // tabs trimmed
      {{1, 2, 9}, "Hello\n"},       // line breaks stay
      {{1, 8, 2}, "Hel<|a|b|>lo"},  // a bar inside is no special token
      {{1, 99, 2}, "Hello"},        // ids without a piece add nothing
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanaryManager::detokenize(*tokenizer, c.ids), c.text);
}

TEST(CanaryManagerStepsTest, ArgmaxRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::int64_t index;
  };
  // The results fit a scan that starts at index 0 with negative infinity and moves on a strictly
  // greater value. That explains why ties keep the first index, why NaN cannot win, and why a row
  // without any winner yields 0.
  const std::vector<Case> cases = {
      {{0.1f, 0.7f, 0.7f, 0.2f}, 1},  // ties keep the lower index
      {{nan, 0.5f, nan}, 1},          // NaN never wins
      {{nan, nan}, 0},
      {{-inf, -inf, -inf}, 0},  // nothing beats the starting value
      {{-3.0f, -1.0f, -2.0f}, 1},
      {{1.0f, inf, 2.0f}, 1},
  };
  // The same rows run in three element types, since a model may deliver its logits in a type other
  // than float32. Equal inputs stay equal after conversion to half precision, so the tie case
  // holds there as well.
  for (const auto& c : cases) {
    for (auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16,
                      MLMultiArrayDataType::float64}) {
      auto array = MLMultiArray::make({1, static_cast<std::int64_t>(c.logits.size())}, type);
      for (std::size_t i = 0; i < c.logits.size(); ++i) array->setNumber(i, c.logits[i]);
      EXPECT_EQ(CanaryManager::argmax(*array), c.index) << coreml::dataTypeName(type);
    }
  }
}

// The encoder's channels-first output over caller memory, with strides that are neither
// dense nor in order: element (0, k, t) holds k * 1000 + t.
TEST(CanaryManagerStepsTest, EncoderStatesAreTransposedThroughTheirStrides) {
  // Rows are 1030 wide for 1024 channels, so six padding elements follow each frame. They hold -1,
  // a value no expected element has, so a read that assumed dense rows would show up.
  constexpr std::int64_t channels = 1024, frames = 188;
  // Frames outermost with a padded row: stride of the channel axis 1, of the frame axis 1030.
  std::vector<float> storage(static_cast<std::size_t>(frames * 1030), -1.0f);
  std::vector<std::uint16_t> halves(storage.size(), coreml::floatToHalf(-1.0f));
  for (std::int64_t t = 0; t < frames; ++t) {
    for (std::int64_t k = 0; k < channels; ++k) {
      storage[t * 1030 + k] = static_cast<float>((k % 50) * 1000 + t);
      // Half precision represents integers exactly up to 2048. The smaller pattern peaks at 49 *
      // 10 + 7 = 497 and survives the conversion, while the float32 pattern reaches 49187 and
      // would not.
      halves[t * 1030 + k] = coreml::floatToHalf(static_cast<float>((k % 50) * 10 + t % 8));
    }
  }
  // The array is a view of storage, which has to outlive it. Channel k of frame t sits at t * 1030
  // + k, so the last axis has the large stride and the middle axis has stride 1.
  MLMultiArray f32(storage.data(), {1, channels, frames}, MLMultiArrayDataType::float32,
                   {frames * 1030, 1, 1030});
  MLMultiArray f16(halves.data(), {1, channels, frames}, MLMultiArrayDataType::float16,
                   {frames * 1030, 1, 1030});
  const auto check = [&](const MLMultiArray& encoder, auto expected) {
    const auto cross = CanaryManager::crossInputs(encoder, 100);
    ASSERT_EQ(cross.embeddings->shape(), (std::vector<std::int64_t>{1, frames, channels}));
    const auto* e = static_cast<const float*>(cross.embeddings->dataPointer());
    // First, middle and last positions catch an offset that drifts along either axis. Channel 1023
    // of frame 187 must read 23 * 1000 + 187 = 23187 in the float32 case.
    for (std::int64_t t : {0L, 7L, 187L}) {
      for (std::int64_t k : {0L, 49L, 1023L}) {
        EXPECT_EQ(e[t * channels + k], expected(k, t)) << t << "," << k;
      }
    }
    const auto* mask = static_cast<const float*>(cross.mask->dataPointer());
    // The sum alone would accept 100 ones anywhere; together with the two elements at the edge it
    // ties the boundary to index 100.
    EXPECT_EQ(std::accumulate(mask, mask + frames, 0.0f), 100.0f);
    EXPECT_EQ(mask[99], 1.0f);
    EXPECT_EQ(mask[100], 0.0f);
  };
  check(f32, [](std::int64_t k, std::int64_t t) { return float((k % 50) * 1000 + t); });
  check(f16, [](std::int64_t k, std::int64_t t) { return float((k % 50) * 10 + t % 8); });

  // The valid length is clamped to 1 … 188.
  for (auto [length, ones] : std::vector<std::pair<std::int64_t, float>>{{0, 1}, {500, 188}}) {
    const auto cross = CanaryManager::crossInputs(f32, length);
    const auto* mask = static_cast<const float*>(cross.mask->dataPointer());
    EXPECT_EQ(std::accumulate(mask, mask + frames, 0.0f), ones);
  }
}

TEST(CanaryManagerStepsTest, MisshapedOutputsAreRefusedBeforeReading) {
  // The shapes cover too few frames, a missing axis, too few channels and an extra axis. The extra
  // axis holds just as many elements as the right shape, so comparing element counts would not be
  // enough.
  for (const auto& shape : std::vector<std::vector<std::int64_t>>{
           {1, 1024, 100}, {1, 1024}, {1, 512, 188}, {1, 1024, 188, 1}}) {
    auto encoder = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    try {
      CanaryManager::crossInputs(*encoder, 188);
      FAIL() << "accepted an encoder output of rank " << shape.size();
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
      EXPECT_NE(e.description().find("`encoder`"), std::string::npos) << e.description();
    }
  }
  auto hidden = MLMultiArray::make({1, 1024}, MLMultiArrayDataType::float32);
  // Row 9 would exist in the first shape, which has 32 rows, but the whole shape is compared with
  // the expected length of 64, so it is refused as well.
  for (const auto& shape :
       std::vector<std::vector<std::int64_t>>{{1, 32, 1024}, {1, 64, 1000}, {64, 1024}}) {
    auto decoder = MLMultiArray::make(shape, MLMultiArrayDataType::float16);
    EXPECT_THROW(CanaryManager::copyHiddenRow(*decoder, 9, 64, *hidden), ASRError);
  }
  // A transposed decoder output over caller memory is read through its strides.
  std::vector<float> storage(64 * 1024);
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<float>(i);
  // Rows are adjacent and columns 64 apart, so column k of row 9 is at 64 * k + 9. As each element
  // holds its own offset, column 3 must read 201.
  MLMultiArray transposed(storage.data(), {1, 64, 1024}, MLMultiArrayDataType::float32,
                          {64 * 1024, 1, 64});
  CanaryManager::copyHiddenRow(transposed, 9, 64, *hidden);
  const auto* h = static_cast<const float*>(hidden->dataPointer());
  EXPECT_EQ(h[0], 9.0f);
  EXPECT_EQ(h[3], 3 * 64 + 9.0f);
}

// ---- Tiny models ----

// Prompt ends in 13; the table spells 13 → 20 → 21 → 22 → 23 → 3.
CanaryModelOptions spelledOptions() {
  CanaryModelOptions options;
  // The table maps the last token to the next one, and 3 ends the decoding. Token 23 is an
  // ordinary step of the chain whose piece is a special token, so it appears among the ids but not
  // in the text.
  options.next = {{13, 20}, {20, 21}, {21, 22}, {22, 23}, {23, 3}};
  options.pieces = {
      {3, "<|endoftext|>"}, {20, "▁hello"}, {21, "▁wor"}, {22, "ld"}, {23, "<|nospeech|>"}};
  return options;
}

// The parameter selects float16 or float32 arrays inside the tiny models, so each test body runs
// once for both element types.
class CanaryModelRunTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<CanaryManager> manager(CanaryModelOptions options,
                                         std::vector<std::int32_t> prompt = {}) {
    options.float16 = GetParam();
    // The counter gives every manager its own folder, so a test can build a second one with other
    // options without overwriting the files of the first.
    const fs::path folder = dir_ / ("models" + std::to_string(folders_++));
    test_support::asrmodels::writeCanaryFolder(folder, options);
    auto models = CanaryModels::load(folder, CanaryPrecision::fp16);
    // An empty prompt selects the constructor without one, so the manager's default applies.
    if (prompt.empty()) return std::make_unique<CanaryManager>(std::move(models));
    return std::make_unique<CanaryManager>(std::move(models), std::move(prompt));
  }
  TempDir dir_;
  int folders_ = 0;
};

TEST_P(CanaryModelRunTest, SpellsTheChainUntilTheEndToken) {
  auto canary = manager(spelledOptions());
  const std::vector<float> second(16000, 0.1f);
  // The end token 3 stops the loop and is not part of the result.
  EXPECT_EQ(canary->decodeTokenIds(second), (std::vector<std::int32_t>{20, 21, 22, 23}));
  EXPECT_EQ(canary->transcribe(std::span<const float>(second)), "hello world");
  // An empty array runs as one window of silence.
  EXPECT_EQ(canary->transcribe(std::span<const float>()), "hello world");
  // Long audio: every window says the same, the seams merge it back to one copy.
  const std::vector<float> long_(432001, 0.1f);
  oslog::LogCapture capture;
  EXPECT_EQ(canary->transcribe(std::span<const float>(long_)), "hello world");
  // The default prompt is not a translation, so long audio must not trigger the warning that the
  // translation test below expects.
  for (const auto& r : capture.records()) EXPECT_NE(r.category, "CanaryManager") << r.message;
}

TEST_P(CanaryModelRunTest, SequenceLengthBoundsTheTokens) {
  CanaryModelOptions options;
  options.decoderLength = 64;
  options.next = {{13, 30}, {30, 31}, {31, 30}};  // never ends
  options.pieces = {{30, "▁a"}, {31, "▁b"}};
  auto canary = manager(options);
  const auto tokens = canary->decodeTokenIds(std::vector<float>(1600, 0.0f));
  EXPECT_EQ(tokens.size(), 54u);  // 64 positions less the 10-token prompt
  // A prompt filling the whole sequence leaves no room: nothing is decoded.
  auto full = manager(options, std::vector<std::int32_t>(64, 13));
  // The table would answer 13 with 30, so an empty result shows that the length limit is checked
  // before the first token is taken.
  EXPECT_TRUE(full->decodeTokenIds(std::vector<float>(1600, 0.0f)).empty());
}

TEST_P(CanaryModelRunTest, TranslationOfLongAudioWarnsOnce) {
  // The helper of the fixture passes a ready prompt, whereas this test needs the constructor that
  // takes languages, so it writes and loads its own folder.
  auto models = [&] {
    auto options = spelledOptions();
    options.float16 = GetParam();
    test_support::asrmodels::writeCanaryFolder(dir_ / "t", options);
    return CanaryModels::load(dir_ / "t", CanaryPrecision::fp16);
  }();
  CanaryManager canary(models, CanaryLanguage::english, CanaryLanguage::german, true);
  oslog::LogCapture capture;
  // 300000 samples are 18.75 s, which is past the 15 s limit. The unnamed vector lives until the
  // end of the full expression, so the span stays valid during the call.
  EXPECT_EQ(canary.transcribe(std::span<const float>(std::vector<float>(300000, 0.0f))),
            "hello world");
  std::vector<std::string> warnings;
  // Other components may log during the run, so the records are filtered by category before they
  // are counted.
  for (const auto& r : capture.records()) {
    if (r.category == "CanaryManager") warnings.push_back(r.message);
  }
  // A fatal assertion is needed here because the next check indexes the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Translating 300000 samples (> 15 s) via overlap chunking; seam merges are "
            "unreliable for translation output. Use transcribe(audio:vad:) to split at pauses.");
}

TEST_P(CanaryModelRunTest, ShortOutputsAreErrorsNotReads) {
  auto shortEncoder = spelledOptions();
  shortEncoder.encoderFrames = 100;
  try {
    manager(shortEncoder)->transcribe(std::span<const float>(std::vector<float>(100, 0.0f)));
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: Canary encoder output `encoder` has shape [1, 1024, 100]; "
              "expected [1, 1024, 188]");
  }
  // The decoder takes 64 positions but returns 32 rows. The mismatch has to surface as an error
  // naming the output and both shapes, before a row is read.
  auto shortDecoder = spelledOptions();
  shortDecoder.decoderLength = 64;
  shortDecoder.decoderRows = 32;
  try {
    manager(shortDecoder)->transcribe(std::span<const float>(std::vector<float>(100, 0.0f)));
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(),
              "ASR processing failed: Canary decoder output `decoder` has shape [1, 32, 1024]; "
              "expected [1, 64, 1024]");
  }
}

TEST_P(CanaryModelRunTest, SpeechSegmentsAndFiles) {
  auto canary = manager(spelledOptions());
  const std::vector<float> audio(20 * 16000, 0.0f);
  // Segments share a window while it spans at most 15 s. From 0 to 14 s they fit, giving one
  // transcript; from 0 to 16 s they do not, so two windows run and their texts are joined with a
  // blank. A segment at 30 s lies beyond the 20 s of audio and contributes nothing.
  const std::vector<VadSegment> oneGroup = {{0, 10}, {12, 14}};
  const std::vector<VadSegment> twoGroups = {{0, 10}, {12, 16}};
  const std::vector<VadSegment> outside = {{30, 31}};
  EXPECT_EQ(canary->transcribe(audio, oneGroup), "hello world");
  EXPECT_EQ(canary->transcribe(audio, twoGroups), "hello world hello world");
  EXPECT_EQ(canary->transcribe(audio, outside), "");

  // The file entry converts WAV and FLAC to 16 kHz mono first.
  TempDir files;
  test_support::audio::run("sox -n -r 44100 -c 2 " +
                           test_support::audio::shellQuote((files / "a.wav").string()) +
                           " synth 1.5 sine 440");
  test_support::audio::run("sox " + test_support::audio::shellQuote((files / "a.wav").string()) +
                           " " + test_support::audio::shellQuote((files / "a.flac").string()));
  EXPECT_EQ(canary->transcribe(files / "a.wav"), "hello world");
  EXPECT_EQ(canary->transcribe(files / "a.flac"), "hello world");
  // A missing file is reported with the platform error type, so a caller that catches ASRError
  // alone will not see it.
  EXPECT_THROW(canary->transcribe(files / "missing.wav"), platform::Error);
}

INSTANTIATE_TEST_SUITE_P(Precisions, CanaryModelRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "float16" : "float32"; });

// Spoken phrases with known pauses through the energy detector: phrases within 15 s form one
// window, a phrase 16 s later a second one.
TEST(CanaryVoiceActivityTest, PausesSplitTheRecording) {
  TempDir dir;
  test_support::asrmodels::writeCanaryFolder(dir / "canary", spelledOptions());
  CanaryManager canary(CanaryModels::load(dir / "canary", CanaryPrecision::fp16));
  vadtest::SileroOptions energy;
  energy.kind = vadtest::SileroKind::energy;
  vadtest::writeSilero(dir / "energy.mlmodelc", energy);
  VadManager vad(VadConfig::defaultConfig(), coreml::MLModel::load(dir / "energy.mlmodelc"));

  test_support::audio::speak("seven hundred and twenty three", dir / "phrase.wav");
  // Leading silence is cut, the audio reversed, the former end cut the same way, and the audio
  // reversed back. With the phrase's own silence gone, the gaps inserted below decide how long the
  // pauses are.
  test_support::audio::run("sox " + test_support::audio::shellQuote((dir / "phrase.wav").string()) +
                           " -r 16000 " +
                           test_support::audio::shellQuote((dir / "phrase16.wav").string()) +
                           " silence 1 0.01 0.5% reverse silence 1 0.01 0.5% reverse");
  const auto phrase = AudioConverter().resampleAudioFile(dir / "phrase16.wav");
  // 8000 samples are half a second, well above the preset's minimum speech duration of 0.15 s; a
  // shorter phrase could be dropped by the detector and make the later checks meaningless.
  ASSERT_GT(phrase.size(), 8000u);
  // A second of silence frames the recording at both ends, and a list of n gaps produces n + 1
  // phrases.
  const auto layout = [&](std::vector<double> gaps) {
    std::vector<float> audio(16000, 0.0f);
    audio.insert(audio.end(), phrase.begin(), phrase.end());
    for (double gap : gaps) {
      audio.resize(audio.size() + static_cast<std::size_t>(gap * 16000), 0.0f);
      audio.insert(audio.end(), phrase.begin(), phrase.end());
    }
    audio.resize(audio.size() + 16000, 0.0f);
    return audio;
  };
  const auto preset = CanaryConfig::vadSegmentation(0.5);
  EXPECT_EQ(canary.transcribe(layout({2.0}), vad, preset), "hello world");
  EXPECT_EQ(canary.transcribe(layout({16.0}), vad, preset), "hello world hello world");
  // The tiny model says "hello world" even for silence, so the empty text shows that no window was
  // run when the detector found no speech.
  EXPECT_EQ(canary.transcribe(std::vector<float>(48000, 0.0f), vad, preset), "");

  // Three phrases with gaps of 2 s and 16 s: the first two share a window and the third gets its
  // own, hence two copies of the text.
  test_support::audio::writeWav16(dir / "pauses.wav", layout({2.0, 16.0}), 16000);
  EXPECT_EQ(canary.transcribe(dir / "pauses.wav", vad, preset), "hello world hello world");

  // The detector's errors reach the caller unchanged.
  VadManager unloaded(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>());
  try {
    canary.transcribe(layout({2.0}), unloaded, preset);
    ADD_FAILURE();
  } catch (const VadError& e) {
    EXPECT_EQ(e.errorCase(), VadError::Case::notInitialized);
  }
}

}  // namespace
}  // namespace drovan
