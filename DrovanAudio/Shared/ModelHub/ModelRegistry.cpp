/*
 * Turns repository and dataset names into registry URLs, applying process-wide settings for the
 * base address, repository replacements and revision replacements. The settings sit behind one
 * mutex, and readers take copies, so no lock is held while a URL is built or an override is
 * matched. Repository URLs pass through the override table before parsing, and text that does not
 * parse becomes an Error. Proxy settings come separately, from environment variables.
 */
#include "Shared/ModelHub/ModelRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Shared/ModelHub/HubLog.h"

namespace drovan {
namespace {

struct Settings {
  std::mutex mutex;
  std::optional<std::string> baseURL;
  std::map<std::string, std::string> repoOverrides;
  std::map<std::string, std::string> revisionOverrides;
};

Settings& settings() {
  static Settings s;
  return s;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Keys longest first; a key matches the whole identifier or a leading run of whole segments.
const std::pair<const std::string, std::string>* matchOverride(
    const std::map<std::string, std::string>& table, const std::string& repo) {
  // These point into the caller's table, as does the returned entry, so the table must outlive the
  // result.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : table) entries.push_back(&entry);
  // Longest first lets a specific override win: for "org/model", the key "org/model" is tried
  // before "org".
  std::stable_sort(entries.begin(), entries.end(),
                   [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (auto* entry : entries) {
    const std::string& key = entry->first;
    if (repo == key) return entry;
    // The character after the key must be a slash, so "org/mod" does not match "org/model".
    if (repo.size() > key.size() && repo.compare(0, key.size(), key) == 0 &&
        repo[key.size()] == '/') {
      return entry;
    }
  }
  return nullptr;
}

urlsession::URL parseOrThrow(const std::string& text) {
  auto url = urlsession::URL::fromString(text);
  if (!url) throw ModelRegistry::Error(text);
  return *url;
}

std::optional<std::string> proxyFrom(const std::string& scheme, const char* variable) {
  auto value = environment(variable);
  if (!value) return std::nullopt;
  auto url = urlsession::URL::fromString(*value);
  if (url && !url->host().empty() && url->port()) {
    hubLog(HubLogLevel::info, "ModelRegistry",
           "Configured " + scheme + " proxy: " + url->host() + ":" + std::to_string(*url->port()));
    return urlsession::ProxySettings::proxyURL(url->host(), *url->port());
  }
  hubLog(HubLogLevel::warning, "ModelRegistry", "Invalid " + scheme + " proxy URL: " + *value);
  return std::nullopt;
}

}  // namespace

ModelRegistry::Error::Error(std::string text)
    : platform::Error("DrovanAudio.ModelRegistry.Error", 0, "Invalid URL construction: " + text),
      text_(std::move(text)) {}

// A value set in code wins over REGISTRY_URL, then MODEL_REGISTRY_URL, then the default. The
// environment is read on every call, so the result can change while the process runs.
std::string ModelRegistry::baseURL() {
  {
    std::lock_guard lock(settings().mutex);
    if (settings().baseURL) return *settings().baseURL;
  }
  if (auto v = environment("REGISTRY_URL")) return *v;
  if (auto v = environment("MODEL_REGISTRY_URL")) return *v;
  return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(settings().mutex);
  settings().baseURL = std::move(url);
}

std::map<std::string, std::string> ModelRegistry::repoOverrides() {
  std::lock_guard lock(settings().mutex);
  return settings().repoOverrides;
}
void ModelRegistry::setRepoOverrides(std::map<std::string, std::string> overrides) {
  std::lock_guard lock(settings().mutex);
  settings().repoOverrides = std::move(overrides);
}
std::map<std::string, std::string> ModelRegistry::revisionOverrides() {
  std::lock_guard lock(settings().mutex);
  return settings().revisionOverrides;
}
void ModelRegistry::setRevisionOverrides(std::map<std::string, std::string> overrides) {
  std::lock_guard lock(settings().mutex);
  settings().revisionOverrides = std::move(overrides);
}

// Clears all three settings under one lock, so no reader sees them half reset. Environment
// variables still apply afterwards.
void ModelRegistry::resetForTesting() {
  std::lock_guard lock(settings().mutex);
  settings().baseURL.reset();
  settings().repoOverrides.clear();
  settings().revisionOverrides.clear();
}

std::string ModelRegistry::effectiveRepo(const std::string& repo) {
  // The local copy keeps the matched entry valid after the lock is released, even if another
  // thread replaces the overrides.
  const auto table = repoOverrides();
  const auto* entry = matchOverride(table, repo);
  if (entry == nullptr) return repo;
  // Only the matched part is replaced: with "org" mapped to "mirror/org", the repository
  // "org/model" becomes "mirror/org/model".
  return entry->second + repo.substr(entry->first.size());
}

std::string ModelRegistry::effectiveRevision(const std::string& repo,
                                             const std::string& defaultRevision) {
  const auto table = revisionOverrides();
  const auto* entry = matchOverride(table, repo);
  // Unlike a repository override, the value is used whole; a key "org" gives its revision to every
  // repository below it that has no longer matching key.
  return entry == nullptr ? defaultRevision : entry->second;
}

// The revision is used as given; a caller that wants revision overrides applied passes the result
// of effectiveRevision.
urlsession::URL ModelRegistry::resolveModel(const std::string& repo, const std::string& path,
                                            const std::string& revision) {
  return parseOrThrow(baseURL() + "/" + effectiveRepo(repo) + "/resolve/" + revision + "/" + path);
}
urlsession::URL ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
  return parseOrThrow(baseURL() + "/api/models/" + effectiveRepo(repo) + "/" + path);
}
// Dataset names do not go through the repository overrides, only through the base address.
urlsession::URL ModelRegistry::apiDatasets(const std::string& dataset, const std::string& path) {
  return parseOrThrow(baseURL() + "/api/datasets/" + dataset + "/" + path);
}
urlsession::URL ModelRegistry::resolveDataset(const std::string& dataset, const std::string& path,
                                              const std::string& revision) {
  return parseOrThrow(baseURL() + "/datasets/" + dataset + "/resolve/" + revision + "/" + path);
}
// Returns plain text for callers to extend, so nothing is parsed and a malformed base address does
// not throw here.
std::string ModelRegistry::resolveDatasetBase(const std::string& dataset,
                                              const std::string& revision) {
  return baseURL() + "/datasets/" + dataset + "/resolve/" + revision;
}

std::optional<urlsession::ProxySettings> ModelRegistry::connectionProxyDictionary() {
  urlsession::ProxySettings proxies;
  proxies.httpsProxy = proxyFrom("HTTPS", "https_proxy");
  proxies.httpProxy = proxyFrom("HTTP", "http_proxy");
  // One valid proxy is enough; the other stays unset. Nullopt means neither was usable, and the
  // session then keeps its default configuration.
  if (!proxies.httpsProxy && !proxies.httpProxy) return std::nullopt;
  return proxies;
}

}  // namespace drovan
