#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "NeuTtsTestModels.h"
#include "TTS/NeuTTS/NeuTtsConstants.h"
#include "TTS/NeuTTS/NeuTtsPrompt.h"
#include "TTS/NeuTTS/NeuTtsSynthesizer.h"
#include "TTS/Shared/SplitMix64.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace neutts_synthesizer_test {

namespace fs = std::filesystem;
using foundation::FileManager;
using neuttstest::kSpeechZero;
using Ids = std::vector<std::int64_t>;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The state that makes the next SplitMix64 output `x`: each mixing step undone.
std::uint64_t stateBefore(std::uint64_t x) {
  const auto unshift = [](std::uint64_t y, int k) {
    std::uint64_t z = y;
    for (int i = 0; i < 64 / k + 1; ++i) z = y ^ (z >> k);
    return z;
  };
  const auto inverse = [](std::uint64_t m) {
    std::uint64_t r = m;
    for (int i = 0; i < 6; ++i) r *= 2 - m * r;
    return r;
  };
  std::uint64_t z = unshift(x, 31);
  z *= inverse(0x94D049BB133111EBull);
  z = unshift(z, 27);
  z *= inverse(0xBF58476D1CE4E5B9ull);
  z = unshift(z, 30);
  return z - 0x9E3779B97F4A7C15ull;
}

TEST(NeuTtsSampler, ChoosesAmongTheBestSlots) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    int topK;
    std::optional<std::int64_t> excluding;
    float temperature;
    std::uint64_t seed;
    std::optional<std::int64_t> token;
    bool draws;
  };
  const Case cases[] = {
      {"K = 1 takes the best, the lowest id on ties", {1, 5, 3, 5, 2}, 1, {}, 1.0f, 7, 1, true},
      {"seed 0 is used as it is", {3, 1}, 2, {}, 1e-3f, 0, 0, true},
      {"temperature 0 acts as 0.000001", {1, 5, 4.9f, 5.1f}, 4, {}, 0.0f, 99, 3, true},
      {"a negative temperature too", {1, 5, 4.9f, 5.1f}, 4, {}, -3.0f, 12345, 3, true},
      {"the excluded id never enters", {0, 9, 1, 2}, 2, 1, 1e-3f, 5, 3, true},
      {"NaN never enters", {kNaN, 1, kNaN, 0.5f}, 1, {}, 1.0f, 3, 1, true},
      {"every score NaN: nothing", {kNaN, kNaN}, 3, {}, 1.0f, 3, std::nullopt, false},
      {"only the excluded id: nothing", {4}, 2, 0, 1.0f, 3, std::nullopt, false},
      {"no scores at all: nothing", {}, 1, {}, 1.0f, 3, std::nullopt, false},
      {"an infinite best score weighs NaN: slot 0 undrawn",
       {1, std::numeric_limits<float>::infinity()},
       2,
       {},
       1.0f,
       3,
       0,
       false},
      // Five equal weights of 0.2 leave a draw rounded to 1 above zero after the walk: the
      // last filled slot, not one of the three empty ones.
      {"a draw past every weight", {2, 2, 2, 2, 2}, 8, {}, 1.0f, stateBefore(~0ull), 4, true},
  };
  for (const auto& c : cases) {
    std::uint64_t rng = c.seed;
    std::uint64_t once = c.seed;
    splitMix64Next(once);
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(c.logits, c.topK, c.excluding, rng, c.temperature),
              c.token)
        << c.name;
    EXPECT_EQ(rng, c.draws ? once : c.seed) << c.name;
  }
}

TEST(NeuTtsSampler, FollowsTheWeightsForASeed) {
  // Slots fill in arrival order with ids 0, 1 and 2; 42 at id 3 then replaces the weakest,
  // 39 at id 1, and 38 enters nowhere.
  const std::vector<float> logits = {40, 39, 41, 42, 38};
  std::map<std::int64_t, int> counts;
  std::uint64_t rng = 1;
  for (int i = 0; i < 2000; ++i) {
    const auto token = NeuTtsSynthesizer::sampleTopK(logits, 3, std::nullopt, rng, 1.0f);
    ASSERT_TRUE(token);
    ++counts[*token];
  }
  // exp(−2), exp(−1), 1 normalized: about 9 %, 24 %, 67 %.
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_NEAR(counts[0] / 2000.0, 0.090, 0.025);
  EXPECT_NEAR(counts[2] / 2000.0, 0.245, 0.03);
  EXPECT_NEAR(counts[3] / 2000.0, 0.665, 0.03);
  std::uint64_t first = 1, second = 1;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, std::nullopt, first, 1.0f),
              NeuTtsSynthesizer::sampleTopK(logits, 3, std::nullopt, second, 1.0f));
  }
}

