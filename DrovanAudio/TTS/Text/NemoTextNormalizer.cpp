#include "TTS/Text/NemoTextNormalizer.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "common/text.h"
#include "foundation/Unicode.h"
#include "fst/mod.h"
#include "nemo_text_processing.h"

namespace drovan::NemoTextNormalizer {
namespace {

constexpr std::array<std::string_view, 7> codes = {"en", "zh", "ja", "fr", "es", "de", "hi"};

std::optional<std::string> handOverToLibrary(const std::string& piece, std::string_view code,
                                             const Library& library) {
  char* result = library.normalize(piece.c_str(), std::string(code).c_str());
  if (result == nullptr) return std::nullopt;
  std::string text = foundation::decodeUtf8Lossy(result);
  library.release(result);
  return text;
}

// One scalar of valid UTF-8 at `i`, which moves past it.
char32_t nextScalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t scalar = length == 1   ? lead
                    : length == 2 ? (lead & 0x1Fu)
                    : length == 3 ? (lead & 0x0Fu)
                                  : (lead & 0x07u);
  for (int k = 1; k < length; ++k) {
    scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
  }
  i += static_cast<std::size_t>(length);
  return scalar;
}

std::size_t skipWhitespace(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t next = i;
    if (!foundation::isWhitespace(nextScalar(text, next))) break;
    i = next;
  }
  return i;
}

bool isFullWidthSentenceEnd(char32_t c) {
  return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Marks that end a sentence wherever they stand (the full stop has its own test).
bool isSentenceEnd(char32_t c) {
  return c == U'!' || c == U'?' || c == U'\u2026' || c == U'\u0964' || c == U'\u0965' ||
         isFullWidthSentenceEnd(c);
}

// Closing quotes and brackets that stay with the sentence they close.
bool isCloser(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U']':
    case U'\u201D':
    case U'\u2019':
    case U'\u00BB':
    case U'\u300D':
    case U'\u300F':
    case U'\uFF09':
      return true;
    default:
      return false;
  }
}

// The lower-case abbreviations the grammars expand with their full stop. They keep that stop
// only at the very end of the text they are given, so a cut after one would change how it is
// read ("etc. Then" is read on without a stop).
constexpr std::array<std::string_view, 24> lowerCaseAbbreviations = {
    "vs", "etc",   "approx", "usw", "bzw", "ca",  "vgl", "inkl", "evtl", "ggf", "bzgl", "zzgl",
    "ej", "aprox", "núm",    "pág", "tel", "tél", "ex",  "av",   "env",  "bd",  "am",   "pm"};

// Whether a full stop after `word` ends a sentence for every grammar: only after a word of
// two or more lower-case letters that is no abbreviation. Capitalized words are titles and
// months ("Dr. Smith", "Jan. 5"), digits may be German ordinals ("am 5. Mai"), and words
// with inner stops are abbreviations ("p.m."); the grammars read all of these on into the
// next word.
bool fullStopEndsSentenceAfter(std::string_view word) {
  if (word.size() < 2) return false;
  for (std::size_t i = 0; i < word.size();) {
    if (foundation::generalCategory(nextScalar(word, i)) !=
        foundation::GeneralCategory::lowercaseLetter) {
      return false;
    }
  }
  return std::find(lowerCaseAbbreviations.begin(), lowerCaseAbbreviations.end(), word) ==
         lowerCaseAbbreviations.end();
}

// A piece handed to the library, with the white space that came before it.
struct Sentence {
  std::string_view text;
  std::string_view gap;
};

// Valid UTF-8 without NULs cut where no grammar reads across: at line breaks, and after a
// sentence's end mark (with its closing quotes and brackets) followed by white space, or
// directly after a full-width one. The classifier's search grows faster than the text it is
// given, so a book chapter in one call took minutes.
std::vector<Sentence> sentences(std::string_view text) {
  std::vector<Sentence> out;
  std::size_t start = 0, gapStart = 0, wordStart = 0;
  const auto cut = [&](std::size_t end, std::size_t resume) {
    if (end > start) {
      out.push_back({text.substr(start, end - start), text.substr(gapStart, start - gapStart)});
      gapStart = end;
    }
    start = resume;
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = nextScalar(text, i);
    if (foundation::isWhitespace(c)) {
      if (foundation::isLineBreak(c)) {
        std::size_t end = at;
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
        i = skipWhitespace(text, i);
        if (i == text.size()) break;
        cut(end, i);
      }
      wordStart = i;
      continue;
    }
    const bool ends =
        isSentenceEnd(c) ||
        (c == U'.' && fullStopEndsSentenceAfter(text.substr(wordStart, at - wordStart)));
    if (!ends) continue;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t next = end;
      if (!isCloser(nextScalar(text, next))) break;
      end = next;
    }
    const std::size_t resume = skipWhitespace(text, end);
    if (resume == text.size()) break;
    if (resume == end && !isFullWidthSentenceEnd(c)) continue;
    cut(end, resume);
    i = wordStart = resume;
  }
  if (start < text.size()) {
    out.push_back({text.substr(start), text.substr(gapStart, start - gapStart)});
  }
  return out;
}

// One piece handed to the library and what came back, with its flags where the hand-over knows
// them; nothing where the library gave nothing.
using HandOver = std::function<std::optional<SpokenText>(const std::string& piece)>;

// Through the C function, whose text says nothing of what wrote it: no flags.
HandOver throughLibrary(Language language, const Library& library) {
  return [code = rawValue(language), &library](const std::string& piece) {
    std::optional<SpokenText> spoken;
    if (auto text = handOverToLibrary(piece, code, library)) spoken = SpokenText{*text, {}};
    return spoken;
  };
}

