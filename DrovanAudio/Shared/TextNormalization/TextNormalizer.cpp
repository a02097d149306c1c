/*
 * Passes text to the C normalization library and turns its raw results back into owned strings.
 * The plain calls go through callNormalizer, which copies the input, decodes the answer and frees
 * it. Sentence normalization adds a step on each side: spoken-punctuation words that the tagger
 * takes for ordinary words are swapped for private-use characters, the library runs, and restore
 * puts the words back. On both paths the caller gets the input text back when it holds a NUL byte
 * or the library returns null.
 */
#include "Shared/TextNormalization/TextNormalizer.h"

#include <array>

#include "naturallanguage/EnglishLexicalTagger.h"
#include "nemo_text_processing.h"

namespace drovan {
namespace {

constexpr std::array<std::string_view, 9> kSpokenPunctuation = {
    "period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};
// Placeholders stay inside the Basic Multilingual Plane's private-use area.
constexpr char32_t kFirstPlaceholder = 0xE000;
// The range gives 0xF8FF - 0xE000 + 1 = 6400 placeholders for one text; once they are used up,
// protectSpokenPunctuation leaves further words as they are.
constexpr char32_t kLastPlaceholder = 0xF8FF;

// Compares the whole token without regard to ASCII case, so "Dot" matches but "dot," with its
// comma does not.
bool isSpokenPunctuation(std::string_view token) {
  std::string lower(token);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto w : kSpokenPunctuation)
    if (lower == w) return true;
  return false;
}

// Writes the three-byte form only, which is right for U+0800..U+FFFF and so covers the placeholder
// range: 0xE000 becomes EE 80 80 and 0xF8FF becomes EF A3 BF.
std::string utf8(char32_t c) {
  std::string s;
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// Whether the text already holds a character of the placeholder range (U+E000..U+F8FF, whose
// UTF-8 forms start with EE, EF 80..A3).
bool holdsPlaceholderCharacters(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xEE && (b1 & 0xC0) == 0x80) return true;
    if (b0 == 0xEF && b1 >= 0x80 && b1 <= 0xA3) return true;
  }
  return false;
}

// Decodes library output, turning any invalid sequence into U+FFFD.
std::string decodeLossy(const char* s) {
  std::string_view in(s);
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    size_t len = b < 0x80             ? 1
                 : (b & 0xE0) == 0xC0 ? 2
                 : (b & 0xF0) == 0xE0 ? 3
                 : (b & 0xF8) == 0xF0 ? 4
                                      : 0;
    // The length check comes first, so the loop below cannot read past the end of a truncated
    // sequence. A stray continuation byte has length 0 and fails here too.
    bool ok = len > 0 && i + len <= in.size();
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < len; ++k) {
      auto cb = static_cast<unsigned char>(in[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (ok && len > 1) {
      // The smallest code point for each length rejects overlong forms: C0 80 decodes to 0, which
      // is below 0x80. Surrogates and values above 0x10FFFF are refused as well.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = c >= kMin[len] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // Just one byte is skipped, so a valid character right after a bad byte is still found; C0
      // 80 therefore yields two U+FFFD.
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Returns views into the text, which must outlive them. Empty pieces are dropped, so an empty text
// gives no tokens; tabs and newlines do not split.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) tokens.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return tokens;
}

}  // namespace

TextNormalizer::TextNormalizer() : TextNormalizer(std::make_shared<nl::EnglishLexicalTagger>()) {}

// A null tagger is accepted: no word then gets a lexical class, so protectSpokenPunctuation hides
// nothing.
TextNormalizer::TextNormalizer(std::shared_ptr<const nl::LexicalTagger> tagger)
    : tagger_(std::move(tagger)) {}

TextNormalizer& TextNormalizer::shared() {
  // Allocated once and not deleted, so the instance stays usable while other static objects are
  // destroyed at exit.
  static TextNormalizer* instance = new TextNormalizer();
  return *instance;
}

std::string TextNormalizer::callNormalizer(std::string_view text, LibraryFunction function) {
  // A text with a NUL byte cannot cross the C boundary whole; it is left as it is.
  if (text.find('\0') != std::string_view::npos) return std::string(text);
  // A string_view need not end in a NUL, so the C function gets a terminated copy.
  std::string buffer(text);
  char* result = function(buffer.c_str());
  if (result == nullptr) return std::string(text);
  std::string decoded = decodeLossy(result);
  // The result belongs to the library's allocator and is released only after decodeLossy has
  // copied it.
  nemo_free_string(result);
  return decoded;
}

std::string TextNormalizer::normalize(std::string_view text) const {
  return callNormalizer(text, nemo_normalize);
}

std::string TextNormalizer::tnNormalize(std::string_view text) const {
  return callNormalizer(text, nemo_tn_normalize);
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
  return callNormalizer(text, nemo_tn_normalize_sentence);
}

// Returns nothing both for text with a NUL byte and for a null result, which lets callers tell "no
// result" from "unchanged".
std::optional<std::string> TextNormalizer::normalizedSentence(
    std::string_view text, std::optional<uint32_t> maxSpanTokens) const {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ProtectedText protection = protectSpokenPunctuation(text);
  char* result = maxSpanTokens ? nemo_normalize_sentence_with_options(protection.text.c_str(), 0,
                                                                      *maxSpanTokens, 0)
                               : nemo_normalize_sentence(protection.text.c_str());
  if (result == nullptr) return std::nullopt;
  std::string decoded = decodeLossy(result);
  nemo_free_string(result);
  return restore(std::move(decoded), protection);
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
  auto out = normalizedSentence(text, std::nullopt);
  return out ? *out : std::string(text);
}

std::string TextNormalizer::normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const {
  auto out = normalizedSentence(text, maxSpanTokens);
  return out ? *out : std::string(text);
}

// Works in two passes: a cheap scan for candidates, then a rebuild. If the tagger calls "period" a
// noun in "a long period passed", the text becomes "a long", U+E000, "passed", and the pair
// (U+E000, "period") is recorded for restore. Text returned early keeps its spacing, while rebuilt
// text has single spaces between tokens.
TextNormalizer::ProtectedText TextNormalizer::protectSpokenPunctuation(
    std::string_view text) const {
  auto tokens = splitAtSpaces(text);
  bool candidate = false;
  for (auto t : tokens) candidate = candidate || isSpokenPunctuation(t);
  // Text that already holds placeholder characters is not protected: restoring would turn
  // those characters into words.
  if (!candidate || holdsPlaceholderCharacters(text)) return {std::string(text), {}};
  ProtectedText out;
  char32_t counter = kFirstPlaceholder;
  std::vector<std::string> pieces;
  for (auto token : tokens) {
    if (!isSpokenPunctuation(token)) {
      pieces.emplace_back(token);
      continue;
    }
    size_t at = text.find(token);
    std::optional<nl::LexicalClass> tag;
    if (at != std::string_view::npos && tagger_) tag = tagger_->lexicalClass(text, at);
    bool ordinaryWord =
        tag && (*tag == nl::LexicalClass::noun || *tag == nl::LexicalClass::verb ||
                *tag == nl::LexicalClass::adjective || *tag == nl::LexicalClass::adverb);
    // A text of one token has no context to judge by and goes to the library unhidden, as does a
    // word without a lexical class.
    if (ordinaryWord && tokens.size() >= 2 && counter <= kLastPlaceholder) {
      std::string placeholder = utf8(counter++);
      // The pair copies the placeholder, so this must come before the move into pieces.
      out.placeholders.emplace_back(placeholder, std::string(token));
      pieces.push_back(std::move(placeholder));
    } else {
      pieces.emplace_back(token);
    }
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.text += ' ';
    out.text += pieces[i];
  }
  return out;
}

// Replaces each occurrence of a placeholder, so one that the library repeated is restored
// everywhere and one that it dropped is passed over.
std::string TextNormalizer::restore(std::string text, const ProtectedText& protection) {
  for (const auto& [placeholder, token] : protection.placeholders) {
    size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
      text.replace(pos, placeholder.size(), token);
      // Continues after the inserted word, so replaced text is not searched again for the same
      // placeholder.
      pos += token.size();
    }
  }
  return text;
}

void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
  if (spoken.find('\0') != std::string_view::npos || written.find('\0') != std::string_view::npos)
    return;
  // The temporary strings live until the end of the full expression, which keeps both pointers
  // valid during the call.
  nemo_add_rule(std::string(spoken).c_str(), std::string(written).c_str());
}

bool TextNormalizer::removeRule(std::string_view spoken) const {
  if (spoken.find('\0') != std::string_view::npos) return false;
  return nemo_remove_rule(std::string(spoken).c_str()) != 0;
}

void TextNormalizer::clearRules() const { nemo_clear_rules(); }

int64_t TextNormalizer::ruleCount() const { return static_cast<int64_t>(nemo_rule_count()); }

std::optional<std::string> TextNormalizer::version() const {
  const char* v = nemo_version();
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace drovan
