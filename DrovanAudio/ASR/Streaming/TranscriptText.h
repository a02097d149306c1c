#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace drovan {

class Tokenizer;

// The transcript of a growing list of token ids, as Tokenizer::decode gives it, kept up to
// date piece by piece: a recognizer publishes the whole text after every chunk, and decoding
// every id again each time would grow with the stream. Call clear() whenever the id list is
// emptied; a different tokenizer or a shorter list than last seen rebuilds from the start.
class TranscriptText {
 public:
  std::string text(std::span<const int> ids, const std::shared_ptr<const Tokenizer>& tokenizer);
  void clear();

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::size_t idCount_ = 0;
  std::string spaced_;  // pieces joined, "▁" already a space, untrimmed
};

}  // namespace drovan
