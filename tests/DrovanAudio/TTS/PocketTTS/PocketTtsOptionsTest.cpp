/*
 * Pins down the tables and defaults behind the PocketTTS options: language names and folders, the
 * files each placement needs, the compute units used when none are chosen, and the error texts.
 * The tests call plain value functions, so they need no fixture, files or hub and share no state.
 * Names are compared letter by letter, since they serve as lookup keys and as folder names.
 */
#include <gtest/gtest.h>

#include "Shared/Catalogue/ModelNames.h"
#include "TTS/PocketTTS/PocketTTSError.h"
#include "TTS/PocketTTS/PocketTtsComputeUnits.h"
#include "TTS/PocketTTS/PocketTtsLanguage.h"

namespace drovan {
namespace pocket_options_test {
namespace {

namespace L = PocketTtsLanguages;
using coreml::MLComputeUnits;

TEST(PocketTtsOptionsTest, LanguageTable) {
  // Rows stand in the order of allCases, which the loop compares by index. Raw name and folder are
  // separate columns because they can differ: english lives in v2.1/english_2026-10, while
  // english_2026-04 lives in v2.1/english.
  struct Row {
    PocketTtsLanguage language;
    const char* raw;
    const char* folder;
    int layers;
    float temperature;
    // The opposite of skipsCloningBackfills: true for english and the 24-layer packs, false for
    // the other 6-layer ones.
    bool backfills;
  };
  const Row rows[] = {
      {PocketTtsLanguage::english, "english", "v2.1/english_2026-10", 6, 0.3f, true},
      {PocketTtsLanguage::english2026Apr, "english_2026-04", "v2.1/english", 6, 0.7f, false},
      {PocketTtsLanguage::french24L, "french_24l", "v2.1/french_24l", 24, 0.7f, true},
      {PocketTtsLanguage::german, "german", "v2.1/german", 6, 0.7f, false},
      {PocketTtsLanguage::german24L, "german_24l", "v2.1/german_24l", 24, 0.7f, true},
      {PocketTtsLanguage::italian, "italian", "v2.1/italian", 6, 0.7f, false},
      {PocketTtsLanguage::italian24L, "italian_24l", "v2.1/italian_24l", 24, 0.7f, true},
      {PocketTtsLanguage::portuguese, "portuguese", "v2.1/portuguese", 6, 0.7f, false},
      {PocketTtsLanguage::portuguese24L, "portuguese_24l", "v2.1/portuguese_24l", 24, 0.7f, true},
      {PocketTtsLanguage::spanish, "spanish", "v2.1/spanish", 6, 0.7f, false},
      {PocketTtsLanguage::spanish24L, "spanish_24l", "v2.1/spanish_24l", 24, 0.7f, true},
  };
  // Fatal on a mismatch, because the loop below uses the row index on allCases. A new language
  // therefore needs a row here.
  ASSERT_EQ(L::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(L::allCases[i], row.language) << row.raw;
    EXPECT_EQ(L::rawValue(row.language), row.raw);
    EXPECT_EQ(L::fromRawValue(row.raw), row.language);
    EXPECT_EQ(L::repoSubdirectory(row.language), row.folder);
    EXPECT_EQ(L::transformerLayers(row.language), row.layers) << row.raw;
    EXPECT_FLOAT_EQ(L::defaultTemperature(row.language), row.temperature) << row.raw;
    EXPECT_EQ(L::skipsCloningBackfills(row.language), !row.backfills) << row.raw;
    EXPECT_EQ(L::isEnglish(row.language), std::string(row.raw).starts_with("english"));
  }
  // Near misses: the lookup is exact and case-sensitive, so a folder name, a path, an empty string
  // or a capital L finds nothing.
  for (const char* raw : {"english_2026-10", "English", "v2.1/german", "", "german_24L"}) {
    EXPECT_EQ(L::fromRawValue(raw), std::nullopt) << raw;
  }
}

TEST(PocketTtsOptionsTest, PlacementPrecisionAndRequiredEntries) {
  EXPECT_EQ(pocketTtsModelPlacement("ane-state"), PocketTtsModelPlacement::aneState);
  EXPECT_EQ(pocketTtsModelPlacement("gpu"), PocketTtsModelPlacement::gpu);
  EXPECT_EQ(pocketTtsModelPlacement("ane"), PocketTtsModelPlacement::ane);
  // The accepted text is the raw value ane-state; the enumerator's own name is refused, and so is
  // a change of case.
  EXPECT_EQ(pocketTtsModelPlacement("aneState"), std::nullopt);
  EXPECT_EQ(pocketTtsModelPlacement("GPU"), std::nullopt);
  EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
  EXPECT_EQ(caseName(PocketTtsPrecision::int8), "int8");

  using Names = ModelNames::NameSet;
  const auto req = [](PocketTtsPrecision p, PocketTtsModelPlacement m) {
    return ModelNames::PocketTTS::requiredModels(p, m);
  };
  // One set for both precisions, as the ane placement has no separate int8 model.
  const Names ane = {"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc",
                     "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"};
  EXPECT_EQ(req(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu),
            (Names{"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                   "mimi_decoder.mlmodelc", "constants_bin"}));
  // Int8 swaps only flowlm_step for flowlm_stepv2; the other four entries match the fp16 set.
  EXPECT_EQ(req(PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu),
            (Names{"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                   "mimi_decoder.mlmodelc", "constants_bin"}));
  EXPECT_EQ(req(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane), ane);
  EXPECT_EQ(req(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane), ane);
  // The single state model takes the place of the conditioning, flowlm and flow decoder models,
  // which leaves three entries.
  EXPECT_EQ(req(PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState),
            (Names{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
}

TEST(PocketTtsOptionsTest, ComputeUnitsFillAbsentEntriesPerPlacement) {
  EXPECT_NE(PocketTtsComputeUnits::defaultUnits(),
            PocketTtsComputeUnits::uniform(MLComputeUnits::all));
  const auto avoid = PocketTtsComputeUnits::avoidNeuralEngine();
  EXPECT_EQ(avoid.mimiDecoder, MLComputeUnits::cpuOnly);
  EXPECT_EQ(avoid.mimiEncoder, MLComputeUnits::cpuAndGPU);

  const PocketTtsComputeUnits none;
  const auto gpu = none.resolvedMainUnits(PocketTtsModelPlacement::gpu);
  const auto ane = none.resolvedMainUnits(PocketTtsModelPlacement::ane);
  EXPECT_EQ(gpu.flowLM, MLComputeUnits::all);
  EXPECT_EQ(ane.flowLM, MLComputeUnits::cpuAndNeuralEngine);
  // The placement changes flowLM alone; these three defaults are the same for both.
  for (const auto& units : {gpu, ane}) {
    EXPECT_EQ(units.conditioner, MLComputeUnits::all);
    EXPECT_EQ(units.flowDecoder, MLComputeUnits::all);
    EXPECT_EQ(units.mimiDecoder, MLComputeUnits::cpuOnly);
  }
  EXPECT_EQ(none.resolvedStateUnits(), MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(none.resolvedMimiEncoderUnits(), MLComputeUnits::cpuAndGPU);

  PocketTtsComputeUnits some;
  some.flowLM = MLComputeUnits::cpuOnly;
  some.mimiDecoder = MLComputeUnits::all;
  // A chosen value wins over the placement's default: cpuOnly replaces cpuAndNeuralEngine here.
  EXPECT_EQ(some.resolvedMainUnits(PocketTtsModelPlacement::ane).flowLM, MLComputeUnits::cpuOnly);
  EXPECT_EQ(some.resolvedMainUnits(PocketTtsModelPlacement::gpu).mimiDecoder, MLComputeUnits::all);
  // The state model follows the flowLM entry, so it gets cpuOnly and not the value set for
  // mimiDecoder.
  EXPECT_EQ(some.resolvedStateUnits(), MLComputeUnits::cpuOnly);

  EXPECT_EQ(PocketTtsComputeUnits::computeUnitsName(MLComputeUnits::cpuAndNeuralEngine),
            "cpuAndNeuralEngine");
  // A value that matches no enumerator still gets a printable name, with its number kept for the
  // log reader.
  EXPECT_EQ(PocketTtsComputeUnits::computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

TEST(PocketTtsOptionsTest, ErrorDescriptions) {
  // The text goes between the fixed words as it is, so passing "x not loaded" would read "Model x
  // not loaded not found".
  EXPECT_EQ(PocketTTSError::modelNotFound("abc").description(), "Model abc not found");
  // An empty detail keeps the prefix with its trailing space.
  EXPECT_EQ(PocketTTSError::processingFailed("").description(), "Processing failed: ");
  EXPECT_EQ(PocketTTSError::corruptedModel("x").description(), "Model x is corrupted");
  EXPECT_EQ(PocketTTSError::downloadFailed("y").description(), "Download failed: y");
  // The bare detail without the prefix, for code that compares the text itself.
  EXPECT_EQ(PocketTTSError::downloadFailed("y").message(), "y");
}

}  // namespace
}  // namespace pocket_options_test
}  // namespace drovan
