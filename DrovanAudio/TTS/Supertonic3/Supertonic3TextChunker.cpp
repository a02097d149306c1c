/*
 * Splits text from coarse to fine: paragraphs, then sentences, comma parts and words, going down a
 * level just for a piece that exceeds the limit. The splitting functions work on Unicode scalars,
 * while limits are measured in grapheme clusters. At each packing level a Packer joins
 * neighbouring pieces greedily and appends finished chunks to one shared output vector. Text order
 * therefore depends on flushing the outer Packer before a finer level writes to that vector.
 */
#include "TTS/Supertonic3/Supertonic3TextChunker.h"

#include <algorithm>
#include <utility>

#include "TTS/Text/TextCharacters.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

using TextCharacters::trimSpacesAndTabs;
using TextCharacters::trimWhitespaceAndNewlines;

bool isSpace(char32_t scalar) { return foundation::isWhitespace(scalar); }

std::size_t length(std::string_view text) { return foundation::graphemeCount(text); }

std::string slice(const std::u32string& scalars, std::size_t from, std::size_t to) {
  return foundation::utf8String(std::u32string_view(scalars).substr(from, to - from));
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Emits chunks into `out` while pieces are packed, joined by `separator`.
class Packer {
 public:
  Packer(std::vector<std::string>& out, std::size_t maxLength, std::string separator)
      : out_(out), maxLength_(maxLength), separator_(std::move(separator)) {}

  // Flushes the current chunk first; the caller then packs the long piece itself.
  void flush() {
    auto trimmed = trimWhitespaceAndNewlines(current_);
    if (!trimmed.empty()) out_.push_back(std::move(trimmed));
    current_.clear();
    currentLength_ = 0;
  }

  // Joins the piece if it fits, otherwise closes the current chunk and starts a new one. With a
  // limit of 10 and a space separator, "Hello." and "Hi." give 6 + 3 + 1 = 10 and are joined; a
  // further "Ok." would make 14 and starts the next chunk. An empty Packer accepts a piece of any
  // length, which is how an overlong word gets through.
  void add(const std::string& piece, std::size_t pieceLength) {
    if (!current_.empty() && currentLength_ + pieceLength + separatorLength() > maxLength_) {
      out_.push_back(current_);
      current_ = piece;
      currentLength_ = pieceLength;
    } else if (!current_.empty()) {
      current_ += separator_ + piece;
      // Measured again instead of summed, because characters can merge where two pieces meet, such
      // as a space followed by a combining mark.
      currentLength_ = length(current_);
    } else {
      current_ = piece;
      currentLength_ = pieceLength;
    }
  }

 private:
  // Bytes equal characters here, since the separators used are plain ASCII.
  std::size_t separatorLength() const { return separator_.size(); }

  std::vector<std::string>& out_;
  std::size_t maxLength_;
  std::string separator_;
  std::string current_;
  std::size_t currentLength_ = 0;
};

void packWords(std::string_view part, std::size_t maxLength, std::vector<std::string>& out) {
  Packer packer(out, maxLength, " ");
  auto scalars = foundation::unicodeScalars(part);
  std::size_t i = 0;
  while (i < scalars.size()) {
    while (i < scalars.size() && isSpace(scalars[i])) ++i;
    std::size_t start = i;
    while (i < scalars.size() && !isSpace(scalars[i])) ++i;
    if (i > start) {
      auto word = slice(scalars, start, i);
      packer.add(word, length(word));
    }
  }
  packer.flush();
}

void packCommaParts(std::string_view sentence, std::size_t maxLength,
                    std::vector<std::string>& out) {
  Packer packer(out, maxLength, ", ");
  std::size_t start = 0;
  // The bound includes the end so that a trailing comma yields one last empty part, which is
  // dropped. Searching bytes cannot split a character, as a comma byte never occurs inside a
  // longer UTF-8 sequence.
  while (start <= sentence.size()) {
    auto comma = sentence.find(',', start);
    auto end = comma == std::string_view::npos ? sentence.size() : comma;
    auto part = trimWhitespaceAndNewlines(sentence.substr(start, end - start));
    if (!part.empty()) {
      auto partLength = length(part);
      if (partLength > maxLength) {
        // Earlier parts must reach the output before the words of this one, or the chunks would be
        // out of order.
        packer.flush();
        packWords(part, maxLength, out);
      } else {
        packer.add(part, partLength);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  packer.flush();
}

void packSentences(const std::vector<std::string>& sentences, std::size_t maxLength,
                   std::vector<std::string>& out) {
  Packer packer(out, maxLength, " ");
  for (const auto& raw : sentences) {
    auto sentence = trimWhitespaceAndNewlines(raw);
    if (sentence.empty()) continue;
    auto sentenceLength = length(sentence);
    if (sentenceLength > maxLength) {
      packer.flush();
      packCommaParts(sentence, maxLength, out);
    } else {
      packer.add(sentence, sentenceLength);
    }
  }
  packer.flush();
}

}  // namespace

// A single line break stays inside its paragraph. For "A\n \nB" the scan from index 1 finds the
// last break at 3, so "A" is stored and the next paragraph starts at 4.
std::vector<std::string> Supertonic3TextChunker::paragraphs(std::string_view text) {
  // Separator: a line break, any white space, a line break (the last one of the run).
  auto scalars = foundation::unicodeScalars(text);
  std::vector<std::string> result;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < scalars.size()) {
    if (scalars[i] != U'\n') {
      ++i;
      continue;
    }
    // Zero can stand for "none found", because the scan begins at index 1 or later.
    std::size_t lastBreak = 0;
    std::size_t j = i + 1;
    for (; j < scalars.size() && isSpace(scalars[j]); ++j)
      if (scalars[j] == U'\n') lastBreak = j;
    if (lastBreak == 0) {
      i = j;
      continue;
    }
    result.push_back(slice(scalars, start, i));
    start = lastBreak + 1;
    i = start;
  }
  if (start < scalars.size()) result.push_back(slice(scalars, start, scalars.size()));
  if (result.empty()) result.emplace_back(text);
  return result;
}

// White space after a mark stays with its sentence, so the pieces joined together give the
// paragraph back. "Hi Dr. Lee. Bye." becomes "Hi Dr. Lee. " and "Bye.": the first period matches
// an abbreviation, and the final one needs no cut, as the remainder is added after the loop.
std::vector<std::string> Supertonic3TextChunker::sentences(std::string_view paragraph) {
  auto scalars = foundation::unicodeScalars(paragraph);
  std::vector<std::string> result;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i + 1 < scalars.size()) {
    char32_t mark = scalars[i];
    if ((mark != U'.' && mark != U'!' && mark != U'?') || !isSpace(scalars[i + 1])) {
      ++i;
      continue;
    }
    std::size_t matchEnd = i + 1;
    while (matchEnd < scalars.size() && isSpace(scalars[matchEnd])) ++matchEnd;
    auto candidate = trimSpacesAndTabs(slice(scalars, start, i));
    candidate.push_back(static_cast<char>(mark));
    bool abbreviation = false;
    for (const char* known : abbreviations)
      if (endsWith(candidate, known)) abbreviation = true;
    if (!abbreviation) {
      result.push_back(slice(scalars, start, matchEnd));
      start = matchEnd;
    }
    i = matchEnd;
  }
  if (start < scalars.size()) result.push_back(slice(scalars, start, scalars.size()));
  if (result.empty()) result.emplace_back(paragraph);
  return result;
}

std::vector<std::string> Supertonic3TextChunker::chunkText(std::string_view text, int maxLength) {
  std::vector<std::string> chunks;
  auto trimmed = trimWhitespaceAndNewlines(text);
  if (trimmed.empty()) return chunks;
  // A negative limit would turn into a huge unsigned value and let everything fit; as 0 it makes
  // each word its own chunk.
  const auto limit = static_cast<std::size_t>(std::max(maxLength, 0));
  for (const auto& raw : paragraphs(trimmed)) {
    auto paragraph = trimWhitespaceAndNewlines(raw);
    if (paragraph.empty()) continue;
    if (length(paragraph) <= limit)
      chunks.push_back(std::move(paragraph));
    else
      packSentences(sentences(paragraph), limit, chunks);
  }
  return chunks;
}

}  // namespace drovan
