/*
 * Translates batches of text by running the apertium program once per batch and cutting its
 * NUL-separated output back into one response per request. A language pair is first resolved to a
 * mode whose ".mode" file exists in the installation, and a session keeps that mode, or none, from
 * its creation on. Text is escaped on the way in and unescaped on the way out, with tildes swapped
 * for another character in between. Process failures surface as TranslationError.
 */
#include "translation/ApertiumTranslation.h"

#include <sys/stat.h>

#include "translation/ApertiumPairs.h"
#include "translation/ApertiumProcess.h"
#include "translation/TranslationError.h"

namespace translation {
namespace {

// The generator swallows "~" even when escaped; it travels as a private-use character
// instead, unless the text already holds that character.
constexpr std::string_view kTildeStandIn = "\xEE\x80\x80";  // U+E000

// `from` must not be empty: the search position would then never advance and the loop would not
// end. Inserted text is not searched again.
std::string replaceAll(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string hideTildes(const std::string& text) {
  if (text.find(kTildeStandIn) != std::string::npos) return text;
  return replaceAll(text, "~", kTildeStandIn);
}

// The original decides, because the translation alone cannot tell a hidden tilde from a character
// the source already held.
std::string showTildes(const std::string& translated, const std::string& original) {
  if (original.find(kTildeStandIn) != std::string::npos) return translated;
  return replaceAll(translated, kTildeStandIn, "~");
}

// Keeps only a reference, so the ApertiumTranslation must outlive it; a session instead holds its
// own copy of the installation.
class ApertiumAvailability : public LanguageAvailability {
 public:
  explicit ApertiumAvailability(const ApertiumTranslation& owner) : owner_(owner) {}
  LanguageStatus status(const LanguageIdentifier& source,
                        const LanguageIdentifier& target) override {
    return owner_.status(source, target);
  }

 private:
  const ApertiumTranslation& owner_;
};

class ApertiumSession : public TranslationSession {
 public:
  ApertiumSession(ApertiumInstallation installation, std::optional<std::string> mode)
      : installation_(std::move(installation)), mode_(std::move(mode)) {}

  std::vector<TranslationResponse> translations(
      const std::vector<TranslationRequest>& requests) override {
    // Tested before the empty batch, so a pair without a mode throws even when there is nothing to
    // translate.
    if (!mode_) {
      throw TranslationError(TranslationError::Code::notInstalled, "这两种语言之间的翻译尚未安装");
    }
    if (requests.empty()) return {};
    // One process for the whole batch: every text is a segment ended by a NUL, which makes
    // Apertium flush that segment's translation followed by a NUL. A text that itself
    // holds NULs goes as several segments and is joined again afterwards.
    std::string input;
    std::vector<std::size_t> segmentsPerRequest;
    for (const auto& request : requests) {
      std::size_t segments = 0, start = 0;
      for (;;) {
        // For "a\0b" the first round takes "a" and the second "b", giving two segments. In the
        // last round `nul` is npos, and the huge count makes substr run to the end. An empty text
        // still yields one segment, so each request gets a response.
        std::size_t nul = request.sourceText.find('\0', start);
        input += escapeForApertium(hideTildes(request.sourceText.substr(start, nul - start)));
        // The last word before a flush is held back unless blank space follows it; the
        // added line feed is taken off the translation again.
        input += "\n";
        input.push_back('\0');
        ++segments;
        if (nul == std::string::npos) break;
        start = nul + 1;
      }
      segmentsPerRequest.push_back(segments);
    }
    // The format "none" applies no formatter, which is why the text is escaped and unescaped here;
    // "-z" turns on the flush at each NUL and "-u" leaves unknown words unmarked.
    auto run =
        runProcess({installation_.program, "-d", modesParent(), "-z", "-u", "-f", "none", *mode_},
                   input, installation_.timeLimit);
    if (!run.started) {
      throw TranslationError(TranslationError::Code::internalError, "无法启动翻译程序 apertium");
    }
    // Comes before the exit status test so that a run that was cut off is reported as a time-out
    // and not as a failed translation.
    if (run.timedOut) {
      throw TranslationError(TranslationError::Code::internalError, "翻译超时");
    }
    if (run.exitStatus != 0) {
      throw TranslationError(TranslationError::Code::internalError,
                             "翻译失败：" + firstLine(run.standardError));
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    const std::string& out = run.standardOutput;
    // Only segments closed by a NUL count; bytes after the last one are dropped.
    while (start < out.size()) {
      std::size_t nul = out.find('\0', start);
      if (nul == std::string::npos) break;
      segments.push_back(out.substr(start, nul - start));
      start = nul + 1;
    }
    std::size_t expected = 0;
    for (auto n : segmentsPerRequest) expected += n;
    // Guards the unchecked `segments[next++]` below. Surplus segments are ignored.
    if (segments.size() < expected) {
      throw TranslationError(TranslationError::Code::internalError, "翻译结果不完整");
    }
    std::vector<TranslationResponse> responses;
    std::size_t next = 0;
    // `next` runs on across requests: with counts {2, 1}, the first response joins segments 0 and
    // 1 with a NUL and the second takes segment 2.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      std::string text;
      for (std::size_t k = 0; k < segmentsPerRequest[i]; ++k) {
        if (k > 0) text.push_back('\0');
        std::string segment =
            showTildes(unescapeFromApertium(segments[next++]), requests[i].sourceText);
        // Takes off one line feed at most, so one that belonged to the text itself stays.
        if (!segment.empty() && segment.back() == '\n') segment.pop_back();
        text += segment;
      }
      responses.push_back({std::move(text), requests[i].clientIdentifier});
    }
    return responses;
  }

 private:
  // apertium -d takes the folder that holds "modes/".
  std::string modesParent() const {
    // "/opt/x/modes" gives "/opt/x", and a bare "modes" gives ".". The directory must come without
    // a trailing slash, since only what follows the last slash is cut.
    const std::string& dir = installation_.modesDirectory;
    auto slash = dir.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
  }
  static std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.size() > 200 ? line.substr(0, 200) : line;
  }

  ApertiumInstallation installation_;
  std::optional<std::string> mode_;
};

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be examined
// does not.
bool isFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// Working byte by byte is fine for UTF-8, as the reserved characters are ASCII and never occur
// inside a multi-byte sequence. "a/b" becomes "a\/b".
std::string escapeForApertium(const std::string& text) {
  static const std::string reserved = "\\^$[]{}/@<>*#+|";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (reserved.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The character after a backslash is copied without being looked at, so an escaped backslash comes
// out as one. A lone backslash at the end is kept.
std::string unescapeFromApertium(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out.push_back(text[i]);
  }
  return out;
}

ApertiumTranslation::ApertiumTranslation(ApertiumInstallation installation)
    : installation_(std::move(installation)) {}

std::unique_ptr<LanguageAvailability> ApertiumTranslation::makeLanguageAvailability() {
  return std::make_unique<ApertiumAvailability>(*this);
}

// The mode is looked up once, here. A missing one does not fail until translations are requested,
// and a pair installed later needs a new session.
std::unique_ptr<TranslationSession> ApertiumTranslation::makeSession(
    const LanguageIdentifier& installedSource, const LanguageIdentifier& target) {
  return std::make_unique<ApertiumSession>(installation_, installedMode(installedSource, target));
}

std::optional<std::string> ApertiumTranslation::installedMode(
    const LanguageIdentifier& source, const LanguageIdentifier& target) const {
  auto s = LanguageIdentifier::validated(source.identifier);
  auto t = LanguageIdentifier::validated(target.identifier);
  if (!s || !t) return std::nullopt;
  // Candidates are tried in the order given and the first with a file wins. Only the language
  // codes take part; region and script subtags are ignored.
  for (const auto& mode : apertiumModeCandidates(s->languageCode(), t->languageCode())) {
    if (isFile(installation_.modesDirectory + "/" + mode + ".mode")) return mode;
  }
  return std::nullopt;
}

LanguageStatus ApertiumTranslation::status(const LanguageIdentifier& source,
                                           const LanguageIdentifier& target) const {
  auto s = LanguageIdentifier::validated(source.identifier);
  auto t = LanguageIdentifier::validated(target.identifier);
  if (!s || !t) return LanguageStatus::unsupported;
  // Files on disk are asked first, so a pair counts as installed even when no Debian package is
  // known for it.
  if (installedMode(*s, *t)) return LanguageStatus::installed;
  std::string s3 = apertiumLanguage(s->languageCode()), t3 = apertiumLanguage(t->languageCode());
  if (!s3.empty() && !t3.empty() && debianPairPackage(s3, t3)) return LanguageStatus::supported;
  return LanguageStatus::unsupported;
}

}  // namespace translation
