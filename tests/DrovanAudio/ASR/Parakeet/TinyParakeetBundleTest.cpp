/*
 * Checks the generated model bundle by running it: samples are padded to the window size, passed
 * through the preprocessor and, where there is one, the encoder, and then decoded with the
 * bundle's decoder and joint. The tokens placed in the audio have to come back at their frames.
 * Two bundle options, one that empties short input and one that makes a token fail, are checked
 * through the same path.
 */
#include <gtest/gtest.h>

#include "ASR/TDT/TdtDecoderV3.h"
#include "ASR/Types/ASRError.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "audio/TestAudio.h"
#include "coreml/MLDictionaryFeatureProvider.h"

namespace {

using drovan::AsrModelVersion;
using drovan::AsrModelVersions;
namespace tb = test_support::asrmodels;

tb::BundleOptions withVersion(AsrModelVersion version) {
  tb::BundleOptions options;
  options.version = version;
  return options;
}

// Runs the bundle's models over one padded window the way the toolkit's pipeline does and
// returns the decoded tokens with their frames.
drovan::TdtHypothesis decodeWindow(const drovan::AsrModels& models, std::vector<float> samples,
                                   int validLength) {
  // The models take a fixed window, so short audio is filled up with zeros and validLength alone
  // tells how much of it counts.
  samples.resize(tb::windowSamples, 0.0f);
  auto audio =
      coreml::MLMultiArray::make({1, tb::windowSamples}, coreml::MLMultiArrayDataType::float32);
  std::copy(samples.begin(), samples.end(), static_cast<float*>(audio->dataPointer()));
  auto length = coreml::MLMultiArray::make({1}, coreml::MLMultiArrayDataType::int32);
  length->setNumber(0, validLength);
  coreml::MLDictionaryFeatureProvider input(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio_signal", audio},
                                                                   {"audio_length", length}});
  auto out = models.preprocessor->prediction(input);
  // Without an encoder, the preprocessor's own output has to carry the encoder features read
  // below.
  if (models.encoder) out = models.encoder->prediction(*out);
  auto encoder = out->featureValue("encoder")->multiArrayValue();
  int encoderLength =
      static_cast<int>(out->featureValue("encoder_length")->multiArrayValue()->number(0));
  drovan::ASRConfig config;
  config.tdtConfig.blankId = AsrModelVersions::blankId(models.version);
  config.encoderHiddenSize = AsrModelVersions::encoderHiddenSize(models.version);
  drovan::TdtDecoderV3 decoder(config);
  auto state = drovan::TdtDecoderState::make(AsrModelVersions::decoderLayers(models.version));
  // Frames are rounded up: 48000 valid samples are 37.5 frames of 1280 and are passed as 38.
  return decoder.decode(encoder, encoderLength, (validLength + 1279) / 1280, *models.decoder,
                        *models.joint, state, 0, true, 0);
}

TEST(TinyParakeetBundleTest, SaysTheTokensOfTheAudioAtTheirFramesForEachVersion) {
  for (auto version : {AsrModelVersion::v3, AsrModelVersion::v2, AsrModelVersion::tdtCtc110m}) {
    test_support::audio::TempDir dir;
    auto models = tb::makeParakeetBundle(dir.path(), withVersion(version));
    EXPECT_EQ(models.encoder == nullptr, version == AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(models.vocabulary.at(tb::token("▁fox")), "▁fox");
    std::vector<int> said{tb::token("▁the"), tb::token("▁quick"), tb::token("▁fox"), tb::token("."),
                          99};
    // The second token starts inside a frame: its first, mixed frame is blank.
    std::vector<tb::SpokenToken> spoken{
        {said[0], 3, 2}, {said[1], 6, 3}, {said[2], 10, 2}, {said[3], 12, 2}, {said[4], 180, 2}};
    auto samples = tb::speak(spoken, 240000);
    // Clears the first 100 samples of frame 6, so the token spoken over frames 6 to 8 is first
    // seen at frame 7, as the expected timestamps say.
    std::fill(samples.begin() + 6 * 1280, samples.begin() + 6 * 1280 + 100, 0.0f);
    auto hypothesis = decodeWindow(models, samples, 240000);
    EXPECT_EQ(hypothesis.ySequence, said);
    EXPECT_EQ(hypothesis.timestamps, (std::vector<int>{3, 7, 10, 12, 180}));
    EXPECT_EQ(hypothesis.tokenConfidences, std::vector<float>(5, 0.9f));
  }
}

TEST(TinyParakeetBundleTest, OptionsShapeFailuresAndEmptyDecodes) {
  test_support::audio::TempDir dir;
  auto samples = tb::speak(tb::sayInOrder({1, 2, 3}, 0), 240000);
  tb::BundleOptions emptyOptions;
  emptyOptions.emptyUnlessFullMelLength = true;
  auto emptyUnlessFull = tb::makeParakeetBundle(dir / "a", emptyOptions);
  // The samples are the same both times; only the valid length differs, and 48000 gives no tokens
  // while the full 240000 gives all three.
  EXPECT_TRUE(decodeWindow(emptyUnlessFull, samples, 48000).ySequence.empty());
  EXPECT_EQ(decodeWindow(emptyUnlessFull, samples, 240000).ySequence, (std::vector<int>{1, 2, 3}));

  tb::BundleOptions failingOptions;
  failingOptions.failingToken = 2;
  auto failing = tb::makeParakeetBundle(dir / "b", failingOptions);
  // Token 2 follows token 1 in the audio, so the decode gets as far as the bad duration index, and
  // the error has to leave the decoder as an ASRError.
  try {
    decodeWindow(failing, samples, 240000);
    FAIL() << "the failing token did not fail the decode";
  } catch (const drovan::ASRError& e) {
    EXPECT_EQ(e.message(), "Duration bin index out of range: 99");
  }
  EXPECT_EQ(tb::textOf({13, 11, 14, 15, 10}), "hello, world.");
}

}  // namespace
