#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "TTS/Japanese/JapaneseCutlet.h"
#include "TTS/Japanese/JapaneseTokenizer.h"

namespace drovan {

// The Japanese front end of the Kokoro synthesizer: one text to one phoneme string, through
// the lattice tokenizer over the MeCab dictionary of the Japanese asset folder and the kana
// rules of JapaneseCutlet, merging runs of words that "ja_words.txt" lists.
//
//   JapaneseG2P g2p(assetFolder);  // "sys.dic", "unk.dic", "char.bin", "matrix.bin",
//   "ja_words.txt" std::string phonemes = g2p.phonemize(JapaneseCutlet::normalizeText(text));
//
// The Kokoro manager applies JapaneseCutlet::normalizeText and the text normalizer's Japanese
// grammar first, then calls `phonemize` with the grammar's output and the flags of what the
// grammar wrote in it.
//
// Errors: creation throws the dictionary's KokoroAneError::modelNotLoaded for a file failing
// its check, foundation::FileError for a file that cannot be read or a word list that is not
// UTF-8. `phonemize` throws KokoroAneError::inputProcessingFailed for empty text or text that
// gives no phonemes; the instance stays usable. Calls are serialized; no result is cached (only
// the tokenizer's lattice memory is kept for the next call).
class JapaneseG2P {
 public:
  explicit JapaneseG2P(const std::filesystem::path& directory);

  std::string phonemize(std::string_view text);
  // The same, told which bytes of `text` the text normalizer's grammar wrote (`verbalized`, one
  // flag per byte: NemoTextNormalizer::SpokenText), so that the numerals it wrote for digits are
  // read as numbers even where the dictionary holds the kanji as a word (800 八百, not やお);
  // `phonemize(text)` reads every kanji run as the author's. Flags that are not one a byte are
  // not used.
  std::string phonemize(std::string_view text, const std::vector<bool>& verbalized);

  const JapaneseTokenizer& tokenizer() const { return tokenizer_; }
  const JapaneseCutlet::WordList& dictionaryWords() const { return dictionaryWords_; }

 private:
  std::mutex mutex_;
  JapaneseTokenizer tokenizer_;
  JapaneseCutlet::WordList dictionaryWords_;
  JapaneseTokenizer::Workspace workspace_;  // guarded by mutex_
};

}  // namespace drovan
