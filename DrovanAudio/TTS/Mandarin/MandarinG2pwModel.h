#pragma once

#include <map>
#include <string>
#include <vector>

#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

namespace drovan {

// The polyphone model's face towards the pipeline: for the characters of a sentence and the
// positions to decide, the chosen bopomofo label per position. Positions without an answer
// are absent; a failure is thrown and the pipeline keeps its dictionary picks. Calls are
// serialized by the implementation.
class MandarinG2pwModel {
 public:
  virtual ~MandarinG2pwModel() = default;
  virtual std::map<int, std::string> disambiguate(
      const std::vector<std::string>& chars, const std::vector<int>& targets,
      const std::map<int, std::vector<MandarinPinyinNormalizer::Syllable>>& dictReadings) = 0;
};

}  // namespace drovan
