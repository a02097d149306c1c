/*
 * Checks the version 3 path of KokoroAneModelStore: which systems, variants and routings it
 * accepts, what it asks to be fetched, and how utterances run on the loaded pipeline. The fixture
 * writes tiny models, a vocabulary and two voices into a temporary folder and replaces the fetch
 * step with one that records its arguments and returns that folder. The tests then load a store,
 * run token ids with style values through it, and compare the outcome with a direct call to
 * KokoroAneV3Synthesizer. The operating system version is process-wide state that one test
 * overrides, so the fixture saves and restores it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KokoroTestModels.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Kokoro/KokoroAneModelStore.h"
#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "TTS/Kokoro/KokoroAneV3Synthesizer.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

using Units = KokoroAneComputeUnits;
using Release = host::HostInfo::OperatingSystemVersion;

class KokoroAneModelStoreV3Test : public ::testing::Test {
 protected:
  KokoroAneModelStoreV3Test() : previousRelease_(host::HostInfo::operatingSystemVersion()) {}
  ~KokoroAneModelStoreV3Test() override {
    // Runs even when a test stops early, so a faked version never reaches the tests that follow.
    host::HostInfo::setOperatingSystemVersion(previousRelease_);
  }

  // One folder serves whatever variant is asked for, since the fetch step below ignores its
  // variant argument.
  std::filesystem::path folder() const { return dir_.path() / "v3" / "en"; }

  // Can be called again to restore a folder from which a test has removed a model. Both voices get
  // the same bytes.
  void writeFolder(const kokorotest::V3Script& script = {}) {
    kokorotest::writeV3Models(folder(), script);
    foundation::FileManager::writeFile(folder() / "vocab.json", kokorotest::vocabJson());
    foundation::FileManager::createDirectory(folder() / "voices");
    for (const char* voice : {"af_heart", "af_bella"}) {
      foundation::FileManager::writeFile(folder() / "voices" / (std::string(voice) + ".bin"),
                                         kokorotest::voiceBytes());
    }
  }

  std::shared_ptr<KokoroAneModelStore> makeStore(
      Units units, KokoroAneVariant variant = KokoroAneVariant::english) {
    auto resources = KokoroAneResources::localFiles();
    // Nothing is copied or downloaded. The counter shows whether the store got as far as fetching,
    // and the flag shows which assets it asked for.
    resources.ensureV3Assets = [this](KokoroAneVariant, const KokoroAneResources::Directory&,
                                      bool includeDecoder, const platform::CancellationToken&) {
      ++fetches_;
      includeDecoder_ = includeDecoder;
      return folder();
    };
    return std::make_shared<KokoroAneModelStore>(dir_.path(), units, variant, KokoroAneVersion::v3,
                                                 resources);
  }

  // Catches platform::Error, not just KokoroAneError, so that a failure while building the
  // pipeline is returned as text too.
  static std::string loadError(KokoroAneModelStore& store) {
    try {
      store.loadIfNeeded();
    } catch (const platform::Error& error) {
      return error.description();
    }
    return "no error";
  }

  foundation::TemporaryDirectory dir_;
  Release previousRelease_;
  int fetches_ = 0;
  bool includeDecoder_ = false;
};

TEST_F(KokoroAneModelStoreV3Test, ReleaseVariantAndRoutingAreCheckedBeforeAnyDownload) {
  writeFolder();
  host::HostInfo::setOperatingSystemVersion(Release{14, 7, 0});
  // The release gate comes first, even for a variant and a routing that would fail.
  for (auto variant : {KokoroAneVariant::english, KokoroAneVariant::french}) {
    EXPECT_EQ(loadError(*makeStore(Units::cpuOnly(), variant)),
              "KokoroAne input processing failed: ANE-v3 requires macOS 15 / iOS 18 or newer")
        << loadError(*makeStore(Units::cpuOnly(), variant));
  }
  host::HostInfo::setOperatingSystemVersion(Release{15, 0, 0});
  // The cpuOnly routing would be refused as well, so this message shows that the variant is
  // checked before the routing.
  EXPECT_NE(loadError(*makeStore(Units::cpuOnly(), KokoroAneVariant::french))
                .find("ANE-v3 currently supports English, Japanese and Mandarin"),
            std::string::npos);
  // The variant is supported here, which leaves the routing as the reason for the refusal.
  for (const auto& units : {Units::cpuOnly(), Units::allAne(), Units::cpuAndGpu()}) {
    EXPECT_NE(loadError(*makeStore(units))
                  .find("ANE-v3 supports the default, aneTailGpu or aneTailCpu routing only"),
              std::string::npos);
  }
  EXPECT_EQ(fetches_, 0);
  // A pipeline that cannot be built leaves the store unloaded.
  std::filesystem::remove_all(folder() / "base" / "KokoroVocoder.mlmodelc");
  const auto broken = makeStore(Units::aneTailCpu());
  // The fetch step succeeds this time; the missing bundle is noticed only when the pipeline is
  // built, and the error names it.
  EXPECT_EQ(loadError(*broken), "KokoroVocoder");
  EXPECT_FALSE(broken->isLoaded());
  writeFolder();
  const auto store = makeStore(Units::aneTailCpu());
  EXPECT_EQ(loadError(*store), "no error");
  // The aneTailCpu routing asks for the assets without the decoder, aneTailGpu in the next test
  // asks for them with it.
  EXPECT_FALSE(includeDecoder_);
  EXPECT_TRUE(store->isLoaded());
}

TEST_F(KokoroAneModelStoreV3Test, LoadsThePipelineAndRunsUtterances) {
  writeFolder();
  const auto store = makeStore(Units::aneTailGpu());
  try {
    // Two ids and 128 values for each half of the style are valid input, so the missing pipeline
    // is what makes this call fail.
    store->runV3Pipeline(std::vector<std::int32_t>{1, 2}, std::vector<float>(128, 0.1f),
                         std::vector<float>(128, 0.1f), {}, 1.0f);
    ADD_FAILURE() << "ran without a pipeline";
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.payload(), "ANE-v3");
  }
  store->loadIfNeeded();
  EXPECT_TRUE(includeDecoder_);
  EXPECT_EQ(store->vocabulary().map().size(), 33u);
  EXPECT_EQ(store->voicePack("af_bella")->storage().size(), 130560u);
  // Even a loaded version 3 store has no separate stage models to give out.
  EXPECT_THROW(store->model(KokoroAneStage::albert), KokoroAneError);

  const std::vector<std::int32_t> ids{0, 5, 0};
  const auto pack = store->voicePack("af_heart");
  const auto style = pack->slice(1);
  const auto result = store->runV3Pipeline(ids, style.styleS, style.styleTimbre, {}, 1.0f);
  EXPECT_TRUE(result.usedFastVocoder);
  EXPECT_EQ(result.samples.size(), 3600u);
  EXPECT_EQ(result.sampleRate, 24000);
  EXPECT_EQ(result.encoderTokens, 3);
  // Follows from the durations below: three tokens of 2 frames each make 6. The 3600 samples are
  // then 600 per frame, or 0.15 seconds at 24000 per second.
  EXPECT_EQ(result.acousticFrames, 6);
  EXPECT_EQ(result.inputIds, ids);
  EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{2, 2, 2}));
  // The run starts from ids, so there is no text or phoneme string to report.
  EXPECT_EQ(result.phonemes, "");
  EXPECT_FALSE(result.normalizedText.has_value());
  // This run reports no time for these two stages, so their fields stay at zero.
  EXPECT_EQ(result.timings.noise, 0.0);
  EXPECT_EQ(result.timings.vocoder, 0.0);

  // The store only loads: a pipeline borrowed from it predicts the same utterance, and keeps
  // doing so after the store has dropped it.
  const auto pipeline = store->v3Pipeline();
  // The order differs from runV3Pipeline(): here the speed comes before the empty last argument,
  // there it comes after it.
  const KokoroAneV3Synthesizer::Input input{ids, style.styleS, style.styleTimbre, 1.0f, {}};
  EXPECT_EQ(KokoroAneV3Synthesizer::synthesize(input, *pipeline).samples, result.samples);
  store->cleanup();
  EXPECT_FALSE(store->isLoaded());
  // Throws again, as before the load: cleanup() has taken the pipeline away from the store, though
  // not from the borrower.
  EXPECT_THROW(store->runV3Pipeline(ids, style.styleS, style.styleTimbre, {}, 1.0f),
               KokoroAneError);
  EXPECT_THROW(store->v3Pipeline(), KokoroAneError);
  EXPECT_EQ(KokoroAneV3Synthesizer::synthesize(input, *pipeline).samples, result.samples);
}

TEST_F(KokoroAneModelStoreV3Test, RunInputsOutsideTheModelsRangeAreRefused) {
  writeFolder();
  const auto store = makeStore(Units::aneTailCpu());
  store->loadIfNeeded();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // One set of inputs and whether the check should let it pass. styleValue fills the whole first
  // half of the style; the second half is valid in all cases.
  struct Case {
    std::vector<std::int32_t> ids;
    std::size_t styleValues;
    float styleValue;
    float speed;
    bool accepted;
  };
  const std::vector<std::int32_t> two{1, 2};
  // The cases sit on both sides of each limit. 1 and 513 ids are refused, 2 and 512 pass; the ids
  // -1 and 178 are refused, 0 and 177 pass. A half of 127 values makes 127 + 128 = 255, one short
  // of the 256. A speed must be more than positive and finite: 1e-8 and 70000 are refused, 65504
  // passes.
  const Case cases[] = {
      {{1}, 128, 0.1f, 1.0f, false},
      {std::vector<std::int32_t>(513, 1), 128, 0.1f, 1.0f, false},
      {{1, 178}, 128, 0.1f, 1.0f, false},
      {{1, -1}, 128, 0.1f, 1.0f, false},
      {two, 127, 0.1f, 1.0f, false},
      {two, 128, nan, 1.0f, false},
      {two, 128, 0.1f, 0.0f, false},
      {two, 128, 0.1f, -1.0f, false},
      {two, 128, 0.1f, inf, false},
      {two, 128, 0.1f, 70000.0f, false},
      {two, 128, 0.1f, 1e-8f, false},
      {{1, 177}, 128, 0.1f, 65504.0f, true},
      {std::vector<std::int32_t>(512, 0), 128, 0.1f, 1.0f, true},
  };
  for (const auto& c : cases) {
    // Adds the id count and speed to a failure, since the cases have no names.
    SCOPED_TRACE(testing::Message() << c.ids.size() << " ids, speed " << c.speed);
    const std::vector<float> styleS(c.styleValues, c.styleValue);
    const std::vector<float> timbre(128, 0.1f);
    // Accepted inputs may still fail later on the tiny models; only the check's error counts.
    std::string message;
    try {
      store->runV3Pipeline(c.ids, styleS, timbre, {}, c.speed);
    } catch (const KokoroAneV3Error& error) {
      // Keeps the text, because this type may also report problems other than refused input. Any
      // other exception leaves the message empty, which counts as accepted.
      message = error.message();
    } catch (const std::exception&) {
    }
    // Both sides are bools: the exact refusal text must appear for refused cases and must not
    // appear for accepted ones.
    EXPECT_EQ(message == "Expected 2...512 valid tokens, finite 256-value style and positive speed",
              !c.accepted)
        << message;
  }
}

TEST_F(KokoroAneModelStoreV3Test, RunTimingsFoldIntoStageFields) {
  // The times are powers of two, so a sum shows exactly which entries went into it. A size suffix
  // such as "_32" is folded into its stage: Albert gets 1 + 2 + 4 = 7 and the decoder 64 + 128 =
  // 192. "AlbertX" merely begins like a stage name and must not be counted.
  const auto timings = KokoroAneV3Synthesizer::stageTimings({{"Albert_32", 1.0},
                                                             {"Albert_64", 2.0},
                                                             {"Albert", 4.0},
                                                             {"PostAlbert", 8.0},
                                                             {"Alignment", 16.0},
                                                             {"Prosody", 32.0},
                                                             {"Decoder_120", 64.0},
                                                             {"Decoder_200", 128.0},
                                                             {"SourceGenerator", 256.0},
                                                             {"NativeSource", 512.0},
                                                             {"AlbertX", 1024.0}});
  KokoroAneStageTimings expected;
  expected.albert = 7.0;
  expected.postAlbert = 8.0;
  expected.alignment = 16.0;
  expected.prosody = 32.0;
  expected.decoder = 192.0;
  expected.generator = 256.0;
  expected.nativeSource = 512.0;
  // Compares the whole struct, so time that landed in a field not set above would show up too.
  EXPECT_EQ(timings, expected);
  // These three names belong to stages as well: 1 + 2 + 3 = 6, so none of them is lost from the
  // total.
  EXPECT_EQ(KokoroAneV3Synthesizer::stageTimings({{"Noise", 1.0}, {"Vocoder", 2.0}, {"Tail", 3.0}})
                .totalMs(),
            6.0);
}

}  // namespace
}  // namespace drovan