// Through the library's grammar driver in process, refusing what its C function refuses (text
// that is not strict UTF-8, a result holding a NUL, a failure) and reading the result as the
// hand-over does.
HandOver inProcess(Language language) {
  const auto grammarLanguage = textproc::fst::language_from_code(rawValue(language));
  return [grammarLanguage](const std::string& piece) -> std::optional<SpokenText> {
    if (!grammarLanguage || !textproc::is_valid_utf8(piece)) return std::nullopt;
    try {
      auto result = textproc::fst::normalize_marked(*grammarLanguage, piece);
      if (!result || result->text.find('\0') != std::string::npos) return std::nullopt;
      SpokenText spoken{foundation::decodeUtf8Lossy(result->text), {}};
      if (spoken.text == result->text) spoken.verbalized = std::move(result->verbalized);
      return spoken;
    } catch (...) {
      return std::nullopt;
    }
  };
}

// Text and flags joined piece by piece. Flags unknown for any piece (none, or not one a byte)
// leave the whole without flags.
class JoinedText {
 public:
  bool empty() const { return spoken_.text.empty(); }
  char back() const { return spoken_.text.back(); }
  // Text as written: passed through.
  void append(char c) { append(std::string_view(&c, 1)); }
  void append(std::string_view text) {
    spoken_.text += text;
    if (known_) spoken_.verbalized.insert(spoken_.verbalized.end(), text.size(), false);
  }
  void append(const SpokenText& spoken) {
    spoken_.text += spoken.text;
    known_ = known_ && spoken.verbalized.size() == spoken.text.size();
    if (known_) {
      spoken_.verbalized.insert(spoken_.verbalized.end(), spoken.verbalized.begin(),
                                spoken.verbalized.end());
    }
  }
  SpokenText finish() && {
    if (!known_) spoken_.verbalized.clear();
    return std::move(spoken_);
  }

 private:
  SpokenText spoken_;
  bool known_ = true;
};

// A NUL-free part of the text through the library, a sentence at a time. The outputs are
// joined as the library joins its tokens: with a space, or for Chinese and Japanese (whose
// grammars join with nothing and keep the text's own white space) with the white space
// between the sentences, runs of spaces as one. When no sentence changed, the part comes
// back exactly as written, each sentence with the flags that came back for it.
std::optional<SpokenText> handOverBySentence(std::string_view part, Language language,
                                             const HandOver& handOver) {
  if (!foundation::isValidUtf8(part)) return handOver(std::string(part));
  const bool spaced = language != Language::mandarin && language != Language::japanese;
  JoinedText joined;
  // The part as written, each sentence with its flags: what comes back when none changed.
  SpokenText asWritten{std::string(part), std::vector<bool>(part.size(), false)};
  bool writtenKnown = true;
  bool anyCameBack = false, anyChanged = false;
  for (const auto& sentence : sentences(part)) {
    const std::string piece(sentence.text);
    SpokenText spoken{piece, std::vector<bool>(piece.size(), false)};
    if (auto normalized = handOver(piece)) {
      anyCameBack = true;
      anyChanged = anyChanged || normalized->text != piece;
      spoken = std::move(*normalized);
    }
    if (!anyChanged && writtenKnown) {
      writtenKnown = spoken.verbalized.size() == piece.size();
      if (writtenKnown) {
        std::copy(spoken.verbalized.begin(), spoken.verbalized.end(),
                  asWritten.verbalized.begin() + (sentence.text.data() - part.data()));
      }
    }
    if (spoken.text.empty()) continue;
    if (!joined.empty()) {
      if (spaced) {
        joined.append(' ');
      } else {
        for (char c : sentence.gap) {
          if (c != ' ' || joined.back() != ' ') joined.append(c);
        }
      }
    }
    joined.append(spoken);
  }
  if (!anyCameBack) return std::nullopt;
  if (!anyChanged) {
    if (!writtenKnown) asWritten.verbalized.clear();
    return asWritten;
  }
  return std::move(joined).finish();
}

// The whole text, cut at its NULs, each piece by sentence; a piece the library refuses stays as
// written. Nothing when no piece came back.
std::optional<SpokenText> handOverByPiece(std::string_view text, Language language,
                                          const HandOver& handOver) {
  if (text.find('\0') == std::string_view::npos) {
    return handOverBySentence(text, language, handOver);
  }
  JoinedText joined;
  bool anyCameBack = false;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\0', start);
    const std::string_view piece =
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
    if (!piece.empty()) {
      if (auto normalized = handOverBySentence(piece, language, handOver)) {
        joined.append(*normalized);
        anyCameBack = true;
      } else {
        joined.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    joined.append('\0');
    start = end + 1;
  }
  if (!anyCameBack) return std::nullopt;
  return std::move(joined).finish();
}

}  // namespace

std::string_view rawValue(Language language) noexcept {
  return codes[static_cast<std::size_t>(language)];
}

std::optional<Language> fromRawValue(std::string_view code) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) return static_cast<Language>(i);
  }
  return std::nullopt;
}

Library Library::fst() { return {&nemo_tn_fst, &nemo_free_string}; }

std::optional<std::string> libraryNormalize(std::string_view text, Language language,
                                            const Library& library) {
  auto spoken = handOverByPiece(text, language, throughLibrary(language, library));
  if (!spoken) return std::nullopt;
  return std::move(spoken->text);
}

std::string normalize(std::string_view text, Language language) {
  if (auto normalized = libraryNormalize(text, language)) return *normalized;
  return std::string(text);
}

SpokenText normalizeMarked(std::string_view text, Language language) {
  if (auto spoken = handOverByPiece(text, language, inProcess(language))) return *spoken;
  return SpokenText{std::string(text), std::vector<bool>(text.size(), false)};
}

}  // namespace drovan::NemoTextNormalizer