// Full-size caches with every layer i holding i + 1 (keys) or 100 + i (values), copied into
// 56 cleared float16 buffers of which one may be missing or of another size or type.
TEST(NeuTtsCacheCopy, ChecksEveryBufferBeforeWritingAny) {
  constexpr std::int64_t layer = NeuTtsConstants::kvLayerSize;
  const auto cache = [&](float base, std::int64_t count, coreml::MLMultiArrayDataType type) {
    auto array = coreml::MLMultiArray::make({count}, type);
    if (type == coreml::MLMultiArrayDataType::float32) {
      auto* values = static_cast<float*>(array->dataPointer());
      for (std::int64_t i = 0; i < std::min<std::int64_t>(count, 28 * layer); ++i) {
        values[i] = base + static_cast<float>(i / layer);
      }
    }
    return array;
  };
  using Type = coreml::MLMultiArrayDataType;
  const auto keys = cache(1, 28 * layer, Type::float32);
  const auto values = cache(100, 28 * layer, Type::float32);
  const auto state = [&](const std::string& broken,
                         std::shared_ptr<coreml::MLMultiArray> replacement) {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> buffers;
    for (int i = 0; i < 28; ++i) {
      for (const std::string prefix : {"kv_k_", "kv_v_"}) {
        const auto name = prefix + std::to_string(i);
        if (name == broken) {
          if (replacement) buffers[name] = replacement;
          continue;
        }
        buffers[name] = coreml::MLMultiArray::make({1, 4, 2048, 128}, Type::float16);
      }
    }
    return std::make_shared<coreml::MLState>(std::move(buffers));
  };

  struct Case {
    std::string broken;
    std::shared_ptr<coreml::MLMultiArray> replacement;
    std::shared_ptr<coreml::MLMultiArray> keys, values;
    std::string payload;
  };
  const Case cases[] = {
      {"kv_k_27", coreml::MLMultiArray::make({layer - 1}, Type::float16), keys, values, "kv_k_27"},
      {"kv_v_27", coreml::MLMultiArray::make({layer + 1}, Type::float16), keys, values, "kv_v_27"},
      {"kv_v_13", coreml::MLMultiArray::make({layer}, Type::float32), keys, values, "kv_v_13"},
      {"kv_k_5", nullptr, keys, values, "kv_k_5"},
      {"", nullptr, cache(1, 28 * layer - 1, Type::float32), values, "kv_k"},
      {"", nullptr, keys, cache(1, 28 * layer, Type::float16), "kv_v"},
  };
  for (const auto& c : cases) {
    const auto target = state(c.broken, c.replacement);
    try {
      NeuTtsSynthesizer::copyPrefillCache(*target, *c.keys, *c.values);
      ADD_FAILURE() << c.payload;
    } catch (const NeuTtsSynthesizer::SynthesisError& e) {
      EXPECT_EQ(e.payload(), c.payload);
    }
    // Nothing was written before the refusal.
    const auto first = target->multiArray("kv_k_0");
    EXPECT_EQ(first->number(layer - 1), 0.0) << c.payload;
  }

  const auto target = state("", nullptr);
  NeuTtsSynthesizer::copyPrefillCache(*target, *keys, *values);
  for (int i : {0, 13, 27}) {
    const auto k = target->multiArray("kv_k_" + std::to_string(i));
    const auto v = target->multiArray("kv_v_" + std::to_string(i));
    EXPECT_EQ(k->number(0), 1.0 + i);
    EXPECT_EQ(k->number(layer - 1), 1.0 + i);
    EXPECT_EQ(v->number(layer - 1), 100.0 + i);
  }
}

