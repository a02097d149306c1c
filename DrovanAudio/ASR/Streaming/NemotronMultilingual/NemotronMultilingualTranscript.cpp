#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTranscript.h"

#include "ASR/Tokenization/Tokenizer.h"

namespace drovan {

// Collapsing runs of spaces before trimming gives what trimming first does: trimming only
// removes separators at the ends, where a run disappears whole either way.
NemotronMultilingualDecoded NemotronMultilingualTranscript::decode(
    std::span<const Id> ids,
    const std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer) {
  if (!tokenizer) return {};
  if (tokenizer != tokenizer_ || ids.size() < idCount_) {
    clear();
    tokenizer_ = tokenizer;
  }
  const auto& tags = tokenizer->langTagTokenIds();
  for (std::size_t i = idCount_; i < ids.size(); ++i) {
    ++idsRead_;
    const auto piece = tokenizer->rawToken(ids[i]);
    if (tags.count(ids[i])) {
      if (!detectedLanguage_ && piece) {
        detectedLanguage_ = NemotronMultilingualTokenizer::languageCode(*piece);
      }
      continue;
    }
    if (!piece) continue;
    for (const char c : Tokenizer::spaced(*piece)) {
      if (c == ' ' && !collapsed_.empty() && collapsed_.back() == ' ') continue;
      collapsed_.push_back(c);
    }
  }
  idCount_ = ids.size();
  return {Tokenizer::trimmed(collapsed_), detectedLanguage_};
}

void NemotronMultilingualTranscript::clear() {
  tokenizer_.reset();
  idCount_ = 0;
  collapsed_.clear();
  detectedLanguage_.reset();
}

}  // namespace drovan
