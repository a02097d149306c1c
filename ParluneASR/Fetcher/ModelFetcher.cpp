#include "Fetcher/ModelFetcher.h"

#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "Fetcher/PartTransfers.h"
#include "cryptokit/SHA256.h"
#include "dispatch/Task.h"
#include "dispatch/TaskGroup.h"
#include "foundation/FileManager.h"
#include "foundation/RelativePath.h"
#include "platform/Error.h"
#include "urlsession/URLError.h"
#include "urlsession/URLRequest.h"

namespace parlune {

using foundation::JsonValue;
using urlsession::URL;
using urlsession::URLError;

namespace {

std::int64_t decodeSize(const JsonValue& object, std::string_view key) {
  const auto size = object.decode<std::int64_t>(key);
  if (size < 0) object.member(key).throwDataCorrupted("a size cannot be negative");
  return size;
}

// Paths and keys from the network name files inside the model folder that are written and
// deleted: they must never climb out of it nor name the folder itself.
void requireSafePath(const JsonValue& object, std::string_view key, const std::string& path) {
  if (!foundation::isSafeRelativePath(path)) {
    object.member(key).throwDataCorrupted(
        "\"" + path + "\" is not a relative path without empty, \".\" or \"..\" segments");
  }
}

urlsession::URLSessionConfiguration makeConfiguration(const ModelFetcher::Options& options) {
  auto config = urlsession::URLSessionConfiguration::defaultConfiguration();
  config.timeoutIntervalForRequest = options.partTimeout;
  config.timeoutIntervalForResource = 1800.0;
  config.waitsForConnectivity = false;
  config.connectionProxyDictionary = options.proxies;
  return config;
}

}  // namespace

ModelFetcher::Part ModelFetcher::Part::decode(const JsonValue& value) {
  Part part;
  part.key = value.decode<std::string>("key");
  requireSafePath(value, "key", part.key);
  part.size = decodeSize(value, "size");
  part.sha256 = value.decode<std::string>("sha256");
  return part;
}

ModelFetcher::Entry ModelFetcher::Entry::decode(const JsonValue& value) {
  Entry entry;
  entry.path = value.decode<std::string>("path");
  requireSafePath(value, "path", entry.path);
  if (entry.path == ".parts" || entry.path.starts_with(".parts/")) {
    // The part cache is removed after a successful fetch, and a file there with it.
    value.member("path").throwDataCorrupted("\"" + entry.path + "\" lies in the part cache");
  }
  entry.size = decodeSize(value, "size");
  entry.sha256 = value.decode<std::string>("sha256");
  entry.parts = value.decode<std::vector<Part>>("parts");
  std::int64_t sum = 0;
  for (const auto& part : entry.parts) {
    if (__builtin_add_overflow(sum, part.size, &sum)) sum = -1;
  }
  if (sum != entry.size) {
    // Assembled from such parts the file could never reach its size: every later fetch would
    // rebuild it, and the fetch would claim a file it did not install.
    value.member("size").throwDataCorrupted("the parts add up to " + std::to_string(sum) +
                                            " bytes, not " + std::to_string(entry.size));
  }
  return entry;
}

ModelFetcher::Manifest ModelFetcher::Manifest::decode(const JsonValue& value) {
  Manifest manifest;
  manifest.variant = value.decode<std::string>("variant");
  manifest.bytes = value.decode<std::int64_t>("bytes");
  manifest.files = value.decode<std::vector<Entry>>("files");
  // Each key owns a cache file and its partial file; two keys sharing either ("a/b" and "a__b",
  // or "x" and "x.partial") would have two transfers write one file.
  std::set<std::string> names;
  // Likewise each file owns its path and the file it is assembled in ("a" and "a.incomplete"):
  // assembling one would delete the other once installed.
  std::set<std::string> paths;
  for (const auto& entry : manifest.files) {
    if (!paths.insert(entry.path).second || !paths.insert(entry.path + ".incomplete").second) {
      value.member("files").throwDataCorrupted("the path \"" + entry.path +
                                               "\" collides with another file or its assembly");
    }
    for (const auto& part : entry.parts) {
      const std::string name = cacheName(part.key);
      if (!names.insert(name).second || !names.insert(name + ".partial").second) {
        value.member("files").throwDataCorrupted("the part key \"" + part.key +
                                                 "\" shares its cache file with another part");
      }
    }
  }
  return manifest;
}

ModelFetcher::ModelFetcher(std::vector<URL> sources, Progress onProgress)
    : ModelFetcher(std::move(sources), std::move(onProgress), Options{}) {}

ModelFetcher::ModelFetcher(std::vector<URL> sources, Progress onProgress, Options options)
    : config_(makeConfiguration(options)),
      session_(config_),
      onProgress_(std::move(onProgress)),
      sites_(std::move(sources)),
      options_(std::move(options)) {}

ModelFetcher::~ModelFetcher() = default;

ModelFetcher::Clock::duration ModelFetcher::defaultRetryDelay(int attempt) {
  if (attempt <= 0) return Clock::duration::zero();
  return std::chrono::seconds(1LL << std::min(attempt, 4));
}

std::string ModelFetcher::cacheName(const std::string& key) {
  std::string name;
  name.reserve(key.size());
  for (char c : key) {
    if (c == '/') {
      name += "__";
    } else {
      name += c;
    }
  }
  return name;
}

URL ModelFetcher::resourceURL(const URL& site, const std::string& variant,
                              const std::string& relative) {
  std::string text = site.absoluteString();
  if (const auto query = text.find_first_of("?#"); query != std::string::npos) text.resize(query);
  if (text.empty() || text.back() != '/') text += '/';
  text += URL::percentEncodePath(variant);
  text += '/';
  text += URL::percentEncodePath(relative);
  auto url = URL::fromString(text);
  if (!url) throw URLError(URLError::Code::badURL, text);
  return *url;
}

ModelFetcher::Manifest ModelFetcher::fetchManifest(std::size_t index, const std::string& variant) {
  urlsession::URLRequest request(resourceURL(sites_[index], variant, "manifest.json"),
                                 options_.manifestTimeout);
  auto [body, response] = session_.data(request, dispatch::Task::currentToken());
  if (response.statusCode != 200) {
    throw URLError(URLError::Code::badServerResponse, request.url.absoluteString());
  }
  if (index >= 1) {
    // Only the maker's own site is trusted as it is; a copy elsewhere must be byte for byte
    // the manifest that was published.
    const auto pinned = options_.pinnedManifestDigests.find(variant);
    if (pinned == options_.pinnedManifestDigests.end() || isPlaceholderDigest(pinned->second) ||
        cryptokit::SHA256::hash(std::span<const std::uint8_t>(body)) != pinned->second) {
      throw URLError(URLError::Code::cannotDecodeContentData, request.url.absoluteString());
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  return foundation::decodeJson<Manifest>(text);
}

ModelFetcher::RaceResult ModelFetcher::raceManifest(const std::string& variant) {
  struct Outcome {
    std::size_t index = 0;
    std::optional<Manifest> manifest;
    std::exception_ptr error;
  };
  std::exception_ptr lastError =
      std::make_exception_ptr(URLError(URLError::Code::cannotConnectToHost));
  std::optional<RaceResult> result;
  {
    dispatch::TaskGroup<Outcome> group(std::max<std::size_t>(1, sites_.size()));
    for (std::size_t index = 0; index < sites_.size(); ++index) {
      group.addTask([this, index, &variant] {
        Outcome outcome;
        outcome.index = index;
        try {
          outcome.manifest = fetchManifest(index, variant);
        } catch (...) {
          outcome.error = std::current_exception();
        }
        return outcome;
      });
    }
    while (auto outcome = group.next()) {
      if (result) continue;  // the race is won; the others are only awaited
      if (!outcome->manifest) {
        lastError = outcome->error;
        continue;
      }
      RaceResult won{std::move(*outcome->manifest), {sites_[outcome->index]}};
      for (std::size_t index = 0; index < sites_.size(); ++index) {
        if (index != outcome->index) won.sites.push_back(sites_[index]);
      }
      result = std::move(won);
      group.cancelAll();
    }
  }
  if (result) return std::move(*result);
  if (dispatch::Task::isCancelled()) throw platform::CancellationError();
  std::rethrow_exception(lastError);
}

void ModelFetcher::fetch(const std::string& variant, const std::filesystem::path& folder) {
  auto race = raceManifest(variant);
  foundation::FileManager::createDirectory(folder, true);
  foundation::FileManager::createDirectory(folder / ".parts", true);
  PartTransfers transfers(PartTransfers::Setup{config_, options_, onProgress_, race.sites, variant,
                                               folder, race.manifest});
  transfers.run();
}

}  // namespace parlune
