/*
 * Pins the file names that must be present for a repository, optionally narrowed by a variant
 * string. Most checks call requiredModelNames or a family's own function and look for telling
 * names or a set size, so a changed catalogue entry shows up here. Variant strings are matched
 * exactly in several families, and the tests pair a correct spelling with a near miss to show the
 * fallback. The LuxTts test also depends on an environment variable, which it sets and clears
 * itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Shared/Catalogue/ModelNames.h"

namespace drovan {
namespace {

using ModelNames::NameSet;
using ModelNames::requiredModelNames;

bool has(const NameSet& s, const std::string& name) { return s.count(name) == 1; }

TEST(ModelNamesTest, PrecisionRawValuesAreExact) {
  EXPECT_EQ(ParakeetEncoderPrecisions::fromRawValue("int8-v2"), ParakeetEncoderPrecision::int8V2);
  // An underscore for the hyphen, upper case and the empty string all miss, since the lookup
  // neither folds case nor normalises the text.
  for (const char* text : {"int8_v2", "INT8-V2", ""}) {
    EXPECT_FALSE(ParakeetEncoderPrecisions::fromRawValue(text)) << text;
  }
  // The result is optional: 0 and 6 give no step size, while 5 gives step500ms.
  EXPECT_FALSE(ModelNames::LSEEND::stepSizeFromRawValue(0));
  EXPECT_FALSE(ModelNames::LSEEND::stepSizeFromRawValue(6));
  EXPECT_EQ(ModelNames::LSEEND::stepSizeFromRawValue(5), ModelNames::LSEEND::StepSize::step500ms);
}

TEST(ModelNamesTest, RequiredNamesByRepositoryAndVariant) {
  using O = std::optional<std::string>;
  // Leaving the variant out for parakeetV3 means the same as asking for "int8".
  EXPECT_EQ(requiredModelNames(Repo::parakeetV3), requiredModelNames(Repo::parakeetV3, O("int8")));
  EXPECT_TRUE(has(requiredModelNames(Repo::parakeetV3), "Encoder.mlmodelc"));
  EXPECT_TRUE(has(requiredModelNames(Repo::parakeetV3, O("int8-v2")), "Encoder_v2.mlmodelc"));
  const auto int4 = ModelNames::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4);
  EXPECT_TRUE(has(int4, "EncoderInt4.mlmodelc") && has(int4, "JointDecisionv3.mlmodelc"));
  // The v3 set carries JointDecisionv3 in place of the unversioned joint model, so both must not
  // be listed together.
  EXPECT_FALSE(has(int4, "JointDecision.mlmodelc"));
  EXPECT_EQ(ModelNames::ASR::requiredModelsFused().size(), 3u);

  const auto canary = requiredModelNames(Repo::canary1bV2);
  EXPECT_TRUE(has(canary, "EncoderInt4.mlmodelc") && has(canary, "DecoderInt4.mlmodelc"));
  // For sortformer an unfamiliar variant is taken as a file name as it stands, and it replaces the
  // whole set of seven.
  EXPECT_EQ(requiredModelNames(Repo::sortformer, O("custom/x")), NameSet{"custom/x"});
  EXPECT_EQ(requiredModelNames(Repo::sortformer).size(), 7u);
  // Here the variant lacks its extension: "100ms/a" becomes "100ms/a.mlmodelc", again as the sole
  // entry.
  EXPECT_EQ(requiredModelNames(Repo::lseendAmi, O("100ms/a")), NameSet{"100ms/a.mlmodelc"});
  EXPECT_EQ(requiredModelNames(Repo::lseendDihard3).size(), 20u);
  // "Offline" with a capital is not the offline variant and falls back to the default diarizer
  // set; the lower-case spelling below selects five names.
  EXPECT_EQ(requiredModelNames(Repo::diarizer, O("Offline")),
            ModelNames::Diarizer::requiredModels());
  EXPECT_EQ(requiredModelNames(Repo::diarizer, O("offline")).size(), 5u);

  const auto zh = requiredModelNames(Repo::kokoroAneZh);
  EXPECT_TRUE(has(zh, "g2pw/g2pw.mlmodelc") && has(zh, "voices/zf_001.bin"));
  EXPECT_FALSE(has(zh, "af_heart.bin"));

  EXPECT_EQ(ModelNames::SenseVoice::requiredModels(O("fp16")),
            ModelNames::SenseVoice::requiredModels());
  EXPECT_EQ(ModelNames::ParakeetUnified::requiredModels(O("streaming-fp16")).size(), 4u);
  // The plain offline variant picks the int8 encoder, and the "-fp16" ending picks the encoder
  // whose name has no precision suffix.
  EXPECT_TRUE(has(ModelNames::ParakeetUnified::requiredModels(O("offline")),
                  "parakeet_unified_encoder_int8.mlmodelc"));
  EXPECT_TRUE(has(ModelNames::ParakeetUnified::requiredModels(O("offline-fp16")),
                  "parakeet_unified_encoder.mlmodelc"));
  EXPECT_TRUE(has(requiredModelNames(Repo::nemotronUnified, O("offline")),
                  "nemotron_unified_encoder_int8.mlmodelc"));
  // A version with a frame length names one bundle, while "v1.2" alone yields four.
  EXPECT_EQ(ModelNames::LocalVQE::requiredModels(O("v1.2-256ms")),
            NameSet{"localvqe-v1.2-1.3M-256ms.mlmodelc"});
  EXPECT_EQ(ModelNames::LocalVQE::requiredModels(O("v1.2")).size(), 4u);
  // The capital letter misses the recognition variant, so twelve names come back instead of its
  // seven.
  EXPECT_EQ(ModelNames::LFM3Audio::requiredModels(O("Recognition")).size(), 12u);
  EXPECT_EQ(ModelNames::LFM3Audio::requiredModels(O("recognition")).size(), 7u);
  const auto nemotron = ModelNames::NemotronStreaming::requiredModels();
  EXPECT_TRUE(has(nemotron, "encoder/encoder_int8.mlmodelc"));
  EXPECT_FALSE(has(nemotron, "encoder.mlmodelc"));
  EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(100).empty());
  const auto extended =
      ModelNames::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::extended);
  EXPECT_TRUE(has(extended, ModelNames::ChatterboxNano::prefillFile) &&
              has(extended, "HiFT-T2000-fp16.mlmodelc"));

  // Every repository has a non-empty required set with relative names.
  for (Repo repo : Repo::allCases()) {
    const auto names = requiredModelNames(repo);
    EXPECT_FALSE(names.empty()) << repo.rawValue();
    // Names are joined below a model folder; with std::filesystem's operator/ an absolute name
    // would replace that folder instead of extending it.
    for (const auto& n : names) EXPECT_NE(n.front(), '/') << n;
  }
}

TEST(ModelNamesTest, SupertonicVariants) {
  using ModelNames::Supertonic3::requiredFiles;
  // The part after "ane-" ends up in the estimator's file name: "int8" gives
  // VectorEstimator_v2_L256_int8 in the variants folder.
  const auto ane = requiredFiles(std::string("ane-int8"));
  EXPECT_EQ(ane.size(), 8u);
  EXPECT_TRUE(has(ane, "VectorEstimatorVariants/VectorEstimator_v2_L256_int8.mlmodelc"));
  // Nothing follows the dash, so the suffix is empty and the name keeps its trailing underscore:
  // "VectorEstimator_v2_" plus the extension.
  EXPECT_TRUE(has(requiredFiles(std::string("dyn-")),
                  "VectorEstimatorVariants/VectorEstimator_v2_.mlmodelc"));
  const auto plain = requiredFiles(std::nullopt);
  EXPECT_EQ(plain.size(), 6u);
  EXPECT_TRUE(has(plain, "VectorEstimator_v2.mlmodelc"));
}

// The variable is changed between reads within one process, so caching the first answer would
// break this test. It is cleared first because the shell running the tests may have set it.
TEST(ModelNamesTest, LuxTtsVariantComesFromTheEnvironmentOnEveryRead) {
  ::unsetenv("DROVANAUDIO_LUXTTS_VARIANT");
  EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "gpu");
  ::setenv("DROVANAUDIO_LUXTTS_VARIANT", "  ANE \n", 1);
  // The surrounding blanks and newline are trimmed and the case is folded, so "  ANE \n" reads as
  // "ane".
  EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "ane");
  EXPECT_TRUE(has(ModelNames::LuxTts::requiredFiles(std::nullopt), "ane/TextEncoder.mlmodelc"));
  ::setenv("DROVANAUDIO_LUXTTS_VARIANT", "cpu", 1);
  // From the environment "cpu" is not accepted and gives "gpu", yet the next line shows that an
  // explicit "cpu" argument does select the cpu folder.
  EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), "gpu");
  EXPECT_TRUE(has(ModelNames::LuxTts::requiredFiles(std::string("cpu")), "cpu/FmDecoder.mlmodelc"));
  ::unsetenv("DROVANAUDIO_LUXTTS_VARIANT");
}

TEST(ModelNamesTest, SortformerBundles) {
  using namespace ModelNames::Sortformer;
  EXPECT_EQ(defaultBundle(), "v3/fp16/Sortformer_v2.1.mlmodelc");
  // Asking for palettized precision changes the folder from the default bundle's v3/fp16 to
  // v3/palettized.
  EXPECT_EQ(fileName(Variant::fastV2, ModelPrecision::palettized),
            "v3/palettized/Sortformer_v2.mlmodelc");
  EXPECT_EQ(ModelNames::LSEEND::defaultBundle(),
            std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
}

}  // namespace
}  // namespace drovan
