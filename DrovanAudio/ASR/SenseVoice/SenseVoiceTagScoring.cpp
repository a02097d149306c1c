/*
 * Finds the tag tokens in a vocabulary and turns one frame of logits into probabilities for a
 * group of them. candidates() sorts the tags into language, emotion and event lists by name. A
 * caller then passes one of these lists to scores() with the logits of the matching frame. The
 * softmax covers that list alone, so probabilities compare tags within a group, not with the rest
 * of the vocabulary.
 */
#include "ASR/SenseVoice/SenseVoiceTagScoring.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace drovan {

const SenseVoiceTagScores SenseVoiceTagScores::empty{};

const std::vector<std::string>& SenseVoiceTagScoring::emotionTags() {
  static const std::vector<std::string> tags{"HAPPY",     "SAD",     "ANGRY",
                                             "NEUTRAL",   "FEARFUL", "DISGUSTED",
                                             "SURPRISED", "OTHER",   "EMO_UNKNOWN"};
  return tags;
}

const std::vector<std::string>& SenseVoiceTagScoring::eventTags() {
  static const std::vector<std::string> tags{"Speech", "BGM",          "Laughter", "Applause",
                                             "Cry",    "Sneeze",       "Breath",   "Cough",
                                             "Sing",   "Speech_Noise", "Event_UNK"};
  return tags;
}

SenseVoiceTagScoring::Candidates SenseVoiceTagScoring::candidates(
    const SortedVocabulary& vocabulary) {
  // Walking ids in ascending order, the lowest id of a repeated tag name is kept.
  std::map<std::string, int> byName;
  for (const auto& [id, text] : vocabulary) {
    // The length test rejects the empty tag "<||>" and keeps the subtraction below from wrapping
    // on "<|>", which matches both markers. "<|en|>" has 6 characters and yields "en".
    if (text.size() > 4 && text.starts_with("<|") && text.ends_with("|>")) {
      byName.emplace(text.substr(2, text.size() - 4), id);
    }
  }
  Candidates result;
  auto pick = [&](const std::vector<std::string>& names, std::vector<Candidate>& out) {
    for (const auto& name : names) {
      // Names the vocabulary lacks are left out; the others keep the order of the name list, which
      // later decides ties.
      if (auto it = byName.find(name); it != byName.end()) out.push_back({it->second, name});
    }
  };
  pick(emotionTags(), result.emotion);
  pick(eventTags(), result.event);
  for (const auto& [name, id] : byName) {
    // Languages have no fixed list: a tag counts as one when it has no upper-case letter and does
    // not contain "itn", so "en" passes and "HAPPY" does not.
    bool lower = std::none_of(name.begin(), name.end(),
                              [](unsigned char c) { return std::isupper(c) != 0; });
    if (lower && name.find("itn") == std::string::npos) result.language.push_back({id, name});
  }
  // byName iterates alphabetically, so id order has to be restored here.
  std::sort(result.language.begin(), result.language.end(),
            [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  return result;
}

std::vector<SenseVoiceTagScore> SenseVoiceTagScoring::scores(
    const std::vector<float>& logits, const std::vector<Candidate>& candidates) {
  std::vector<std::pair<const Candidate*, float>> kept;
  for (const auto& c : candidates) {
    // An id beyond this frame's logits is skipped rather than read out of bounds.
    if (c.id < 0 || static_cast<std::size_t>(c.id) >= logits.size()) continue;
    float logit = logits[static_cast<std::size_t>(c.id)];
    if (std::isfinite(logit)) kept.emplace_back(&c, logit);
  }
  if (kept.empty()) return {};
  float m = kept.front().second;
  for (const auto& k : kept) m = std::max(m, k.second);
  std::vector<float> e;
  float s = 0;
  for (const auto& k : kept) {
    // Subtracting the maximum makes the largest exponent 0, so exp() cannot overflow. Logits 1000
    // and 999 give 1 and 0.368, which normalize to about 0.73 and 0.27.
    e.push_back(std::exp(k.second - m));
    s += e.back();
  }
  if (!(s > 0)) return {};
  std::vector<SenseVoiceTagScore> result;
  for (std::size_t i = 0; i < kept.size(); ++i) result.push_back({kept[i].first->tag, e[i] / s});
  // Equal probabilities keep the candidate order, so the front entry is predictable on ties.
  std::stable_sort(result.begin(), result.end(),
                   [](const SenseVoiceTagScore& a, const SenseVoiceTagScore& b) {
                     return a.probability > b.probability;
                   });
  return result;
}

}  // namespace drovan
