#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Error.h"

namespace drovan {

class ARPAError : public platform::Error {
 public:
  enum class Case { cannotOpen, readFailed, malformed };
  static constexpr const char* errorDomain = "DrovanAudio.ARPAError";
  // "Cannot open ARPA file: <path>"
  static ARPAError cannotOpen(const std::string& path);
  // "Cannot read ARPA file: <path>: <reason>": the file opened but a read failed, so the model
  // would be incomplete.
  static ARPAError readFailed(const std::string& path, const std::string& reason);
  // "Malformed ARPA file: <path>: <what>": the bytes are no ARPA model (no "\data\" header,
  // counts that are no numbers, an order beyond `ARPALanguageModel::maxOrder`, sections that
  // hold fewer entries than the header states), so no model could be trusted.
  static ARPAError malformed(const std::string& path, const std::string& what);
  Case errorCase() const noexcept { return case_; }
  const std::string& path() const noexcept { return path_; }

 private:
  ARPAError(Case c, std::string path, std::string description);
  Case case_;
  std::string path_;
};

// A small word language model for CTC beam search: the unigram and bigram sections of an
// ARPA back-off file, in natural logarithms, backing off from bigrams to unigrams with the
// previous word's back-off weight. Higher n-gram sections are counted but not stored.
//
// The file must be an ARPA model: a "\data\" header with one "ngram N=count" line per order
// (orders 1, 2, ... in turn, at most `maxOrder`), then the sections it announces, each holding
// at least the stated number of entries. Anything else (an empty file, random bytes, a missing
// header, a count that is no whole number, a section cut short) throws ARPAError::malformed
// naming the file, the line and what is wrong: an empty model would silently score every word
// as unknown. Lines before the header (a writer's banner) are skipped with a warning.
//
// Bigram lines are read in both layouts writers use: all fields tab-separated, or the two
// words in one field separated by a space; the back-off field may be missing. A line that is
// malformed (first field not a number, or not UTF-8) is skipped with a warning that shows it
// (invalid bytes as U+FFFD). A file that cannot be read to its end is an error, never a
// shorter model; so is a path that names no regular file (a pipe would block the load for
// ever). A loaded model is a plain value, safe to read from several threads.
class ARPALanguageModel {
 public:
  struct Entry {
    float logProb = 0.0f;
    float backoff = 0.0f;
  };

  // ln 10 in single precision, and the score of a word the model does not know (ln 1e-10).
  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;
  // The highest order a file may declare.
  static constexpr int maxOrder = 6;

  // The bytes of a model, read in chunks; `read` returns 0 at the end and throws on failure.
  class ByteSource {
   public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(std::span<char> buffer) = 0;
  };

  ARPALanguageModel() = default;

  // Throws ARPAError (cannotOpen, readFailed).
  static ARPALanguageModel load(const std::filesystem::path& file);
  // The same over any byte source; `path` names it in errors.
  static ARPALanguageModel load(ByteSource& source, const std::string& path);

  // Natural-log probability of `word` after `prev` (none at the start of an utterance).
  float score(std::string_view word, const std::optional<std::string>& prev) const;

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;
};

}  // namespace drovan
