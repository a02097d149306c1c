// A transcription's windows run on a worker pool over one set of loaded models: each of the
// bundle's models must give every prediction running at the same time as others the result
// it gives when it runs alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ASR/Parakeet/AsrModels.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "foundation/TemporaryDirectory.h"
#include "mlmodel/ConcurrentPredictions.h"

namespace drovan {
namespace {

namespace tiny = test_support::asrmodels;

TEST(AsrModelsConcurrencyTest, EveryModelGivesConcurrentPredictionsTheirLoneResults) {
  foundation::TemporaryDirectory folder("asr-concurrency-");
  // The separate encoder's bundle and the one whose preprocessor encodes as well.
  for (const auto version : {AsrModelVersion::v3, AsrModelVersion::tdtCtc110m}) {
    SCOPED_TRACE(static_cast<int>(version));
    tiny::BundleOptions options;
    options.version = version;
    const auto models = tiny::makeParakeetBundle(
        folder.path() / std::to_string(static_cast<int>(version)), options);
    const std::vector<std::pair<std::string, std::shared_ptr<coreml::MLModel>>> roles = {
        {"preprocessor", models.preprocessor},
        {"encoder", models.encoder},
        {"decoder", models.decoder},
        {"joint", models.joint}};
    for (const auto& [role, model] : roles) {
      if (!model) continue;
      std::vector<mlmodel::FeatureArrays> inputs;
      for (std::uint32_t seed = 1; seed <= 4; ++seed)
        inputs.push_back(mlmodel::randomInputs(*model, seed));
      if (role == "preprocessor") {
        // Audio that says tokens, so that the frames carry them through the encoding.
        for (std::size_t k = 0; k < inputs.size(); ++k) {
          const auto said =
              tiny::speak(tiny::sayInOrder({tiny::token("\u2581hello"), tiny::token("\u2581world")},
                                           5 + 20 * static_cast<std::int64_t>(k)),
                          tiny::windowSamples);
          inputs[k]["audio_signal"]->copyFromFloats(said.data());
        }
      }
      EXPECT_EQ(mlmodel::concurrentDisagreement(*model, inputs), "") << role;
    }
  }
}

}  // namespace
}  // namespace drovan
