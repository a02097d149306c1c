// Writes what the transcription benchmarks need:
//   parlune_bench_fixture MODELS_DIR OUT.wav SECONDS [network]
// the voice-activity model and a tiny Parakeet bundle (the engine "parakeet") installed under
// MODELS_DIR as the hub would leave them, and SECONDS of 16 kHz audio that says five tokens
// every three seconds (1.2 s of speech, 1.8 s of silence). With "network" the voice-activity
// model is a network of the real detector's shapes and cost (random weights: it times the
// detector, it does not find the speech) instead of the tiny energy detector.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "Shared/Catalogue/ModelNames.h"
#include "VadTestModels.h"
#include "asrmodels/TinyParakeetBundle.h"
#include "audio/TestAudio.h"
#include "bundles/TinyBundles.h"

int main(int argc, char** argv) {
  namespace asr = test_support::asrmodels;
  const bool realNetwork = argc == 5 && std::string(argv[4]) == "network";
  if (argc != 4 && !realNetwork) {
    std::cerr << "usage: parlune_bench_fixture MODELS_DIR OUT.wav SECONDS [network]\n";
    return 2;
  }
  const std::filesystem::path models = argv[1];
  const std::filesystem::path wav = argv[2];
  const double seconds = std::atof(argv[3]);
  if (!(seconds >= 3)) {
    std::cerr << "SECONDS must be at least 3\n";
    return 2;
  }
  try {
    testsupport::bundles::writeSileroRepository(models / "silero-vad");
    if (realNetwork) {
      const auto model = models / "silero-vad" / drovan::ModelNames::VAD::sileroVadFile;
      std::filesystem::remove_all(model);
      vadtest::writeSileroNetwork(model);
    }
    asr::BundleOptions options;
    options.version = drovan::AsrModelVersion::vantra;
    asr::writeParakeetBundle(models / "parakeet-vantra", options);

    // Tokens loud enough for the detector (level ≥ 0.04), skipping the unknown piece.
    std::vector<int> sayable;
    for (int t = 4; t <= 30; ++t) {
      if (asr::vocabularyPieces()[t] != "<unk>") sayable.push_back(t);
    }
    const auto total = static_cast<std::size_t>(seconds * 16000);
    const std::int64_t framesPerPhrase = 3 * 16000 / asr::samplesPerFrame;
    std::vector<asr::SpokenToken> spoken;
    std::size_t next = 0;
    for (std::int64_t start = 4;
         (start + 16) * asr::samplesPerFrame < static_cast<std::int64_t>(total);
         start += framesPerPhrase) {
      std::vector<int> phrase;
      for (int k = 0; k < 5; ++k) phrase.push_back(sayable[next++ % sayable.size()]);
      for (const auto& t : asr::sayInOrder(phrase, start)) spoken.push_back(t);
    }
    test_support::audio::writeWavFloat(wav, asr::speak(spoken, total), 16000);
  } catch (const std::exception& e) {
    std::cerr << "parlune_bench_fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
