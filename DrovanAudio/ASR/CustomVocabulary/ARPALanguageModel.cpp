#include "CustomVocabulary/ARPALanguageModel.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Logging/AppLogger.h"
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

// A whole field as a number (C locale, nothing before or after it).
std::optional<float> parseNumber(std::string_view field) {
  if (field.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(field.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  const std::string text(field);
  char* end = nullptr;
  const float value = strtof_l(text.c_str(), &end, posixLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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

std::string trimmedUnicode(std::string_view line) {
  line = trimmed(line);
  const bool asciiEnds = line.empty() || (static_cast<unsigned char>(line.front()) < 0x80 &&
                                          static_cast<unsigned char>(line.back()) < 0x80);
  if (asciiEnds) return std::string(line);
  std::u32string scalars = foundation::unicodeScalars(line);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && foundation::isWhitespace(scalars[begin])) ++begin;
  while (end > begin && foundation::isWhitespace(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

std::vector<std::string_view> splitAtTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t at = line.find('\t'); at != std::string_view::npos;
       at = line.find('\t', start)) {
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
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

// Lines of the source split at line feeds, read 64 KiB at a time.
class ARPALineReader {
 public:
  explicit ARPALineReader(ARPALanguageModel::ByteSource& source) : source_(source) {}

  // The next line's raw bytes, or nothing at the end of the input.
  std::optional<std::string> readLine() {
    for (;;) {
      const std::size_t feed = buffer_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (eof_) break;
      const std::size_t before = buffer_.size();
      buffer_.resize(before + kChunkSize);
      const std::size_t n = source_.read(std::span<char>(buffer_.data() + before, kChunkSize));
      buffer_.resize(before + n);
      if (n == 0) eof_ = true;
    }
    if (buffer_.empty()) return std::nullopt;
    std::string line = std::move(buffer_);
    buffer_.clear();
    scanned_ = 0;
    return line;
  }

 private:
  ARPALanguageModel::ByteSource& source_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool eof_ = false;
};

float backoffOf(const std::vector<std::string_view>& fields, std::size_t index) {
  if (fields.size() <= index) return 0.0f;
  if (auto value = parseNumber(fields[index])) return *value * ARPALanguageModel::log10ToNat;
  return 0.0f;
}

void readEntry(ARPALanguageModel& model, const std::string& section, std::string_view line) {
  const auto fields = splitAtTabs(line);
  const auto number = parseNumber(fields[0]);
  if (!number) {
    logger().warning("Skipping malformed ARPA line: " + std::string(line));
    return;
  }
  const float logProb = *number * ARPALanguageModel::log10ToNat;
  if (section == "\\1-grams:" && fields.size() >= 2) {
    model.unigrams[std::string(fields[1])] = {logProb, backoffOf(fields, 2)};
  } else if (section == "\\2-grams:" && fields.size() >= 2) {
    // Either "p <tab> w1 w2 [<tab> backoff]" or "p <tab> w1 <tab> w2 [<tab> backoff]".
    if (auto pair = wordPair(fields[1])) {
      model.bigrams[std::string(pair->first)][std::string(pair->second)] = {logProb,
                                                                            backoffOf(fields, 2)};
    } else if (fields.size() >= 3) {
      model.bigrams[std::string(fields[1])][std::string(fields[2])] = {logProb,
                                                                       backoffOf(fields, 3)};
    }
  }
}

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

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ARPAError::cannotOpen(file.string());
  FileSource source(fd, file.string());
  return load(source, file.string());
}

ARPALanguageModel ARPALanguageModel::load(ByteSource& source, const std::string& path) {
  ARPALanguageModel model;
  ARPALineReader reader(source);
  std::string section;
  for (;;) {
    std::optional<std::string> raw;
    try {
      raw = reader.readLine();
    } catch (const ARPAError&) {
      throw;
    } catch (const std::exception& error) {
      throw ARPAError::readFailed(path, error.what());
    }
    if (!raw) break;
    if (!foundation::isValidUtf8(*raw)) {
      logger().warning("Skipping malformed ARPA line: " +
                       trimmedUnicode(foundation::decodeUtf8Lossy(*raw)));
      continue;
    }
    const std::string line = trimmedUnicode(*raw);
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") break;
    if (line.front() == '\\') {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) continue;
    readEntry(model, section, line);
  }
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
