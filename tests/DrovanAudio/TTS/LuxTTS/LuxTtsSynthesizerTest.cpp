/*
 * Runs LuxTtsSynthesizer end to end over tiny models written to a temporary folder, whose
 * arithmetic is simple enough to predict the samples. A TinyStore writes and loads the models, the
 * synthesizer reads them through the shared store, and expectedSamples computes the same pass
 * independently for comparison. Further tests cover the five second prompt limit, a vocoder with
 * short output, the refusals with their exact messages, and models whose outputs are missing or
 * have the wrong shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "LuxTtsTestModels.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsMelExtractor.h"
#include "TTS/LuxTTS/LuxTtsModelStore.h"
#include "TTS/LuxTTS/LuxTtsSynthesizer.h"
#include "audio/TestAudio.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace luxtts_synthesizer_test {

using Kind = LuxTtsError::Kind;
using Ids = std::vector<std::int64_t>;

// Ids cycle through nine values from `first`, so idRun(10, 1) is 1 to 9 and then 1 again.
// Neighbouring tokens therefore differ, and a frame given to the wrong token changes the expected
// samples.
Ids idRun(std::int64_t count, std::int64_t first) {
  Ids ids(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) ids[static_cast<std::size_t>(i)] = first + i % 9;
  return ids;
}

// The tiny decoder adds a share of the summed speech condition to every velocity, so
// expectedSamples needs the sum over all frames and bands of the prompt's mel. It is added up in
// double to keep rounding small.
double melSum(const std::vector<float>& prompt) {
  double sum = 0.0;
  for (const auto& frame : LuxTtsMelExtractor().extract(prompt))
    sum += std::accumulate(frame.begin(), frame.end(), 0.0);
  return sum;
}

// A loaded store over a repository of tiny models written for `script`.
struct TinyStore {
  explicit TinyStore(const luxtts_test::ModelScript& script = {}) {
    // The files must be on disk before the store is asked to load them.
    luxtts_test::writeRepository(root.path() / "luxtts", script);
    store = std::make_shared<LuxTtsModelStore>(root.path(), "gpu", coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
  }
  // Declared before `store`, so the folder exists when the constructor body writes to it and is
  // removed only after this struct's hold on the store is released.
  foundation::TemporaryDirectory root{"luxtts-pass-"};
  std::shared_ptr<LuxTtsModelStore> store;
};

void expectSamplesNear(const std::vector<float>& actual, const std::vector<float>& expected,
                       float scale, const std::string& label) {
  // A fatal assertion leaves this helper only, not the calling test; it keeps the loop from
  // indexing past the shorter vector.
  ASSERT_EQ(actual.size(), expected.size()) << label;
  float worst = 0.0f;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // `expected` is in the loudness the vocoder renders, so `scale` applies the prompt-loudness
    // restore here. Keeping just the largest difference gives one failure per pass instead of one
    // per sample.
    worst = std::max(worst, std::fabs(actual[i] - expected[i] * scale));
  }
  EXPECT_LT(worst, 2e-4f) << label;
}

TEST(LuxTtsSynthesizerTest, PassRendersTheFlowOfTheTinyChain) {
  TinyStore tiny;
  const LuxTtsSynthesizer synthesizer(tiny.store);
  namespace audio = test_support::audio;
  const auto loud = audio::makeTone(220.0, 24000.0, 24000, 0.5f);      // RMS 0.35
  const auto quiet = audio::makeTone(220.0, 24000.0, 24000, 0.0707f);  // RMS 0.05
  std::vector<float> raised = quiet;
  const float quietRms = static_cast<float>(audio::rms(quiet));
  // Applies the same gain the synthesizer should give a quiet prompt: from RMS 0.05 to 0.1 is a
  // factor of 2, and the output is then scaled by 0.05 / 0.1 = 0.5.
  for (float& s : raised) s *= 0.1f / quietRms;

  const struct {
    const char* label;
    std::vector<float> prompt;
    std::vector<float> conditioning;  // what the mel front end sees
    float outputScale;
    std::int64_t promptIds, textIds;
    std::uint64_t seed;
    std::int64_t generated;
    int bucket;
  } cases[] = {
      // 94 frames over 10 prompt ids, 20 text ids: 188 frames in the 282 bucket.
      {"loud", loud, loud, 1.0f, 10, 20, 42, 188, 282},
      // Raised to RMS 0.1 for the mel, output brought back to RMS 0.05 loudness.
      {"quiet", quiet, raised, quietRms / 0.1f, 10, 20, 7, 188, 282},
      {"bucket 555", loud, loud, 1.0f, 10, 40, 1, 376, 555},
      {"bucket edge", loud, loud, 1.0f, 10, 30, 3, 282, 282},
  };
  // Generated frames are 94 / 10 × text ids at speed 1: 20 ids give 188, 30 give exactly 282,
  // which still fits the small bucket, and 40 give 376, which needs the large one.
  for (const auto& c : cases) {
    // A new capture for each case, so the last record belongs to this pass.
    oslog::LogCapture capture;
    const auto prompt = idRun(c.promptIds, 1);
    const auto text = idRun(c.textIds, 2);
    const auto result = synthesizer.synthesize(prompt, text, c.prompt, c.seed, 1.0f);
    EXPECT_EQ(result.sampleRate, 48000) << c.label;
    EXPECT_EQ(result.promptFrames, 94) << c.label;
    EXPECT_EQ(result.generatedFrames, c.generated) << c.label;
    EXPECT_EQ(result.featuresLength, 94 + c.generated) << c.label;
    EXPECT_EQ(result.redraws + result.residualPauses, 0) << c.label;
    Ids ids = prompt;
    ids.insert(ids.end(), text.begin(), text.end());
    // The output holds one frame less than was generated: 187 × 512 = 95744 samples for 188
    // frames, although the vocoder returns its whole bucket.
    const auto count = static_cast<std::size_t>((c.generated - 1) * 512);
    const auto expected =
        luxtts_test::expectedSamples({94, c.generated, ids, c.seed, melSum(c.conditioning)}, count);
    expectSamplesNear(result.samples, expected, c.outputScale, c.label);
    const std::string line = "LuxTTS synth: prompt 94 frames, generated " +
                             std::to_string(c.generated) + " frames (bucket " +
                             std::to_string(c.bucket) + "), " + std::to_string(count) +
                             " samples @48kHz";
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.records().back().category, "LuxTtsSynthesizer");
    EXPECT_EQ(capture.records().back().message, line) << c.label;
  }
}

TEST(LuxTtsSynthesizerTest, PromptBeyondFiveSecondsAndSeedZero) {
  TinyStore tiny;
  const LuxTtsSynthesizer synthesizer(tiny.store);
  // 150 000 samples at 24 kHz are 6.25 seconds, which leaves 30 000 past the five second limit to
  // be changed below.
  auto prompt = test_support::audio::makeTone(180.0, 24000.0, 150000, 0.4f);
  const auto ids = idRun(40, 1), text = idRun(30, 3);
  const auto first = synthesizer.synthesize(ids, text, prompt, 0, 1.5f);
  // Samples past 120 000 never count; 469 prompt frames, ⌈469 ÷ 40 × 30 ÷ 1.5⌉ = 235.
  for (std::size_t i = 120000; i < prompt.size(); ++i) prompt[i] = 0.9f;
  // Two things vary from the first pass, the tail of the prompt and the spelling of the seed, and
  // neither may alter a single sample. The comparison is exact because both passes do the same
  // arithmetic.
  const auto second = synthesizer.synthesize(ids, text, prompt, 0xDEADBEEFCAFEBABEull, 1.5f);
  EXPECT_EQ(first.promptFrames, 469);
  EXPECT_EQ(first.generatedFrames, 235);
  EXPECT_EQ(first.samples, second.samples);
  // Shows that the equality above is not trivial: another seed does change the output.
  const auto other = synthesizer.synthesize(ids, text, prompt, 1, 1.5f);
  EXPECT_NE(first.samples, other.samples);
}

TEST(LuxTtsSynthesizerTest, VocoderReturningFewerSamplesIsReadAsItIs) {
  luxtts_test::ModelScript script;
  // 100 samples per frame make the 282 bucket return 28 200 samples. The first 188 × 100 = 18 800
  // come from generated frames and the other 9 400 from filler.
  script.samplesPerFrame = 100;
  TinyStore tiny(script);
  const auto prompt = test_support::audio::makeTone(220.0, 24000.0, 24000, 0.5f);
  const auto ids = idRun(10, 1), text = idRun(20, 2);
  const auto result = LuxTtsSynthesizer(tiny.store).synthesize(ids, text, prompt, 42, 1.0f);
  Ids all = ids;
  all.insert(all.end(), text.begin(), text.end());
  // 282 × 100 samples is less than the (188 − 1) × 512 the frames would give; the frames past
  // the generated ones render the silent filler.
  expectSamplesNear(result.samples,
                    luxtts_test::expectedSamples({94, 188, all, 42, melSum(prompt), 100}, 28200),
                    1.0f, "short vocoder");
}

TEST(LuxTtsSynthesizerTest, RefusalsBeforeAndAfterTheModels) {
  TinyStore tiny;
  const LuxTtsSynthesizer synthesizer(tiny.store);
  namespace audio = test_support::audio;
  const auto second = audio::makeTone(220.0, 24000.0, 24000, 0.5f);
  const auto fiveSeconds = audio::makeTone(220.0, 24000.0, 120000, 0.5f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row is meant to trip one check, with inputs that pass the others. At speed 0.998, 94 / 10
  // × 59 gives 555.7 and so 556 frames: the total of 650 is under 1024, but no vocoder bucket is
  // large enough. The tiny speed expects 18895 and not 18894, because 0.01f lies just below 0.01
  // and pushes 18800 up to 18801 before the 94 prompt frames are added.
  const struct {
    const char* label;
    Ids prompt, text;
    std::vector<float> audio;
    float speed;
    Kind kind;
    std::string description;
  } cases[] = {
      {"no prompt ids",
       {},
       {1},
       second,
       1.0f,
       Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: prompt produced no tokens"},
      {"no text ids",
       {1},
       {},
       second,
       1.0f,
       Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: text produced no tokens"},
      {"no samples",
       {1},
       {1},
       {},
       1.0f,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: no samples"},
      {"zero speed",
       {1},
       {1},
       second,
       0.0f,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: speed must be > 0 (got 0.0)"},
      {"negative speed",
       {1},
       {1},
       second,
       -1.0f,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: speed must be > 0 (got -1.0)"},
      {"nan speed",
       {1},
       {1},
       second,
       nan,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: speed must be > 0 (got nan)"},
      {"silence",
       {1},
       {1},
       std::vector<float>(24000, 0.0f),
       1.0f,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: prompt audio is silent"},
      {"100 samples",
       {1},
       {1},
       audio::makeTone(220.0, 24000.0, 100, 0.5f),
       1.0f,
       Kind::invalidPromptAudio,
       "LuxTTS prompt audio invalid: prompt too short for one mel frame"},
      {"256 tokens", idRun(200, 1), idRun(56, 1), fiveSeconds, 1.0f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: prompt + text tokens 256 + pad slot "
       "> 256"},
      {"id beyond 32 bits",
       {1, 4294967301LL},
       {1},
       second,
       1.0f,
       Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: token id 4294967301 does not fit a 32-bit integer"},
      // ⌈94 ÷ 10 × 20 ÷ 0.01f⌉ more frames: compared before any integer conversion.
      {"tiny speed", idRun(10, 1), idRun(20, 1), second, 0.01f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: features length 18895 > 1024 "
       "frames (shorter text or shorter prompt required)"},
      {"one frame",
       idRun(94, 1),
       {1},
       second,
       1.0f,
       Kind::tokenizerFailed,
       "LuxTTS tokenizer failure: estimated only 1 generated frames \u2014 text too short"},
      {"556 frames", idRun(10, 1), idRun(59, 1), second, 0.998f, Kind::inputTooLong,
       "LuxTTS input exceeds the fixed CoreML shape bucket: generated frames 556 exceed the "
       "largest vocoder bucket (555)"},
      // One prompt frame for 60 tokens: three features cannot give each token a frame.
      {"degenerate", idRun(20, 1), idRun(40, 1), audio::makeTone(220.0, 24000.0, 200, 0.5f), 1.0f,
       Kind::degenerateDuration,
       "LuxTTS duration estimate is degenerate: features length 3 < token count 60 yields < 1 "
       "frame per token, which would collapse every frame onto the pad slot (prompt too short "
       "or too many tokens)"},
  };
  for (const auto& c : cases) {
    // errorOf hands back the thrown error, so the kind and the full text can both be checked; a
    // pass that throws nothing is reported there as a failure.
    const auto error = luxtts_test::errorOf(
        [&] { synthesizer.synthesize(c.prompt, c.text, c.audio, 42, c.speed); });
    EXPECT_EQ(error.errorCase(), c.kind) << c.label;
    EXPECT_EQ(error.description(), c.description) << c.label;
  }
  // 255 tokens fit with the pad slot.
  EXPECT_EQ(
      synthesizer.synthesize(idRun(200, 1), idRun(55, 1), fiveSeconds, 42, 1.0f).generatedFrames,
      129);

  // Models gone from the store: notInitialized at the first model read.
  tiny.store->unload();
  // The inputs are valid, with 94 / 2 × 3 = 141 frames, so no earlier check can refuse them. This
  // comes last because the cases above share the same loaded store.
  EXPECT_EQ(luxtts_test::errorOf([&] {
              synthesizer.synthesize({1, 2}, {3, 4, 5}, second, 42, 1.0f);
            }).errorCase(),
            Kind::notInitialized);
}

TEST(LuxTtsSynthesizerTest, MissingOrMisshapenOutputsNameTheirStage) {
  const auto prompt = test_support::audio::makeTone(220.0, 24000.0, 24000, 0.5f);
  // Each script spoils one model and leaves the other stages whole, so the message has to name the
  // stage that failed. The decoder is asked for 94 + 188 = 282 rows of 100 columns and offers 99.
  // The one-axis audio has enough values, 282 × 512 = 144384, but is refused for its shape.
  const struct {
    const char* label;
    luxtts_test::ModelScript script;
    std::string description;
  } cases[] = {
      {"embeddings",
       {.embedsName = "embeds"},
       "LuxTTS inference failed at TextEncoder: no token_embeds"},
      {"velocity",
       {.velocityWidth = 99},
       "LuxTTS inference failed at FmDecoder step 0: unexpected output layout: shape "
       "[1, 1024, 99] strides [101376, 99, 1] dtype 65568 for 282\u00D7100 read"},
      {"audio", {.audioName = "wave"}, "LuxTTS inference failed at Vocoder282: no audio output"},
      {"audio of one axis",
       {.flatAudio = true},
       "LuxTTS inference failed at Vocoder282: unexpected output layout: shape [144384] strides "
       "[1] dtype 65568 for 1\u00D795744 read"},
  };
  for (const auto& c : cases) {
    // The model files differ for each script, so every case needs its own repository and store.
    TinyStore tiny(c.script);
    const auto error = luxtts_test::errorOf([&] {
      LuxTtsSynthesizer(tiny.store).synthesize(idRun(10, 1), idRun(20, 2), prompt, 42, 1.0f);
    });
    EXPECT_EQ(error.errorCase(), Kind::inferenceFailed) << c.label;
    EXPECT_EQ(error.description(), c.description) << c.label;
  }

  // The store's own failure to load a vocoder passes through.
  TinyStore tiny;
  // The store has already loaded without complaint, so the missing folder is noticed only when a
  // pass asks for that vocoder.
  std::filesystem::remove_all(tiny.root.path() / "luxtts/vocoder/Vocoder555.mlmodelc");
  const auto missing = luxtts_test::errorOf([&] {
    // 40 text ids give 376 frames, which forces the 555 bucket; 20 ids would use the 282 vocoder
    // and never meet the missing folder.
    LuxTtsSynthesizer(tiny.store).synthesize(idRun(10, 1), idRun(40, 2), prompt, 42, 1.0f);
  });
  EXPECT_EQ(missing.description(), "LuxTTS model file not found: vocoder/Vocoder555.mlmodelc");
}

}  // namespace luxtts_synthesizer_test
}  // namespace drovan
