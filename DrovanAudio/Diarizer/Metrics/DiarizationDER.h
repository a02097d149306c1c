#pragma once

#include <map>
#include <string>
#include <vector>

namespace drovan {

struct DERSpeakerSegment {
  std::string speaker;
  double start = 0;
  double end = 0;
  friend bool operator==(const DERSpeakerSegment&, const DERSpeakerSegment&) = default;
};

struct DERResult {
  // (confusion + falseAlarm + miss) / totalRefSpeech; 0 without reference speech.
  double der = 0;
  double confusion = 0;
  double falseAlarm = 0;
  double miss = 0;
  // Scored reference speech in speaker-seconds.
  double totalRefSpeech = 0;
  // Hypothesis label to the reference label it was matched to.
  std::map<std::string, std::string> mapping;
};

// The diarization error rate of a hypothesis against a reference on a frame grid, after the
// best one-to-one matching of hypothesis to reference speakers, with a collar (its total
// width) around every reference boundary left unscored.
class DiarizationDER {
 public:
  DiarizationDER() = delete;
  // Throws DiarizerError.processingFailed for a frame step that is not a positive finite number, a
  // collar that is negative or not finite, non-finite segment times, or a grid too large to
  // hold.
  static DERResult compute(const std::vector<DERSpeakerSegment>& ref,
                           const std::vector<DERSpeakerSegment>& hyp, double frameStep,
                           double collar);
};

}  // namespace drovan
