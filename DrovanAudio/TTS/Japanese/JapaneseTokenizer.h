#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Japanese/JapaneseMecabDictionary.h"

namespace drovan {

// Splits Japanese text into words the way MeCab does: a lattice of every system-lexicon word
// and unknown-word candidate over the text, scored by word and connection costs, and the
// words of the cheapest path. White space is never part of a word: the words on both sides are
// scored as if they touched. Ties go to the node found first (earlier start, earlier
// candidate). All costs are 64-bit.
//
// A long run of same-category characters (katakana, Latin) costs time linear in its length:
// the run lengths behind unknown-word grouping are remembered per category, not recounted at
// every position.
//
// A value sharing its read-only dictionary; `tokenize` may run on several threads at once, each
// with its own Workspace (or none).
class JapaneseTokenizer {
 private:
  struct Lattice;

 public:
  struct Word {
    std::string surface;
    std::string pron;  // feature column 1 of a dictionary word; empty for unknown words
    std::string kana;  // feature column 2 of a dictionary word; empty for unknown words
    int charType = 0;  // default category of the word's first code point
    bool isUnknown = false;

    bool operator==(const Word&) const = default;
  };

  // The lattice memory of `tokenize`, kept from one call to the next: a long text needs tens of
  // megabytes of nodes, and fresh memory costs more to touch than the search itself. Memory
  // past kRetainedBytes is given back after the call. One thread at a time.
  class Workspace {
   public:
    static constexpr std::size_t kRetainedBytes = std::size_t(64) << 20;

    Workspace();
    ~Workspace();
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;

   private:
    friend class JapaneseTokenizer;
    std::unique_ptr<Lattice> lattice_;
  };

  explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

  const JapaneseMecabDictionary& dictionary() const { return *dictionary_; }

  // Words in text order; empty when no path reaches the end of the text. Text that is not
  // valid UTF-8 is read with U+FFFD for the bad bytes.
  std::vector<Word> tokenize(std::string_view text) const;
  std::vector<Word> tokenize(std::string_view text, Workspace& workspace) const;

  // Code points the calls on this thread have stepped over to find where same-category runs
  // and dictionary words end: the check that a long run is not walked again from every
  // position inside it.
  static std::uint64_t scanStepsForTesting();

 private:
  void buildLattice(std::string_view bytes, Lattice& lattice) const;

  std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
  // The unknown-lexicon entries of each category name, then those of "DEFAULT".
  std::vector<std::vector<JapaneseMecabDictionary::Entry>> unknownEntries_;
};

}  // namespace drovan
