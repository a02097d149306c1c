/*
 * Lists a hub repository folder recursively, page by page, into a flat vector of files with their
 * size and content hash where the hub states them. listFolder() fetches a page, rejects rate
 * limits and HTML, parses the JSON array, descends into accepted directories and then follows the
 * Link header to the next page. Either the complete listing is returned or an exception is thrown;
 * a partial one is never handed out. Page fetching is a parameter, and the session overload of
 * listTree() plugs in fetchPage(), which adds the offline check and the authorized request.
 */
#include "Shared/ModelHub/HFTreeLister.h"

#include <nlohmann/json.hpp>
#include <set>

#include "Shared/ModelHub/DownloadError.h"
#include "Shared/ModelHub/HubLog.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/ModelRegistry.h"
#include "dispatch/Task.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

// Changes ASCII letters only, independent of the locale, which is enough for header parameters.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trim(const std::string& text, const char* set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

// Checks the lead byte's length class and the 10xxxxxx form of the bytes after it, not overlong
// forms or surrogates. The lead byte 0xC3 announces two bytes, so 0xC3 0xA9 passes, while 0xC3 at
// the very end fails as cut off.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// The first up-to-`count` characters (code points) of valid UTF-8 text.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(i, text.size()));
}

// A listing whose pages cannot all be read: the files gathered so far are not the folder, and
// a download of them would fail later for a reason that names no cause (a model folder without
// its program, say). The listing fails here instead, saying so.
DownloadError incompleteListing(const std::string& path, const std::string& why) {
  const std::string folder = path.empty() ? std::string("the repository root") : path;
  return DownloadError::downloadFailed(
      path.empty() ? std::string("listing") : "listing of " + path,
      platform::Error("DrovanAudio.HFTreeLister", 1,
                      "the hub's listing of " + folder + " is incomplete: " + why));
}

std::vector<RemoteFile> listFolder(const std::string& repo, const std::string& revision,
                                   const std::string& path, const HFTreeLister::Include& include,
                                   const HFTreeLister::FetchPage& fetchPage) {
  const std::string relative = path.empty() ? "tree/" + revision : "tree/" + revision + "/" + path;
  const urlsession::URL first = ModelRegistry::apiModels(repo, relative);
  std::vector<RemoteFile> files;
  std::set<std::string> seen;
  std::optional<urlsession::URL> next = first;
  while (next) {
    // `seen` belongs to this folder and guards against a cursor that runs in circles. If page A
    // links to B and B back to A, the third round finds A present with two URLs in the set, and
    // the error says that page 2 links on to a page already read.
    if (!seen.insert(next->absoluteString()).second) {
      hubLog(HubLogLevel::warning, "HFTreeLister",
             "Pagination cursor for " + (path.empty() ? std::string("repo root") : path) +
                 " repeats " + next->absoluteString() + "; stopping after " +
                 std::to_string(seen.size()) + " page(s).");
      throw incompleteListing(path, "page " + std::to_string(seen.size()) + " links on to " +
                                        next->absoluteString() + ", a page already read");
    }
    auto [body, response] = fetchPage(*next);
    const int status = response.statusCode;
    // These two statuses become rateLimited so that callers can tell them apart. Other statuses
    // are judged by their body: a JSON error object, for instance, is no array and ends as
    // invalidResponse.
    if (status == 429 || status == 503) {
      throw DownloadError::rateLimited(
          status, "Rate limited while " +
                      (path.empty() ? std::string("listing files") : "listing files in " + path) +
                      " (HTTP " + std::to_string(status) + ")");
    }
    // Must come before parsing, so that an HTML page is reported as such and not as broken JSON.
    HFTreeLister::ensureNotHTML(body, path);
    const auto document = foundation::parseJson(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!document.is_array()) throw DownloadError::invalidResponse();
    // The whole page is checked before the loop below starts, so a malformed page fails before any
    // of its subfolders is requested.
    for (const auto& entry : document) {
      if (!entry.is_object()) throw DownloadError::invalidResponse();
    }
    for (const auto& entry : document) {
      const auto p = entry.find("path");
      const auto t = entry.find("type");
      if (p == entry.end() || t == entry.end() || !p->is_string() || !t->is_string()) continue;
      const std::string entryPath = p->get<std::string>();
      const std::string type = t->get<std::string>();
      if (type == "directory") {
        // A directory that `include` rejects is never requested, which prunes everything below it.
        // An accepted one is listed completely, all its pages included, before the next entry is
        // handled.
        if (include(entryPath, true)) {
          auto inner = listFolder(repo, revision, entryPath, include, fetchPage);
          files.insert(files.end(), inner.begin(), inner.end());
        }
      } else if (type == "file") {
        if (!include(entryPath, false)) continue;
        RemoteFile file;
        file.path = entryPath;
        const auto size = entry.find("size");
        // Without an integer size the field keeps its default, leaving the size unstated.
        if (size != entry.end() && size->is_number_integer()) file.size = size->get<std::int64_t>();
        const auto lfs = entry.find("lfs");
        // For a file in Git LFS the entry's own oid is the hash of the small pointer file, not of
        // the content. So once "lfs" is present that oid is not used, even if no LFS oid can be
        // read; contentID then stays unset.
        if (lfs != entry.end()) {
          if (lfs->is_object()) {
            const auto oid = lfs->find("oid");
            if (oid != lfs->end() && oid->is_string()) {
              file.contentID = RemoteFile::ContentID{RemoteFile::ContentID::Kind::lfsSHA256,
                                                     oid->get<std::string>()};
            }
          }
        } else if (const auto oid = entry.find("oid"); oid != entry.end() && oid->is_string()) {
          file.contentID = RemoteFile::ContentID{RemoteFile::ContentID::Kind::gitBlobSHA1,
                                                 oid->get<std::string>()};
        }
        files.push_back(std::move(file));
      }
    }
    next = HFTreeLister::nextPageURL(response);
    // A page may not send the lister (and the token it carries) to another origin.
    if (next && !next->isSameOrigin(first)) {
      hubLog(HubLogLevel::warning, "HFTreeLister",
             "Ignoring next-page link to another origin: " + next->absoluteString());
      throw incompleteListing(path, "its next page is at another origin (" +
                                        next->absoluteString() +
                                        "), where the listing does not follow");
    }
  }
  return files;
}

}  // namespace

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repo, const std::string& revision,
                                               const std::string& path, const Include& include,
                                               const FetchPage& fetchPage) {
  return listFolder(repo, revision, path, include, fetchPage);
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repo, const std::string& revision,
                                               const std::string& path, const Include& include,
                                               urlsession::URLSession& session) {
  // The session is captured by reference, which holds because the listing finishes before this
  // call returns.
  return listFolder(repo, revision, path, include,
                    [&session](const urlsession::URL& url) { return fetchPage(url, session); });
}