// Repositories of the tiny models, written once for the suite.
class NeuTtsSynthesizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { folder_ = new foundation::TemporaryDirectory("neutts-synth-"); }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static NeuTtsSynthesizer synthesizer(const std::string& name, const neuttstest::ModelSpec& spec) {
    const auto base = folder_->path() / name;
    const auto repo = base / "neutts-2e";
    if (!fs::exists(repo)) neuttstest::writeRepository(repo, spec);
    return NeuTtsSynthesizer(NeuTtsModels::downloadAndLoad(base));
  }
  static NeuTtsSynthesizer standard() { return synthesizer("standard", {}); }

  template <class F>
  static SynthesisError synthesisError(F&& f) {
    try {
      f();
    } catch (const SynthesisError& e) {
      return e;
    }
    ADD_FAILURE() << "no SynthesisError";
    return SynthesisError::noSpeechGenerated();
  }

  static foundation::TemporaryDirectory* folder_;
};
foundation::TemporaryDirectory* NeuTtsSynthesizerTest::folder_ = nullptr;

Ids range(std::int64_t first, std::int64_t count) {
  Ids ids(static_cast<std::size_t>(count));
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

// The end token outscores everything from the first step and is held back for 50 draws; the
// decode model only continues the sequence when it is fed the drawn token and its state holds
// the prefill's cache layer by layer.
TEST_F(NeuTtsSynthesizerTest, HoldsTheEndTokenBackForFiftyDraws) {
  const auto result = standard().synthesize("t", "paul", "neutral", 1.0f, 1, 3);
  EXPECT_EQ(result.generatedTokens, 51);
  EXPECT_EQ(result.codeCount, 50);
  ASSERT_EQ(result.samples.size(), 50u * 480);
  EXPECT_EQ(neuttstest::codesFromSamples(result.samples), range(5, 50));
  EXPECT_GE(result.prefillSeconds, 0);
  EXPECT_GE(result.decodeSeconds, 0);
  EXPECT_GE(result.codecSeconds, 0);
}

// Seed 11 on float32 logits against another run, each comparison a test of its own: every
// synthesis prefills two caches of 117 MB. Here and in the tests below that are about anything
// but the cache, the decode step leaves the state unread: a read converts a whole 2 MB layer.
struct SeededRun {
  const char* name;
  bool halfLogits;
  std::uint64_t seed;
  bool sameSamples;
};

class NeuTtsSeedTest : public NeuTtsSynthesizerTest,
                       public ::testing::WithParamInterface<SeededRun> {};

TEST_P(NeuTtsSeedTest, SeedsDecideTheTokensWhateverTheLogitPrecision) {
  const SeededRun& c = GetParam();
  const auto single = synthesizer("single", {.readsState = false});
  const auto first = single.synthesize("t", "emily", "neutral", 1.0f, 50, 11).samples;
  // On float32 logits the second run is made by the same synthesizer: nothing of the first may
  // carry over.
  const auto other =
      c.halfLogits ? synthesizer("half", {.halfLogits = true, .readsState = false}) : single;
  const auto samples = other.synthesize("t", "emily", "neutral", 1.0f, 50, c.seed).samples;
  EXPECT_EQ(samples == first, c.sameSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, NeuTtsSeedTest,
    ::testing::Values(SeededRun{"SameSeedAgain", false, 11, true},
                      SeededRun{"HalfLogits", true, 11, true},
                      // The runner-up scores 9 against 10: another seed takes another path.
                      SeededRun{"AnotherSeed", false, 12, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an end token the last token is fed at position 2046; more than 2 000 codes result
// and only the first 2 000 reach the codec.
TEST_F(NeuTtsSynthesizerTest, StopsAtThePositionLimit) {
  const auto positional =
      synthesizer("positional", {.readsState = false, .positional = true, .endScore = 0});
  const auto result = positional.synthesize("t", "sophie", "neutral", 1.0f, 1, 0);
  const std::int64_t generated = 2047 - neuttstest::kPromptLength;
  EXPECT_EQ(result.generatedTokens, generated);
  EXPECT_EQ(result.codeCount, generated);
  ASSERT_EQ(result.samples.size(), 2000u * 480);
  EXPECT_EQ(neuttstest::codesFromSamples(result.samples), range(5, 2000));
}

// Two ways to end without a speech token, each a synthesis of its own.
struct NoSpeech {
  const char* name;
  neuttstest::ModelSpec spec;
  int topK;
};

class NeuTtsNoSpeechTest : public NeuTtsSynthesizerTest,
                           public ::testing::WithParamInterface<NoSpeech> {};

TEST_P(NeuTtsNoSpeechTest, NoSpeechTokensIsAnError) {
  const NoSpeech& c = GetParam();
  const auto models = synthesizer(c.name, c.spec);
  const auto error =
      synthesisError([&] { models.synthesize("t", "steven", "neutral", 1.0f, c.topK, 0); });
  EXPECT_EQ(error.errorCase(), SynthesisError::Kind::noSpeechGenerated);
  EXPECT_EQ(error.description(), "The language model produced no speech tokens");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NeuTtsNoSpeechTest,
    ::testing::Values(
        // Byte tokens 10, 11, … then the end token: nothing in the speech range.
        NoSpeech{"ByteTokens", {.readsState = false, .firstToken = 10}, 1},
        // No score can be drawn at all: the generation ends before anything is fed to the
        // decode model, which here would fail for want of "logits".
        NoSpeech{"NoScoreToDraw", {.nanLogits = true, .faults = {.noLogits = true}}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault and the output it names. Each is a synthesis of its own (a prefill writes two caches
// of 117 MB), a test of its own: one test of them all took most of CTest's time limit on a busy
// machine.
struct UnfitOutput {
  const char* name;
  neuttstest::Faults faults;
  std::string payload;
};

class NeuTtsUnfitOutputTest : public NeuTtsSynthesizerTest,
                              public ::testing::WithParamInterface<UnfitOutput> {};

TEST_P(NeuTtsUnfitOutputTest, RefusesOutputsAndStatesThatDoNotFit) {
  const UnfitOutput& c = GetParam();
  const auto faulty =
      synthesizer("fault-" + c.payload.substr(0, 8), {.readsState = false, .faults = c.faults});
  const auto error =
      synthesisError([&] { faulty.synthesize("t", "emily", "neutral", 1.0f, 1, 0); });
  EXPECT_EQ(error.errorCase(), SynthesisError::Kind::missingOutput) << c.payload;
  EXPECT_EQ(error.description(), "Model output '" + c.payload + "' missing or has unexpected type");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NeuTtsUnfitOutputTest,
    ::testing::Values(UnfitOutput{"ShortKeys", {.shortKeys = true}, "kv_k"},
                      UnfitOutput{"HalfValues", {.halfValues = true}, "kv_v"},
                      UnfitOutput{"FloatState", {.floatState = true}, "kv_v_13"},
                      UnfitOutput{"ShortState", {.shortState = true}, "kv_k_27"},
                      UnfitOutput{"NoCache", {.noCache = true}, "logits_last/kv_k/kv_v"},
                      UnfitOutput{"NoLogits", {.noLogits = true}, "logits"},
                      UnfitOutput{"NoAudio", {.noAudio = true}, "audio"},
                      UnfitOutput{"IntAudio", {.intAudio = true}, "unexpected dataType 131104"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of these fails before any prediction: the prefill here would fail with missingOutput.
TEST_F(NeuTtsSynthesizerTest, ChecksArgumentsAndFilesFirst) {
  const auto faulty = synthesizer("fault-first", {.faults = {.shortKeys = true}});
  const auto repo = folder_->path() / "fault-first/neutts-2e";
  using PromptError = NeuTtsPrompt::PromptError;
  const auto promptKind = [&](const std::string& speaker, const std::string& emotion) {
    try {
      faulty.synthesize("t", speaker, emotion, 1.0f, 1, 0);
    } catch (const PromptError& e) {
      return e.errorCase();
    }
    ADD_FAILURE() << speaker << " " << emotion;
    return PromptError::Kind::promptTooLong;
  };
  EXPECT_EQ(promptKind("Emily", "neutral"), PromptError::Kind::unknownSpeaker);
  EXPECT_EQ(promptKind("emily", "calm"), PromptError::Kind::unknownEmotion);

  const auto topK = synthesisError([&] { faulty.synthesize("t", "emily", "neutral", 1.0f, 0, 0); });
  EXPECT_EQ(topK.errorCase(), SynthesisError::Kind::invalidTopK);
  EXPECT_EQ(topK.description(), "Top-K must be at least 1 (got 0)");

  FileManager::writeFile(repo / "samples/paul.json", R"({"codes": [1, 65536], "text": "r"})");
  EXPECT_THROW(faulty.synthesize("t", "paul", "neutral", 1.0f, 1, 0), foundation::JsonError);
  fs::remove(repo / "samples/sophie.json");
  EXPECT_THROW(faulty.synthesize("t", "sophie", "neutral", 1.0f, 1, 0), platform::Error);
}

}  // namespace neutts_synthesizer_test
}  // namespace drovan
