/*
 * Fixes the shapes, window tiling and token ids that the recognizer's code shares at compile time.
 * The mel and encoder window sizes describe the same stretches of audio at two rates, so a change
 * to one set has to be carried over to the other.
 */
#pragma once

#include <cstdint>

namespace drovan {

// Constants of the windowed encoder-CTC recognizer: 10 ms mel frames, 80 ms encoder frames
// (8 mel frames each), 40 ms CTC positions (two per encoder frame).
struct NemotronTranscribeLiteConfig {
  NemotronTranscribeLiteConfig() = delete;

  static constexpr int sampleRate = 16000;
  static constexpr int hopLength = 160;
  static constexpr int nFFT = 512;
  static constexpr int winLength = 400;
  static constexpr int nMels = 128;
  static constexpr int stack = 8;
  static constexpr int coreMelFrames = 4000;
  static constexpr int contextMelFrames = 400;
  // Core plus context on both sides, 4000 + 2 × 400; divided by `stack` it gives the 600 encoder
  // frames below.
  static constexpr int windowMelFrames = 4800;
  static constexpr int coreEncoderFrames = 500;
  static constexpr int contextEncoderFrames = 50;
  static constexpr int windowEncoderFrames = 600;
  static constexpr int encoderChannels = 1280;
  static constexpr double encoderFrameSeconds = 0.08;
  static constexpr double ctcFrameSeconds = 0.04;
  static constexpr int blankId = 23862;
  // Pieces have ids 0 to 23861, so the blank is the first id past them.
  static constexpr int vocabularySize = blankId;
  static constexpr const char* wordStart = "\u2581";
  static constexpr float speakerActivityThreshold = 0.5f;
  static constexpr int minSpeakerFrames = 25;
  static constexpr int speakerSearchFrames = 12;

  static constexpr int melWindowSize = winLength;
  static constexpr int melFilterbankSize = nMels * (nFFT / 2 + 1);
};

}  // namespace drovan