HFTreeLister::Page HFTreeLister::fetchPage(const urlsession::URL& url,
                                           urlsession::URLSession& session) {
  // The offline check sits here and not in listFolder(), so a listing made through a caller's own
  // FetchPage does not pass it.
  if (ModelHub::offlineMode()) {
    throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
  }
  return session.data(HubTransfer::makeAuthorizedRequest(url, 1800.0),
                      dispatch::Task::currentToken());
}

// Walks the comma-separated links of the header and returns the first whose rel contains "next".
// For `<A>; rel="prev", <B>; rel="next"` the first round reads A with rel "prev" and moves past
// the comma, and the second returns B. A missing header, or a link without its closing bracket,
// means no further page.
std::optional<urlsession::URL> HFTreeLister::nextPageURL(
    const urlsession::HTTPURLResponse& response) {
  const auto header = response.value("Link");
  if (!header) return std::nullopt;
  const std::string& h = *header;
  std::size_t at = 0;
  while (true) {
    const auto open = h.find('<', at);
    if (open == std::string::npos) return std::nullopt;
    const auto close = h.find('>', open + 1);
    if (close == std::string::npos) return std::nullopt;
    const std::string target = h.substr(open + 1, close - open - 1);
    // The search starts behind the closing bracket, so a comma inside the URL does not split the
    // link. Only the parameters are lowercased; the target keeps its case, since paths and cursors
    // may depend on it.
    const auto comma = h.find(',', close + 1);
    const std::string params = lowercase(
        h.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
    if (const auto rel = params.find("rel="); rel != std::string::npos) {
      const auto semi = params.find(';', rel + 4);
      std::string value =
          params.substr(rel + 4, semi == std::string::npos ? std::string::npos : semi - rel - 4);
      // Blanks go first, then the quotes, so both rel=next and rel="next" give the same value.
      value = trim(trim(value, " \t"), "\"");
      std::size_t i = 0;
      // A rel value may hold several space-separated words, as in "last next", so whole words are
      // compared.
      while (i < value.size()) {
        const auto space = value.find(' ', i);
        const std::string piece =
            value.substr(i, space == std::string::npos ? std::string::npos : space - i);
        if (piece == "next") return urlsession::URL::fromString(target);
        if (space == std::string::npos) break;
        i = space + 1;
      }
    }
    if (comma == std::string::npos) return std::nullopt;
    at = comma + 1;
  }
}

// No JSON document starts with '<', so the first character after white space decides. The first
// 512 bytes are enough for that and for the snippet of up to 100 characters.
void HFTreeLister::ensureNotHTML(std::span<const std::uint8_t> body, const std::string& path) {
  const auto head = body.first(std::min<std::size_t>(body.size(), 512));
  const std::string text(head.begin(), head.end());
  if (validUtf8(text)) {
    const std::string t = trim(text, " \t\n\r\v\f");
    if (!t.empty() && t.front() == '<') {
      throw DownloadError::htmlErrorResponse(path, firstCharacters(t, 100));
    }
    return;
  }
  // Reached when the head is not valid UTF-8, which also happens when byte 512 falls inside a
  // character: a three-byte one starting at offset 510 is cut. The test is then left to
  // looksLikeHTML() on the whole body, and the snippet stays empty because the head cannot be
  // quoted as text.
  if (HubTransfer::looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

}  // namespace drovan
