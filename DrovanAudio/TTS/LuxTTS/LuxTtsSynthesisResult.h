#pragma once

#include <vector>

#include "TTS/LuxTTS/LuxTtsConstants.h"

namespace drovan {

// What every LuxTTS synthesis returns: mono samples clipped to [−1, 1] at 48 kHz and the
// frame accounting of the passes that made them.
struct LuxTtsSynthesisResult {
  std::vector<float> samples;
  int sampleRate = LuxTtsConstants::outputSampleRate;
  // Prompt frames that conditioned the (first) pass.
  int promptFrames = 0;
  // Frames generated for the text, summed over spans for long text.
  int generatedFrames = 0;
  // Prompt frames of the first pass plus every generated frame.
  int featuresLength = 0;
  // Extra passes run because of spurious pauses, and the pauses left in the kept passes.
  int redraws = 0;
  int residualPauses = 0;
};

}  // namespace drovan
