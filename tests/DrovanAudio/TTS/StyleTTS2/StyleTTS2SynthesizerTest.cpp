/*
 * Runs the synthesizer over small artificial models whose arithmetic is simple enough to repeat by
 * hand. The fixture writes a chain of models to disk, loads it into a store and hands that store
 * to a synthesizer; expectedHead then works out the start of the waveform independently. Other
 * tests alter one setting of the chain, or the inputs, and check the sample count or the exact
 * error. The store must be loaded before synthesis, which the last check shows by leaving that
 * step out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "StyleTTS2TestModels.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2Glue.h"
#include "TTS/StyleTTS2/StyleTTS2ModelStore.h"
#include "TTS/StyleTTS2/StyleTTS2Synthesizer.h"
#include "coreml/MLModelConfiguration.h"
#include "foundation/TemporaryDirectory.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace styletts2_synthesizer_test {

namespace fs = std::filesystem;
using Kind = StyleTTS2Error::Kind;

// Returns the StyleTTS2Error thrown by the action. When none is thrown it records a failure and
// returns a stand-by value, so the caller's comparisons can still run.
StyleTTS2Error errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const StyleTTS2Error& error) {
    return error;
  }
  ADD_FAILURE() << "no StyleTTS2Error";
  return StyleTTS2Error::notInitialized();
}

// What the test chain makes of `ids` with a spectrogram of mean `mu` (see StyleTTS2TestModels.h).
std::vector<float> expectedHead(const std::vector<std::int32_t>& ids, float mu, float alpha,
                                float beta, std::uint64_t seed) {
  // Must draw the same 256 values from the seed as the synthesizer does, so they are taken first
  // from a newly made source.
  StyleTTS2NoiseSource noise(seed);
  const auto init = noise.nextGaussianArray(256);
  // The sum of the ids plus their count: {0, 5, 7} gives 12 + 3 = 15. Padding up to the bucket
  // length must add nothing.
  const float embedding = static_cast<float>(std::accumulate(ids.begin(), ids.end(), 0)) +
                          static_cast<float>(ids.size());
  double acoustic = 0, prosodic = 0;
  for (int i = 0; i < 256; ++i) {
    // The reference style rises from mu in steps of 1/256; with mu = 0.5, entry 128 is 1.0.
    const float ref = mu + static_cast<float>(i) / 256.0f;
    const float sampled = init[i] + ref + embedding;
    // The first 128 entries are blended by alpha and the other 128 by beta. With both at 0 the
    // noise and embedding drop out, and for mu = 0.5 the two sums total 128 + 127.5 = 255.5.
    if (i < 128) {
      acoustic += alpha * sampled + (1 - alpha) * ref;
    } else {
      prosodic += beta * sampled + (1 - beta) * ref;
    }
  }
  // Frames: an id of 0 lasts one, others two; then the one-frame shift.
  std::vector<float> frames;
  for (auto id : ids) frames.insert(frames.end(), id == 0 ? 1 : 2, static_cast<float>(id));
  frames.insert(frames.begin(), frames.front());
  // Dropping the last frame keeps the length: 0 5 5 7 7 becomes 0 0 5 5 7.
  frames.pop_back();
  std::vector<float> head;
  // The style sums are added to the first F values alone; the two plain copies that follow fill
  // the first channel of 2F values. For 5 frames the head is therefore 15 values long.
  for (float v : frames) head.push_back(v + static_cast<float>(acoustic + prosodic));
  for (int twice = 0; twice < 2; ++twice) head.insert(head.end(), frames.begin(), frames.end());
  return head;
}

class StyleTTS2SynthesizerTest : public ::testing::Test {
 protected:
  // Writes the chain under a numbered folder of its own, so several chains in one test do not
  // overwrite each other, and returns a store that is already loaded. The store is given the
  // parent of "styletts2", not the folder itself.
  std::shared_ptr<StyleTTS2ModelStore> load(const styletts2test::Chain& chain = {}) {
    const auto base = dir_.path() / std::to_string(folders_++);
    styletts2test::writeChain(base / "styletts2", chain);
    auto store = std::make_shared<StyleTTS2ModelStore>(base, coreml::MLComputeUnits::cpuOnly);
    store->loadIfNeeded();
    return store;
  }
  // 80 values per frame, all equal, so the mean of the spectrogram is simply the value; this is
  // the mu passed to expectedHead.
  static std::vector<float> mel(std::int64_t frames, float value = 0.5f) {
    return std::vector<float>(static_cast<std::size_t>(80 * frames), value);
  }

  foundation::TemporaryDirectory dir_{"styletts2-synthesizer-"};
  int folders_ = 0;
};

TEST_F(StyleTTS2SynthesizerTest, StagesAreChainedWithSeededNoiseBlendDurationsAndShift) {
  // One synthesizer serves all the cases, so state left over from an earlier seed would show up as
  // a mismatch.
  StyleTTS2Synthesizer synthesizer(load());
  const std::vector<std::int32_t> ids = {0, 5, 7};
  struct Case {
    float alpha, beta;
    std::uint64_t seed;
  };
  // An ordinary blend, then the sampled style alone, then the reference alone, and last the
  // largest 64-bit seed, which a narrower or signed conversion could alter.
  for (const Case& c : {Case{0.3f, 0.7f, 42}, Case{1, 1, 7}, Case{0, 0, 7},
                        Case{0.3f, 0.7f, 0xFFFFFFFFFFFFFFFFull}}) {
    SCOPED_TRACE(c.seed);
    oslog::LogCapture capture;
    const auto samples = synthesizer.synthesize(ids, mel(4), 4, c.alpha, c.beta, c.seed);
    // F = 1 + 2 + 2 frames: 5 source values, then 512 channels of 2F, less the 50-sample tail.
    ASSERT_EQ(samples.size(), 5u + 512u * 10u - 50u);
    const auto head = expectedHead(ids, 0.5f, c.alpha, c.beta, c.seed);
    // The tolerance is relative, 0.2 percent, but never below 0.002, so values near zero are not
    // held to an impossible margin.
    for (std::size_t i = 0; i < head.size(); ++i)
      EXPECT_NEAR(samples[i], head[i], 2e-3f * std::max(1.0f, std::abs(head[i]))) << i;
    bool logged = false;
    for (const auto& record : capture.records())
      logged |= record.category == StyleTTS2Synthesizer::logCategory &&
                record.message == "StyleTTS2 alignment: 3 tokens \u2192 5 frames";
    EXPECT_TRUE(logged);
  }
  // Seed 0 is the noise source's default seed.
  EXPECT_EQ(synthesizer.synthesize(ids, mel(2), 2, 0.3f, 0.7f, 0),
            synthesizer.synthesize(ids, mel(2), 2, 0.3f, 0.7f, 0xDEADBEEFCAFEBABEull));
}

TEST_F(StyleTTS2SynthesizerTest, TheLastFiftySamplesAreDropped) {
  struct Case {
    std::int64_t waveform;
    std::size_t kept;
  };
  // 49 samples are fewer than the tail to be cut and must give an empty result; an unsigned 49 -
  // 50 would wrap to a huge size.
  for (const Case& c : {Case{50, 0}, Case{51, 1}, Case{49, 0}, Case{60, 10}}) {
    styletts2test::Chain chain;
    chain.waveformValues = c.waveform;
    StyleTTS2Synthesizer synthesizer(load(chain));
    EXPECT_EQ(synthesizer.synthesize({1, 2}, mel(1), 1, 0.3f, 0.7f, 3).size(), c.kept)
        << c.waveform;
  }
}

TEST_F(StyleTTS2SynthesizerTest, LongUtterancesUseTheirBucketAndTooLongOnesNone) {
  StyleTTS2Synthesizer synthesizer(load());
  // 58 is one more than the 57 columns expected for short inputs in the d_en case below, so a
  // larger bucket is needed. The result must still match a calculation that knows nothing of
  // padding.
  std::vector<std::int32_t> ids(58, 3);
  const auto samples = synthesizer.synthesize(ids, mel(1), 1, 0.3f, 0.7f, 5);
  const auto head = expectedHead(ids, 0.5f, 0.3f, 0.7f, 5);
  EXPECT_NEAR(samples[0], head[0], 2e-3f * std::abs(head[0]));
  EXPECT_EQ(synthesizer.store()->repoDir().filename(), "styletts2");

  // One token more than the largest bucket holds.
  ids.resize(257, 3);
  const auto error = errorOf([&] { synthesizer.synthesize(ids, mel(1), 1, 0.3f, 0.7f, 5); });
  EXPECT_EQ(error.errorCase(), Kind::noBucketAvailable);
  EXPECT_EQ(error.description(),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
}

// Table of inputs and model chains with a size that does not fit, and the exact message for each.
// melValues is the length of the buffer passed and frames the count claimed for it: 160 fits 2
// frames, while 159 and 161 miss by one.
TEST_F(StyleTTS2SynthesizerTest, SizesThatDisagreeFailBeforeAnyCopy) {
  struct Case {
    std::string name;
    styletts2test::Chain chain;
    std::vector<std::int32_t> ids;
    std::int64_t melValues;
    std::int64_t frames;
    Kind kind;
    std::string description;
  };
  // Each of these chains departs from the default in one setting, so the error can be traced to a
  // single stage.
  styletts2test::Chain shortStyle, longDEn, narrowDecoder, threeOutputs, renamed;
  shortStyle.styleValues = 255;
  longDEn.dEnExtra = 1;
  // Ids {1, 2} last two frames each, so F = 4 and 512 x 8 = 4096 values are expected; 257 repeats
  // of 16 give 4112.
  narrowDecoder.decoderRepeats = 257;
  threeOutputs.durationOutputs = 3;
  renamed.textEncoderInput = "ids";
  // These run with three ids: 8 feature values do not divide into 3 columns, nor 4 prosody values
  // into 3 rows, so the count alone reveals the mismatch.
  styletts2test::Chain wideFeatures, extraProsody, extraLogits;
  wideFeatures.featuresExtraColumn = true;
  extraProsody.prosodyExtraRow = true;
  extraLogits.logitsExtraRow = true;
  const std::vector<Case> cases = {
      {"no ids",
       {},
       {},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 tokens tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]"},
      {"no frames",
       {},
       {1},
       0,
       0,
       Kind::invalidTensorShape,
       "StyleTTS2 mel tensor shape mismatch: expected [1, 1, 80, frames] with frames >= 1, got "
       "frames = 0"},
      {"short mel",
       {},
       {1},
       159,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 mel tensor shape mismatch: expected [1, 1, 80, 2], got 159 values"},
      {"long mel",
       {},
       {1},
       161,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 mel tensor shape mismatch: expected [1, 1, 80, 2], got 161 values"},
      {"style",
       shortStyle,
       {1, 2},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 ref_encoder tensor shape mismatch: expected [1, 256], got 255 values"},
      {"d_en",
       longDEn,
       {1, 2},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 1, 58]"},
      {"decoder",
       narrowDecoder,
       {1, 2},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 8], got 4112 values"},
      {"features",
       wideFeatures,
       {1, 2, 3},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 text_encoder tensor shape mismatch: expected [1, H, 3], got 8 values"},
      {"prosody",
       extraProsody,
       {1, 2, 3},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 duration_predictor tensor shape mismatch: expected [1, 3, M], got 4 values"},
      {"logits",
       extraLogits,
       {1, 2, 3},
       160,
       2,
       Kind::invalidTensorShape,
       "StyleTTS2 duration_logits tensor shape mismatch: expected [1, 3, L], got [1, 4, 2]"},
      {"outputs",
       threeOutputs,
       {1, 2},
       160,
       2,
       Kind::inferenceFailed,
       "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StyleTTS2Synthesizer synthesizer(load(c.chain));
    const auto error = errorOf([&] {
      synthesizer.synthesize(c.ids, std::vector<float>(c.melValues, 0.5f), c.frames, 0.3f, 0.7f, 1);
    });
    EXPECT_EQ(error.errorCase(), c.kind);
    EXPECT_EQ(error.description(), c.description);
  }
  // An input name the model does not have makes the prediction itself fail, and the error's value
  // names the stage.
  StyleTTS2Synthesizer synthesizer(load(renamed));
  const auto error = errorOf([&] { synthesizer.synthesize({1}, mel(1), 1, 0.3f, 0.7f, 1); });
  EXPECT_EQ(error.errorCase(), Kind::inferenceFailed);
  EXPECT_EQ(error.value(), "text_encoder");

  // Models the store does not hold.
  StyleTTS2Synthesizer empty(
      std::make_shared<StyleTTS2ModelStore>(dir_.path(), coreml::MLComputeUnits::all));
  // This store was constructed but never loaded, and valid inputs leave that as the sole reason to
  // fail.
  EXPECT_EQ(errorOf([&] { empty.synthesize({1}, mel(1), 1, 0.3f, 0.7f, 1); }).errorCase(),
            Kind::notInitialized);
}

}  // namespace styletts2_synthesizer_test
}  // namespace drovan
