#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// Written-to-spoken normalization with the text normalization library's grammars
// (nemo_tn_fst), for seven languages. A never-failing binding: what the library cannot
// handle passes through unchanged.
namespace NemoTextNormalizer {

enum class Language { english, mandarin, japanese, french, spanish, german, hindi };

// The code handed to the library: "en", "zh", "ja", "fr", "es", "de", "hi".
std::string_view rawValue(Language language) noexcept;
// Exactly the seven codes, lower case.
std::optional<Language> fromRawValue(std::string_view code);

// The library's two functions; tests hand in their own.
struct Library {
  char* (*normalize)(const char* text, const char* language) = nullptr;
  void (*release)(char* text) = nullptr;
  static Library fst();  // nemo_tn_fst and nemo_free_string
};

// The one hand-over to the library, used by every caller. A C string ends at its first NUL,
// so text holding NULs is handed over piece by piece: each NUL-free piece is normalized on
// its own (a piece the library refuses stays as written) and the pieces are joined with the
// NULs in place. Valid UTF-8 goes over a sentence at a time (cut at line breaks and after
// sentence ends that no grammar reads across, so long text costs time in proportion to its
// length); the spoken sentences are joined with a space (Chinese and Japanese: with the white
// space between them), and a piece in which no sentence changed comes back as written.
// Results are read as UTF-8 with invalid sequences repaired. Nothing when no piece came back
// from the library.
std::optional<std::string> libraryNormalize(std::string_view text, Language language,
                                            const Library& library = Library::fst());

// The library's normalization, or the text unchanged when nothing came back.
std::string normalize(std::string_view text, Language language);

// A normalized text with what wrote each of its bytes: a token of a class the grammar read and
// spoke in its own words (a number, a date, a telephone number: true), or the text's own
// characters, passed through (false). The Japanese front end reads kanji numerals so: those the
// grammar wrote stand for digits, those the author wrote may be words.
struct SpokenText {
  std::string text;
  // One flag per byte of `text`; the bytes of a character share theirs. Empty where nothing is
  // known (a grammar's post-processor rewrote a sentence).
  std::vector<bool> verbalized;

  bool operator==(const SpokenText&) const = default;
};

// `normalize`, computed in process by the library's own grammar driver rather than through its
// C function (whose text cannot carry the flags): the same text, byte for byte, cut into the
// same sentences and pieces and joined the same way, with the flags beside it. White space
// between sentences and text the library leaves as written are flagged false.
SpokenText normalizeMarked(std::string_view text, Language language);

inline constexpr bool isAvailable = true;

}  // namespace NemoTextNormalizer
}  // namespace drovan
