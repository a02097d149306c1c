/*
 * Turns a tab-separated vocabulary file into a token map and looks phonemes up in it. The
 * constructor checks and reads the file, then hands its bytes to parse, which splits them into
 * lines, reads an id from each and fills tokenToId_ and padId_. Both lookups compare in the NFC
 * form the keys were stored in, so a change to how keys are composed must be made on both sides. A
 * bad line stops loading with an exception, while an unknown symbol at lookup just yields no id.
 */
#include "TTS/LuxTTS/LuxTtsTokenizer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "Shared/Logging/AppLogger.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

const AppLogger& tokenizerLogger() {
  static const AppLogger logger("LuxTtsTokenizer");
  return logger;
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<std::int64_t> parseId(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so a plus is dropped by hand. The digit check
  // after it keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping before the end counts as failure, so "12 " and "12a" are refused rather than read as
  // 12; a value beyond 64 bits sets error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines end at a line feed, except one that follows a carriage return: the two form one
// character of the line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    // Empty lines are dropped here, so a blank line does not reach parse as a malformed one.
    if (i > start) lines.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Tokens and the text looked up are compared composed (NFC), so that a token written
// decomposed still matches and two spellings of one token are one. Scalars below U+0300 are
// composed already, and so is ASCII text.
std::string composed(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
  // ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(text) : foundation::nfc(text);
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
  const auto unreadable = [&](const std::string& reason) {
    return LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + reason);
  };
  std::error_code status;
  // The error_code overload does not throw: a missing path gives false and is reported by the open
  // below. Directories are caught first because some platforms let a stream open one.
  if (std::filesystem::is_directory(tokensFileURL, status)) {
    throw unreadable(std::make_error_code(std::errc::is_a_directory).message());
  }
  // Cleared so that a failed open does not report an error left over from an earlier call.
  errno = 0;
  std::ifstream in(tokensFileURL, std::ios::binary);
  if (!in) {
    throw unreadable(std::generic_category().message(errno != 0 ? errno : ENOENT));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw unreadable(std::generic_category().message(errno != 0 ? errno : EIO));
  if (!foundation::isValidUtf8(bytes)) throw unreadable("the file is not valid UTF-8 text");
  *this = parse(bytes);
}

LuxTtsTokenizer LuxTtsTokenizer::parse(std::string_view text) {
  LuxTtsTokenizer tokenizer;
  for (const std::string_view line : splitLines(text)) {
    const std::size_t tab = line.find('\t');
    // The first tab ends the token and all the rest must be the id, so a second tab makes parseId
    // fail. Nothing is trimmed, which lets a space be a token.
    const std::optional<std::int64_t> id =
        tab == std::string_view::npos ? std::nullopt : parseId(line.substr(tab + 1));
    if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
    const std::string_view written = line.substr(0, tab);
    // emplace does not overwrite, so a false second means the composed token was already there.
    // Two tokens sharing one id are accepted.
    if (!tokenizer.tokenToId_.emplace(composed(written), *id).second) {
      throw LuxTtsError::tokenizerFailed("duplicate token: " + std::string(written));
    }
  }
  const auto pad = tokenizer.tokenToId_.find("_");
  if (pad == tokenizer.tokenToId_.end()) {
    throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
  }
  tokenizer.padId_ = pad->second;
  return tokenizer;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
  std::vector<std::int64_t> ids;
  std::set<std::u32string> unknown;
  for (const char32_t scalar : foundation::unicodeScalars(phonemes)) {
    const std::u32string one(1, scalar);
    // Each scalar is composed on its own, not with its neighbours: an e followed by U+0301 is two
    // lookups, not one for é.
    const auto found =
        tokenToId_.find(scalar < 0x300 ? foundation::utf8String(one)
                                       : foundation::nfc(foundation::utf8String(one)));
    if (found != tokenToId_.end()) {
      ids.push_back(found->second);
    } else {
      // Being a set, it names a symbol repeated in the text once in the warning, in code point
      // order.
      unknown.insert(one);
    }
  }
  if (!unknown.empty()) {
    std::string list;
    for (const auto& symbol : unknown) {
      if (!list.empty()) list += ' ';
      list += foundation::utf8String(symbol);
    }
    tokenizerLogger().warning("Skipped OOV phoneme tokens: " + list);
  }
  return ids;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
  std::vector<std::int64_t> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) {
    // The whole string is the key here, so tokens of several scalars can match. A dropped string
    // leaves no gap: three strings with the middle one unknown give two ids, and positions no
    // longer line up with the input.
    const auto found = tokenToId_.find(composed(token));
    if (found != tokenToId_.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace drovan
