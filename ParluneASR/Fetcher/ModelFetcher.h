#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonValue.h"
#include "urlsession/ProxySettings.h"
#include "urlsession/URL.h"
#include "urlsession/URLSession.h"
#include "urlsession/URLSessionConfiguration.h"

namespace parlune {

// Installs one model variant (a named set of model files) into a local model folder from
// mirror sites that share one layout: per variant a "manifest.json" listing every file with its
// parts, and the parts themselves. The manifest is raced over all sites; parts come from the
// winner first, at most three at a time, resumed with "Range" and verified by SHA-256; files
// are assembled from verified parts only.
//
//   ModelFetcher fetcher(ModelFetcher::drovanSources(), [](double p) { show(p); });
//   fetcher.fetch("silero-vad", folder);   // blocks; throws on failure
//
// `fetch` runs on the calling thread and follows the cancellation of its current task
// (`dispatch::Task::currentToken()`): cancelling it stops every transfer and the fetch throws a
// cancellation error. Failures keep their platform types (`urlsession::URLError`,
// `foundation::FileError`, `foundation::JsonError`, `platform::CancellationError`); the fetcher
// prints and logs nothing.
//
// What an interrupted fetch leaves in the folder (verified parts in ".parts", partial parts
// beside them) is picked up by the next fetch of the same variant into the same folder.
class ModelFetcher {
 public:
  // One piece of a file, stored on the sites at the variant's folder + `key`.
  struct Part {
    std::string key;
    std::int64_t size = 0;
    std::string sha256;  // lower-case hex
    static Part decode(const foundation::JsonValue& value);
  };
  // One file of the variant: the concatenation of its parts, installed at folder + `path`.
  struct Entry {
    std::string path;
    std::int64_t size = 0;
    std::string sha256;  // of the whole file; carried, not checked (the parts are)
    std::vector<Part> parts;
    static Entry decode(const foundation::JsonValue& value);
  };
  // "manifest.json". Decoding is strict (every key required, integers as integers) and refuses
  // paths and keys that could reach outside the model folder, negative sizes, and keys that
  // would share a cache file.
  struct Manifest {
    std::string variant;
    std::int64_t bytes = 0;
    std::vector<Entry> files;
    static Manifest decode(const foundation::JsonValue& value);
  };

  using Progress = std::function<void(double)>;
  using Clock = std::chrono::steady_clock;

  // The knobs a deployment (or a test against its own mirror) may set. The defaults are the
  // fetcher's normal behaviour.
  struct Options {
    // Expected SHA-256 of "manifest.json" per variant, for every site after the first.
    std::map<std::string, std::string> pinnedManifestDigests =
        ModelFetcher::pinnedManifestDigests();
    // The wait before attempt `a` (counted from 0) of a part: 2^min(a, 4) s.
    std::function<Clock::duration(int attempt)> retryDelay = &ModelFetcher::defaultRetryDelay;
    // How often the running fetch reports progress.
    Clock::duration reportInterval = std::chrono::milliseconds(500);
    // Time-outs without data: manifest requests and part transfers.
    double manifestTimeout = 30.0;
    double partTimeout = 60.0;
    // Sessions' proxies; none takes the environment's.
    std::optional<urlsession::ProxySettings> proxies;
  };

  static constexpr int maxConcurrentParts = 3;
  static constexpr int maxAttempts = 8;

  ModelFetcher(std::vector<urlsession::URL> sources, Progress onProgress);
  ModelFetcher(std::vector<urlsession::URL> sources, Progress onProgress, Options options);
  ~ModelFetcher();
  ModelFetcher(const ModelFetcher&) = delete;
  ModelFetcher& operator=(const ModelFetcher&) = delete;

  // Installs `variant` into `folder` (created when missing). On success every file of the
  // manifest is in the folder with its manifest size and the part cache is gone.
  void fetch(const std::string& variant, const std::filesystem::path& folder);

  // The maker's mirror, its copy on a model-hosting service, and both in race order.
  static const urlsession::URL& drovanBase();
  static const urlsession::URL& drovanMirror();
  static const std::vector<urlsession::URL>& drovanSources();
  // The manifest digests pinned for the sites after the first (five variants).
  static const std::map<std::string, std::string>& pinnedManifestDigests();
  // The digest that stands for a manifest not yet published; no manifest is accepted by it.
  static bool isPlaceholderDigest(const std::string& digest);
  static Clock::duration defaultRetryDelay(int attempt);

  // URL of `relative` (a "/"-separated path, each segment percent-encoded) inside the variant's
  // folder on `site`.
  static urlsession::URL resourceURL(const urlsession::URL& site, const std::string& variant,
                                     const std::string& relative);
  // The part cache's file name for a key: every "/" becomes "__".
  static std::string cacheName(const std::string& key);

  const std::vector<urlsession::URL>& sites() const noexcept { return sites_; }

 private:
  struct RaceResult {
    Manifest manifest;
    std::vector<urlsession::URL> sites;  // the winner first
  };
  RaceResult raceManifest(const std::string& variant);
  Manifest fetchManifest(std::size_t index, const std::string& variant);

  urlsession::URLSessionConfiguration config_;
  urlsession::URLSession session_;
  Progress onProgress_;
  std::vector<urlsession::URL> sites_;
  Options options_;
};

}  // namespace parlune
