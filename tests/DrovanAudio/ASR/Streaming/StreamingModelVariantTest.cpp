/*
 * Checks, without loading a model, what unified configurations, model families, languages and
 * precisions derive from their inputs, and what each streaming variant names and builds. Raw
 * strings turn into languages, precisions and variants; a variant yields its repository, chunk
 * size or unified configuration; createManager() turns it into a recognizer whose concrete type
 * and settings are then inspected. The tests share no state. The expected tables follow
 * declaration order, so a new language or variant needs its row at the same position.
 */
#include <gtest/gtest.h>

#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"
#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Streaming/StreamingModelVariant.h"
#include "ASR/Streaming/Unified/UnifiedAsrManager.h"
#include "ASR/Streaming/Unified/UnifiedBatchLayout.h"
#include "ASR/Types/ASRError.h"
#include "Shared/Catalogue/ModelNames.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {
namespace {

using V = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;
using L = NemotronUnifiedLanguage;

// The first three arguments are left, chunk and right context in frames of 1280 samples. With 70,
// 7 and 1 the chunk is 7 × 1280 = 8960 samples and the window 78 frames. Latency counts chunk and
// right context, (7 + 1) × 1280 / 16000 = 0.64 s; the left context is already past and adds none.
TEST(UnifiedConfigTest, DerivedValuesAndFamilyDefaults) {
  const auto english = UnifiedModelFamily::parakeetEnglish();
  const auto german = UnifiedModelFamily::nemotronMultilingual(L::de);
  auto config =
      UnifiedConfig::make(70, 7, 1, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, english);
  // No blank index was given, so the family supplies it: 1024 here, 4095 for the German family
  // below. An explicit one, such as the 7 further down, wins over the family's.
  EXPECT_EQ(config.blankIdx, 1024);
  EXPECT_EQ(config.contextSuffix(), "70_7_1");
  EXPECT_EQ(config.chunkSamples(), 8960);
  EXPECT_EQ(config.rightSamples(), 1280);
  EXPECT_EQ(config.windowSamples(), 78 * 1280);
  // The two-argument form leaves the left context at 70: (70 + 13 + 13) × 1280 = 122880.
  EXPECT_EQ(UnifiedConfig::parakeetEnglish(13, 13).windowSamples(), 122880);
  EXPECT_EQ(config.latencyMs(), 640);
  EXPECT_EQ(UnifiedConfig::make(70, 7, 1, 16000, 1280, 128, 2, 640, std::nullopt, 10, true, german)
                .blankIdx,
            4095);
  EXPECT_EQ(UnifiedConfig::make(70, 7, 1, 16000, 1280, 128, 2, 640, 7, 10, true, german).blankIdx,
            7);
  // Latency truncates to whole milliseconds: 1280 samples at 44.1 kHz are 29.02 ms.
  EXPECT_EQ(
      UnifiedConfig::make(0, 1, 0, 44100, 1280, 128, 2, 640, 5, 10, false, english).latencyMs(),
      29);
  EXPECT_EQ(UnifiedBatchLayout{UnifiedConfig::parakeetEnglish(13, 13)}.config.contextSuffix(),
            "70_13_13");
}

// A file name is built from the family prefix, the part, the context suffix for streaming
// encoders, and a precision mark. fp16 is the unmarked form and int8 adds "_int8" before the
// extension, so the two builds of an encoder have different names.
TEST(UnifiedConfigTest, FamiliesNameTheirBundles) {
  const auto english = UnifiedModelFamily::parakeetEnglish();
  const auto german = UnifiedModelFamily::nemotronMultilingual(L::de);
  const auto automatic = UnifiedModelFamily::nemotronMultilingual(L::auto_);
  EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_2_2"),
            "parakeet_unified_encoder_streaming_70_2_2.mlmodelc");
  EXPECT_EQ(english.streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_2_2"),
            "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc");
  EXPECT_EQ(german.offlineEncoderFile(UnifiedEncoderPrecision::int8),
            "nemotron_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(english.offlineEncoderFile(UnifiedEncoderPrecision::fp16),
            "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(english.decoderFile(), ModelNames::ParakeetUnified::decoderFile);
  EXPECT_EQ(german.jointDecisionFile(), "nemotron_unified_joint_decision_single_step.mlmodelc");
  EXPECT_EQ(automatic.displayName(), "Nemotron Unified ASR 0.6B (auto)");
  EXPECT_EQ(english.displayName(), "Parakeet Unified 0.6B");
  EXPECT_EQ(english.repo(), Repo::parakeetUnified);
  EXPECT_EQ(german.repo(), Repo::nemotronUnified);
  // nullopt means that the family takes no prompt id. It has to differ from 0, which is a real id:
  // that of "en" in the Nemotron table.
  EXPECT_EQ(english.promptId(), std::nullopt);
  EXPECT_EQ(german.promptId(), 9);
  EXPECT_EQ(english.vocab(), "vocab.json");
  EXPECT_EQ(german.metadata(), "metadata.json");
  // Equality goes by value and includes the language, so German and automatic differ although they
  // belong to the same family.
  EXPECT_EQ(german, UnifiedModelFamily::nemotronMultilingual(L::de));
  EXPECT_FALSE(german == automatic);
  EXPECT_FALSE(german == english);
}

TEST(UnifiedConfigTest, LanguagesAndPrecisionsFromRawValues) {
  // The prompt-id table, in declaration order.
  const std::vector<std::pair<std::string, int>> table = {
      {"auto", 127}, {"bg", 30}, {"cs", 22},  {"da", 25}, {"de", 9},  {"el", 21}, {"en", 0},
      {"es", 3},     {"et", 60}, {"fi", 26},  {"fr", 8},  {"hr", 29}, {"hu", 23}, {"it", 15},
      {"lt", 31},    {"lv", 61}, {"mt", 102}, {"nl", 16}, {"pl", 17}, {"pt", 13}, {"ro", 20},
      {"ru", 11},    {"sk", 28}, {"sl", 62},  {"sv", 24}, {"uk", 19}};
  const auto all = allNemotronUnifiedLanguages();
  // Fatal, because the loop uses one index for both lists and would read past the end of a shorter
  // one.
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    EXPECT_EQ(rawValue(all[i]), table[i].first);
    EXPECT_EQ(promptId(all[i]), table[i].second);
    EXPECT_EQ(nemotronUnifiedLanguage(table[i].first), all[i]);
  }
  // Lookup is exact and case-sensitive. Unknown or empty input gives nullopt and does not fall
  // back to "auto".
  EXPECT_EQ(nemotronUnifiedLanguage("EN"), std::nullopt);
  EXPECT_EQ(nemotronUnifiedLanguage(""), std::nullopt);
  EXPECT_EQ(unifiedEncoderPrecision("fp32"), std::nullopt);
  EXPECT_EQ(unifiedEncoderPrecision("fp16"), UnifiedEncoderPrecision::fp16);
  EXPECT_EQ(unifiedEncoderPrecision("int8"), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(rawValue(allUnifiedEncoderPrecisions[0]), "int8");
}

// A row fills at most one of the three optional columns, that of its own family, and the accessors
// of the other families must return nullopt. The offline row leaves all three empty: it belongs to
// the unified family but has no streaming configuration.
TEST(StreamingModelVariantTest, TableOfVariants) {
  struct Row {
    std::string raw, display;
    Family family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    // Chunk and right context in frames; the left context is 70 in each unified configuration.
    std::optional<std::pair<int, int>> unified;
  };
  const auto n = std::nullopt;
  const std::vector<Row> table = {
      {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou, Repo::parakeetEou160,
       StreamingChunkSize::ms160, n, n},
      {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou, Repo::parakeetEou320,
       StreamingChunkSize::ms320, n, n},
      {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
       Repo::parakeetEou1280, StreamingChunkSize::ms1280, n, n},
      {"nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron, Repo::nemotronStreaming2240,
       n, NemotronChunkSize::ms2240, n},
      {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron, Repo::nemotronStreaming1120,
       n, NemotronChunkSize::ms1120, n},
      {"nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron, Repo::nemotronStreaming560, n,
       NemotronChunkSize::ms560, n},
      {"parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Family::parakeetUnified,
       Repo::parakeetUnified, n, n, std::pair{13, 13}},
      {"parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Family::parakeetUnified,
       Repo::parakeetUnified, n, n, std::pair{7, 7}},
      {"parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Family::parakeetUnified,
       Repo::parakeetUnified, n, n, std::pair{2, 2}},
      {"parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Family::parakeetUnified,
       Repo::parakeetUnified, n, n, std::pair{7, 1}},
      {"parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
       Family::parakeetUnified, Repo::parakeetUnified, n, n, n},
  };
  ASSERT_EQ(V::allCases.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& expected = table[i];
    SCOPED_TRACE(expected.raw);
    const V variant = V::allCases[i];
    EXPECT_EQ(V::fromRawValue(expected.raw), variant);
    EXPECT_EQ(variant.rawValue(), expected.raw);
    EXPECT_EQ(variant.displayName(), expected.display);
    EXPECT_EQ(variant.engineFamily(), expected.family);
    EXPECT_EQ(variant.repo(), expected.repo);
    EXPECT_EQ(variant.eouChunkSize(), expected.eou);
    EXPECT_EQ(variant.nemotronChunkSize(), expected.nemotron);
    const auto unified = variant.unifiedConfig();
    // Has to stop on a mismatch, since the block below tests one optional and dereferences both.
    ASSERT_EQ(unified.has_value(), expected.unified.has_value());
    if (unified) {
      EXPECT_EQ(*unified,
                UnifiedConfig::parakeetEnglish(expected.unified->first, expected.unified->second));
      // A frame of 1280 samples at 16 kHz lasts 80 ms, so 13 + 13 frames give 2080 ms and 7 + 1
      // give 640 ms, the figures in the variants' names.
      EXPECT_EQ(unified->latencyMs(), (expected.unified->first + expected.unified->second) * 80);
      EXPECT_EQ(unified->windowSamples(),
                (70 + expected.unified->first + expected.unified->second) * 1280);
      EXPECT_EQ(unified->contextSuffix(), "70_" + std::to_string(expected.unified->first) + "_" +
                                              std::to_string(expected.unified->second));
      EXPECT_EQ(unified->blankIdx, 1024);
      EXPECT_TRUE(unified->seamTimingRealignment);
    }
  }
  // Wrong case, empty, trailing space, and a family's name instead of a variant's: parsing neither
  // trims nor folds case.
  for (const char* bad : {"Parakeet-eou-320ms", "", "parakeet-eou-320ms ", "parakeet-eou"}) {
    EXPECT_EQ(V::fromRawValue(bad), std::nullopt) << bad;
  }
  // Families have raw values of their own. "parakeet-eou" is accepted as a family here, though it
  // was refused as a variant above.
  EXPECT_EQ(V::engineFamilyFromRawValue("parakeet-unified"), Family::parakeetUnified);
  EXPECT_EQ(V::rawValue(Family::parakeetUnified), "parakeet-unified");
  EXPECT_EQ(V::engineFamilyFromRawValue("parakeet-eou"), Family::parakeetEou);
  EXPECT_EQ(V::engineFamilyFromRawValue("nemotron"), Family::nemotron);
  EXPECT_EQ(V::engineFamilyFromRawValue("Nemotron"), std::nullopt);
}

// createManager() returns a base-class pointer, and the casts check which recognizer is behind it.
// No models are loaded, so the settings read here come from the variant, the argument or the
// defaults.
TEST(StreamingModelVariantTest, FactoryBuildsUnloadedRecognizersWithSystemDefaults) {
  auto manager = V(V::parakeetEou1280ms).createManager();
  auto* eou = dynamic_cast<StreamingEouAsrManager*>(manager.get());
  ASSERT_NE(eou, nullptr);
  EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms1280);
  EXPECT_EQ(eou->eouDebounceMs(), 1280);
  EXPECT_FALSE(eou->debugFeatures());
  ASSERT_NE(eou->configuration(), nullptr);
  // System defaults, not the recognizer's own Neural Engine default.
  EXPECT_EQ(eou->configuration()->computeUnits, coreml::MLComputeUnits::all);
  EXPECT_EQ(eou->pendingSampleCount(), 0u);
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->displayName(), "Parakeet EOU 120M (1280ms)");

  // The 320 ms build reads 630 ms chunks and says so.
  EXPECT_EQ(V(V::parakeetEou320ms).createManager()->displayName(), "Parakeet EOU 120M (630ms)");
  EXPECT_EQ(V(V::parakeetEou320ms).displayName(), "Parakeet EOU 120M (320ms)");

  // cpuOnly differs from the system default checked above. The comparisons below are between
  // pointers, so the recognizer must hold this very object and not an equal copy.
  auto given = std::make_shared<coreml::MLModelConfiguration>();
  given->computeUnits = coreml::MLComputeUnits::cpuOnly;
  for (const auto& [variant, size] : {std::pair{V::nemotron2240ms, NemotronChunkSize::ms2240},
                                      std::pair{V::nemotron1120ms, NemotronChunkSize::ms1120},
                                      std::pair{V::nemotron560ms, NemotronChunkSize::ms560}}) {
    auto built = V(variant).createManager(given);
    auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(built.get());
    ASSERT_NE(nemotron, nullptr);
    EXPECT_EQ(nemotron->mlConfiguration(), given);
    // The requested size is kept apart from the active geometry: for nemotron560ms the request
    // reads 560 ms while the name still says 2240 ms.
    EXPECT_EQ(nemotron->requestedChunkSize(), size);
    // Until a folder's metadata is loaded the recognizer shows the 2240 ms default.
    EXPECT_EQ(built->displayName(), "Nemotron 0.6B (2240ms)");
  }
  // The offline variant has no unified configuration of its own but is built with 70/13/13.
  auto offline = V(V::parakeetUnifiedOffline15s).createManager(given);
  auto* batch = dynamic_cast<UnifiedAsrManager*>(offline.get());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->config(), UnifiedConfig::parakeetEnglish(13, 13));
  EXPECT_EQ(batch->encoderPrecision(), UnifiedEncoderPrecision::int8);
  EXPECT_EQ(batch->mlConfiguration(), given);
  // The 2080 ms variant has the same 70/13/13 configuration, so this name cannot be derived from
  // the configuration alone.
  EXPECT_EQ(offline->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
  EXPECT_EQ(offline->getPartialTranscript(), "");
}

}  // namespace
}  // namespace drovan
