/*
 * Recognises spoken email and web addresses and writes them in their usual joined form. An email
 * is looked for first, then a spoken protocol or www opening, then a text with " dot " inside it.
 * The parts before and after the at sign follow different joining rules, and ordinary words after
 * an address are kept as plain text. Pieces are cut from the typed text when the lower-cased copy
 * has the same length, so typed capitals can survive.
 */
#include "itn/en/electronic.h"

#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::electronic {
namespace {

// A common word marks the end of an address, so "example dot com and more" gives "example.com and
// more" instead of one run of letters.
bool is_stop_word(std::string_view w) {
  static const std::unordered_set<std::string_view> words = {
      "or",   "an",   "is",   "in",   "on",    "at",    "to",    "of",    "by",    "as",
      "it",   "be",   "do",   "and",  "the",   "for",   "but",   "not",   "are",   "was",
      "has",  "had",  "did",  "may",  "can",   "with",  "from",  "this",  "that",  "were",
      "been", "have", "does", "will", "would", "could", "might", "shall", "should"};
  return words.count(w) > 0;
}

std::optional<char> tail_separator(std::string_view w) {
  if (w == "dot") return '.';
  if (w == "dash" || w == "hyphen") return '-';
  if (w == "slash") return '/';
  if (w == "colon") return ':';
  return std::nullopt;
}

}  // namespace

std::string address_tail(std::string_view t) {
  auto tokens = whitespace_tokens(t);
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    std::string w = to_lower(tok);
    // Copies the remaining tokens, the current one included, with spaces between them. It does not
    // leave the loop, so its callers return straight after it.
    auto stop = [&]() {
      if (!out.empty()) out += ' ';
      out += join_views(std::vector<std::string_view>(tokens.begin() + i, tokens.end()), " ");
    };
    if (tok.size() >= 2 && is_stop_word(w)) {
      stop();
      return out;
    }
    if (auto sep = tail_separator(w)) {
      out += *sep;
      continue;
    }
    std::optional<char> c;
    // Single letters are tested before digit words, so "o" stays a letter here while "oh" becomes
    // 0.
    if (tok.size() == 1 && (is_ascii_letter(tok[0]) || is_ascii_digit(tok[0]))) {
      c = tok[0];
    } else if (tok.size() >= 2 && digit_word_value(w)) {
      c = *digit_word_value(w);
    } else if (tok.size() == 1) {
      stop();
      return out;
    } else if (all_letters(tok)) {
      out += tok;
      continue;
    } else {
      stop();
      return out;
    }
    if (is_ascii_letter(*c) && i + 1 < tokens.size()) {
      std::string_view next = tokens[i + 1];
      // A lone letter is joined in lower case to the word after it. Separator words are left out
      // so that "x dot com" gives "x.com" and not "xdotcom".
      if (next.size() >= 2 && all_letters(next) && !tail_separator(to_lower(next))) {
        out += static_cast<char>(ascii_lower(std::string(1, *c))[0]);
        out += next;
        // The next word is already written, so the loop must step over it.
        ++i;
        continue;
      }
    }
    out += *c;
  }
  return out;
}

std::string email_user(std::string_view t) {
  auto tokens = whitespace_tokens(t);
  std::string out;
  // Set after a word that contains a full stop, so that the next word or digit gets a space. Other
  // neighbours are joined: "john smith" gives "johnsmith".
  bool space_pending = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string_view tok = tokens[i];
    std::string w = to_lower(tok);
    if (auto d = digit_word_value(w)) {
      if (space_pending) out += ' ';
      out += *d;
      space_pending = false;
    } else if (w == "dot") {
      // With nothing before it, "dot" can't separate anything and stays a word.
      if (i == 0) {
        out += tok;
        out += ' ';
      } else {
        out += '.';
      }
      space_pending = false;
    } else if (w == "dash" || w == "hyphen") {
      out += '-';
      space_pending = false;
    } else if (w == "underscore") {
      out += '_';
      space_pending = false;
    } else if (tok.size() == 1) {
      if (space_pending) out += ' ';
      out += tok;
      space_pending = false;
    } else {
      if (space_pending) out += ' ';
      out += tok;
      space_pending = contains(tok, ".");
    }
  }
  return out;
}

std::optional<std::string> parse(std::string_view text) {
  std::string_view span = trim(text);
  std::string lower = to_lower(span);
  std::string_view L = lower;
  // Byte offsets found in the lower-cased text apply to the span only when lower-casing kept
  // the length (always so for the ASCII words these forms look for).
  bool same_length = lower.size() == span.size();
  // "john at example dot com" splits at the first " at " into user and host. Without a later " dot
  // " the text is not taken as an email.
  if (size_t at = L.find(" at ");
      at != std::string_view::npos && contains(L.substr(at + 4), " dot ")) {
    if (same_length)
      return email_user(span.substr(0, at)) + "@" + address_tail(span.substr(at + 4));
    return email_user(L.substr(0, at)) + "@" + address_tail(L.substr(at + 4));
  }
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"h t t p s colon slash slash ", "https://"},
      {"h t t p colon slash slash ", "http://"},
      {"https colon slash slash ", "https://"},
      {"http colon slash slash ", "http://"},
      {"w w w dot ", "www."},
      {"w w w. ", "www."},
      {"w w w . ", "www."}};
  for (const auto& [spoken, written] : kPrefixes) {
    if (L.starts_with(spoken)) {
      std::string_view rest = same_length ? span.substr(spoken.size()) : L.substr(spoken.size());
      return std::string(written) + address_tail(rest);
    }
  }
  if (contains(L, " dot ")) {
    std::string tail = address_tail(same_length ? span : L);
    // A stop word ahead of the dot ends the address early and leaves "dot" as a word, so a tail
    // without a full stop is refused.
    if (contains(tail, ".")) return tail;
  }
  return std::nullopt;
}

}  // namespace textproc::itn::en::electronic
