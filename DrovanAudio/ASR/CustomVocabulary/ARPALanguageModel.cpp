#include "ASR/CustomVocabulary/ARPALanguageModel.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Shared/Logging/AppLogger.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

constexpr std::size_t kChunkSize = 65536;

const AppLogger& logger() {
  static const AppLogger log("ARPALanguageModel");
  return log;
}

locale_t posixLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// A whole field as a number (C locale, nothing before or after it). The common decimal form
// is read in place; the rarer forms only the C library reads ("+1", hexadecimal, overflow to
// infinity) take the copy it needs.
std::optional<float> parseNumber(std::string_view field) {
  if (field.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(field.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  float value = 0.0f;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error == std::errc() && end == field.data() + field.size()) return value;
  const std::string text(field);
  char* last = nullptr;
  value = strtof_l(text.c_str(), &last, posixLocale());
  if (last != text.c_str() + text.size()) return std::nullopt;
  return value;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isAscii(std::string_view text) {
  unsigned char any = 0;
  for (const char c : text) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// White space and line breaks off both ends (a carriage return before the line feed too).
std::string_view trimmed(std::string_view line) {
  while (!line.empty() && isAsciiSpace(static_cast<unsigned char>(line.front()))) {
    line.remove_prefix(1);
  }
  while (!line.empty() && isAsciiSpace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

// The line trimmed of Unicode white space; a view into `line`, or into `storage` when the ends
// are not ASCII.
std::string_view trimmedUnicode(std::string_view line, std::string& storage) {
  line = trimmed(line);
  const bool asciiEnds = line.empty() || (static_cast<unsigned char>(line.front()) < 0x80 &&
                                          static_cast<unsigned char>(line.back()) < 0x80);
  if (asciiEnds) return line;
  std::u32string scalars = foundation::unicodeScalars(line);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && foundation::isWhitespace(scalars[begin])) ++begin;
  while (end > begin && foundation::isWhitespace(scalars[end - 1])) --end;
  storage = foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
  return storage;
}

// The fields of a line split at tabs, up to `max` of them (the last one holds the rest).
struct Fields {
  std::array<std::string_view, 5> field;
  std::size_t count = 0;
};

Fields splitAtTabs(std::string_view line) {
  Fields fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = line.find('\t', start);
    if (at == std::string_view::npos || fields.count + 1 == fields.field.size()) {
      fields.field[fields.count++] = line.substr(start);
      return fields;
    }
    fields.field[fields.count++] = line.substr(start, at - start);
    start = at + 1;
  }
}

// "first second": exactly two non-empty words around one space.
std::optional<std::pair<std::string_view, std::string_view>> wordPair(std::string_view field) {
  const std::size_t space = field.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 >= field.size()) {
    return std::nullopt;
  }
  if (field.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
  return std::make_pair(field.substr(0, space), field.substr(space + 1));
}

class FileSource : public ARPALanguageModel::ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      throw ARPAError::readFailed(path_, std::strerror(errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Lines of the source split at line feeds, read 64 KiB at a time. Each line is a view into the
// reader's buffer, valid until the next call: nothing is copied per line.
class ARPALineReader {
 public:
  explicit ARPALineReader(ARPALanguageModel::ByteSource& source) : source_(source) {
    buffer_.resize(2 * kChunkSize);
  }

  // The next line's raw bytes, or nothing at the end of the input.
  std::optional<std::string_view> readLine() {
    for (;;) {
      const char* begin = buffer_.data() + start_;
      const void* feed = std::memchr(begin + scanned_, '\n', end_ - start_ - scanned_);
      if (feed) {
        const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
        start_ += length + 1;
        scanned_ = 0;
        return std::string_view(begin, length);
      }
      scanned_ = end_ - start_;
      if (eof_) break;
      fill();
    }
    if (start_ == end_) return std::nullopt;
    const std::string_view rest(buffer_.data() + start_, end_ - start_);
    start_ = end_;
    scanned_ = 0;
    return rest;
  }

 private:
  // Moves the unread bytes to the front (growing the buffer for a line longer than it) and
  // reads one more chunk behind them.
  void fill() {
    const std::size_t pending = end_ - start_;
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, pending);
      start_ = 0;
      end_ = pending;
    }
    if (buffer_.size() - end_ < kChunkSize)
      buffer_.resize(std::max(2 * buffer_.size(), end_ + kChunkSize));
    const std::size_t n = source_.read(std::span<char>(buffer_.data() + end_, kChunkSize));
    end_ += n;
    if (n == 0) eof_ = true;
  }

  ARPALanguageModel::ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // first unread byte
  std::size_t end_ = 0;      // end of the bytes read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
};

float backoffOf(const Fields& fields, std::size_t index) {
  if (fields.count <= index) return 0.0f;
  if (auto value = parseNumber(fields.field[index])) return *value * ARPALanguageModel::log10ToNat;
  return 0.0f;
}

// Reserving for the counts of the data header saves rehashing; the counts are only a hint (a
// header may state anything), so the reservation is capped.
constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 22;

// The load in progress: the current section and the entries seen. Every line is taken on its
// own: a line that cannot be read is skipped with its warning and the load goes on.
class ARPAParser {
 public:
  ARPAParser(ARPALanguageModel& model, const std::string& path) : model_(model), path_(path) {}

  void line(std::string_view raw) {
    if (!isAscii(raw) && !foundation::isValidUtf8(raw)) {
      // Ending the load here would drop every later line: only this one is skipped.
      std::string storage;
      logger().warning("Skipping malformed ARPA line: " +
                       std::string(trimmedUnicode(foundation::decodeUtf8Lossy(raw), storage)));
      return;
    }
    std::string storage;
    const std::string_view line = trimmedUnicode(raw, storage);
    if (line.empty() || line.starts_with("\\data\\")) return;
    if (line == "\\end\\") {
      ended_ = true;
      return;
    }
    if (line.front() == '\\') {
      section(line);
      return;
    }
    if (line.starts_with("ngram ")) {
      reserveFor(line);
      return;
    }
    entry(line);
  }

  bool ended() const { return ended_; }

  // After the last line: the bigrams gathered last go into the model. A file that gave no
  // entry at all is refused: an empty model would silently score every word as unknown.
  void finish() {
    flushRun();
    if (model_.unigrams.empty() && model_.bigrams.empty()) {
      throw ARPAError::malformed(path_, "no 1-gram or 2-gram entry could be read");
    }
  }

 private:
  // "ngram N=count", with optional spaces around the "=": room for the stated unigrams and
  // bigrams. Anything else in such a line is left alone.
  void reserveFor(std::string_view line) {
    std::string_view rest = trimmed(line.substr(6));
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view orderText = trimmed(rest.substr(0, equals));
    const std::string_view countText = trimmed(rest.substr(equals + 1));
    std::uint64_t stated = 0;
    const auto [end, error] =
        std::from_chars(countText.data(), countText.data() + countText.size(), stated);
    if (error != std::errc() || end != countText.data() + countText.size()) return;
    stated = std::min(stated, kMostReserved);
    if (orderText == "1") {
      statedUnigrams_ = stated;
      model_.unigrams.reserve(stated);
    }
    // Bigrams are keyed by their first word: at most as many as there are unigrams.
    if (orderText == "2") model_.bigrams.reserve(std::min(stated, statedUnigrams_));
  }

  // The whole line names the section; only "\1-grams:" and "\2-grams:" are stored, every
  // other section (higher orders among them) is read past.
  void section(std::string_view line) {
    if (line == "\\1-grams:") {
      section_ = 1;
    } else if (line == "\\2-grams:") {
      section_ = 2;
    } else {
      section_ = 0;
    }
    flushRun();
  }

  void entry(std::string_view line) {
    const Fields fields = splitAtTabs(line);
    const auto number = parseNumber(fields.field[0]);
    if (!number) {
      logger().warning("Skipping malformed ARPA line: " + std::string(line));
      return;
    }
    const float logProb = *number * ARPALanguageModel::log10ToNat;
    if (section_ == 1 && fields.count >= 2) {
      model_.unigrams.insert_or_assign(std::string(fields.field[1]),
                                       ARPALanguageModel::Entry{logProb, backoffOf(fields, 2)});
    } else if (section_ == 2 && fields.count >= 2) {
      // Either "p <tab> w1 w2 [<tab> backoff]" or "p <tab> w1 <tab> w2 [<tab> backoff]".
      if (auto pair = wordPair(fields.field[1])) {
        bigram(pair->first, pair->second, {logProb, backoffOf(fields, 2)});
      } else if (fields.count >= 3) {
        bigram(fields.field[1], fields.field[2], {logProb, backoffOf(fields, 3)});
      }
    }
  }

  // Writers sort bigrams by their first word: the entries of one first word are gathered and
  // go into its map together, which is sized for them once instead of growing entry by entry.
  void bigram(std::string_view first, std::string_view second, ARPALanguageModel::Entry entry) {
    if (runLength_ > 0 && first != runFirst_) flushRun();
    if (runLength_ == 0) runFirst_.assign(first);
    if (runLength_ == run_.size()) run_.emplace_back();
    run_[runLength_].first.assign(second);
    run_[runLength_].second = entry;
    ++runLength_;
  }

  // Into the first word's map in file order, so a repeated pair keeps its last entry.
  void flushRun() {
    if (runLength_ == 0) return;
    auto& inner = model_.bigrams[runFirst_];
    inner.reserve(inner.size() + runLength_);
    for (std::size_t i = 0; i < runLength_; ++i) {
      inner.insert_or_assign(std::move(run_[i].first), run_[i].second);
    }
    runLength_ = 0;
  }

  ARPALanguageModel& model_;
  const std::string& path_;
  bool ended_ = false;
  std::uint64_t statedUnigrams_ = kMostReserved;
  int section_ = 0;  // 1 or 2 in the sections stored, 0 before the first and in any other
  // The bigrams of one first word not yet in the model: run_[0 … runLength_ − 1].
  std::string runFirst_;
  std::vector<std::pair<std::string, ARPALanguageModel::Entry>> run_;
  std::size_t runLength_ = 0;
};

}  // namespace

ARPAError::ARPAError(Case c, std::string path, std::string description)
    : platform::Error(errorDomain, static_cast<long>(c), std::move(description)),
      case_(c),
      path_(std::move(path)) {}

ARPAError ARPAError::cannotOpen(const std::string& path) {
  return ARPAError(Case::cannotOpen, path, "Cannot open ARPA file: " + path);
}

ARPAError ARPAError::readFailed(const std::string& path, const std::string& reason) {
  return ARPAError(Case::readFailed, path, "Cannot read ARPA file: " + path + ": " + reason);
}

ARPAError ARPAError::malformed(const std::string& path, const std::string& what) {
  return ARPAError(Case::malformed, path, "Malformed ARPA file: " + path + ": " + what);
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  // Opened without waiting: a pipe without a writer would otherwise block here for ever.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ARPAError::cannotOpen(file.string());
  FileSource source(fd, file.string());
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw ARPAError::readFailed(file.string(), std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw ARPAError::readFailed(file.string(), "not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return load(source, file.string());
}

ARPALanguageModel ARPALanguageModel::load(ByteSource& source, const std::string& path) {
  ARPALanguageModel model;
  ARPALineReader reader(source);
  ARPAParser parser(model, path);
  while (!parser.ended()) {
    std::optional<std::string_view> raw;
    try {
      raw = reader.readLine();
    } catch (const ARPAError&) {
      throw;
    } catch (const std::exception& error) {
      throw ARPAError::readFailed(path, error.what());
    }
    if (!raw) break;
    parser.line(*raw);
  }
  parser.finish();
  return model;
}

float ARPALanguageModel::score(std::string_view word,
                               const std::optional<std::string>& prev) const {
  float backoff = 0.0f;
  const std::string key(word);
  if (prev) {
    if (auto first = bigrams.find(*prev); first != bigrams.end()) {
      if (auto pair = first->second.find(key); pair != first->second.end()) {
        return pair->second.logProb;
      }
    }
    if (auto entry = unigrams.find(*prev); entry != unigrams.end()) backoff = entry->second.backoff;
  }
  if (auto entry = unigrams.find(key); entry != unigrams.end()) {
    return backoff + entry->second.logProb;
  }
  return backoff + unkLogProb;
}

}  // namespace drovan
