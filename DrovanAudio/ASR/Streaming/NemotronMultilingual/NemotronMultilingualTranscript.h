#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ASR/Streaming/NemotronMultilingual/NemotronMultilingualTokenizer.h"

namespace drovan {

// The decode of a growing list of multilingual token ids, as NemotronMultilingualTokenizer::
// decode gives it, kept up to date id by id: the recognizer publishes the whole text after
// every chunk, and decoding every id again each time would grow with the stream. Call clear()
// whenever the list is emptied or changed anywhere but at its end; a different tokenizer or a
// shorter list than last seen rebuilds from the start.
class NemotronMultilingualTranscript {
 public:
  using Id = NemotronMultilingualTokenizer::Id;

  NemotronMultilingualDecoded decode(
      std::span<const Id> ids,
      const std::shared_ptr<const NemotronMultilingualTokenizer>& tokenizer);
  void clear();
  // How many ids the decodes since construction have read (what a test counts).
  std::size_t idsRead() const { return idsRead_; }

 private:
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  std::size_t idCount_ = 0;
  std::size_t idsRead_ = 0;
  // The pieces joined, "▁" already a space and runs of spaces already one; untrimmed.
  std::string collapsed_;
  std::optional<std::string> detectedLanguage_;
};

}  // namespace drovan
