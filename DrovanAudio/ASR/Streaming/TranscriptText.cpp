/*
 * Extends a cached transcript by the ids added since the last call. The cache stays untrimmed,
 * because a space at its end may separate the next piece; the trimmed text is made anew for each
 * result.
 */
#include "ASR/Streaming/TranscriptText.h"

#include "ASR/Tokenization/Tokenizer.h"

namespace drovan {

std::string TranscriptText::text(std::span<const int> ids,
                                 const std::shared_ptr<const Tokenizer>& tokenizer) {
  if (!tokenizer) return "";
  if (tokenizer != tokenizer_ || ids.size() < idCount_) {
    clear();
    tokenizer_ = tokenizer;
  }
  for (std::size_t i = idCount_; i < ids.size(); ++i) {
    // An id without a piece adds no text but still counts as seen.
    if (auto piece = tokenizer->piece(ids[i])) spaced_ += Tokenizer::spaced(*piece);
  }
  idCount_ = ids.size();
  return Tokenizer::trimmed(spaced_);
}

void TranscriptText::clear() {
  tokenizer_.reset();
  idCount_ = 0;
  spaced_.clear();
}

}  // namespace drovan
