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
  // "Malformed ARPA file: <path>: <what>": not one 1-gram or 2-gram entry could be read, so
  // the model would score every word as unknown.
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
// previous word's back-off weight. Higher n-gram sections, whatever their order, are read past.
//
// Lines are taken one by one: "\data\" and the "ngram N=count" lines are skipped (the counts
// are not checked against the sections), a line starting with a backslash opens a section,
// "\end\" ends the load, and every other line is an entry. A malformed line (first field not
// a number, or not UTF-8) is skipped with a warning that shows it (invalid bytes as U+FFFD) and
// the load goes on. What is refused: a path that names no regular file (a pipe would block the
// load for ever), a file that cannot be read to its end (never a shorter model), and a file
// from which no entry at all could be read (an empty model would silently score every word as
// unknown).
//
// Bigram lines are read in both layouts writers use: all fields tab-separated, or the two
// words in one field separated by a space; the back-off field may be missing. A loaded model
// is a plain value, safe to read from several threads.
class ARPALanguageModel {
 public:
  struct Entry {
    float logProb = 0.0f;
    float backoff = 0.0f;
  };

  // ln 10 in single precision, and the score of a word the model does not know (ln 1e-10).
  static constexpr float log10ToNat = 2.3025851f;
  static constexpr float unkLogProb = -23.026f;

  // The bytes of a model, read in chunks; `read` returns 0 at the end and throws on failure.
  class ByteSource {
   public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(std::span<char> buffer) = 0;
  };

  ARPALanguageModel() = default;

  // Throws ARPAError (cannotOpen, readFailed, malformed).
  static ARPALanguageModel load(const std::filesystem::path& file);
  // The same over any byte source; `path` names it in errors.
  static ARPALanguageModel load(ByteSource& source, const std::string& path);

  // Natural-log probability of `word` after `prev` (none at the start of an utterance).
  float score(std::string_view word, const std::optional<std::string>& prev) const;

  std::unordered_map<std::string, Entry> unigrams;
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;
};

}  // namespace drovan
