#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "ASR/Types/TokenTiming.h"

namespace drovan {

// One word with its time span in seconds.
struct WordTiming {
  std::string word;
  double startTime = 0;
  double endTime = 0;

  bool operator==(const WordTiming&) const = default;
};

void to_json(nlohmann::ordered_json& j, const WordTiming& w);
void from_json(const nlohmann::ordered_json& j, WordTiming& w);

// Groups token pieces into words: a piece starting with "▁" or a space starts a word, other
// pieces extend it; empty, "<blank>" and "<pad>" pieces are ignored.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens);

}  // namespace drovan
