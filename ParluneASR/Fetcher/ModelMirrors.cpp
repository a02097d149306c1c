// Where model variants are published: the maker's mirror and its copy on a model-hosting
// service, and the digests of the manifests on that copy. The values themselves are stand-ins
// kept in Catalogue/PendingReleaseValues.h until they are published.
#include <map>
#include <string>
#include <vector>

#include "Fetcher/ModelFetcher.h"
#include "Shared/Catalogue/PendingReleaseValues.h"

namespace parlune {

namespace {

urlsession::URL parsed(const char* text) {
  // The texts are constants; a typo fails every test that touches them.
  return *urlsession::URL::fromString(text);
}

}  // namespace

const urlsession::URL& ModelFetcher::drovanBase() {
  static const urlsession::URL url = parsed(drovan::pending::mirrorBase);
  return url;
}

const urlsession::URL& ModelFetcher::drovanMirror() {
  static const urlsession::URL url = parsed(drovan::pending::mirrorCopy);
  return url;
}

const std::vector<urlsession::URL>& ModelFetcher::drovanSources() {
  static const std::vector<urlsession::URL> sources{drovanBase(), drovanMirror()};
  return sources;
}

// SHA-256 of each variant's "manifest.json" as published on the sites after the first. A
// manifest from those sites is taken only when it hashes to this value, so a variant absent
// here ("parakeet-ja") comes from the maker's mirror alone. Until a variant's manifest is
// published its digest is the placeholder, which is never accepted.
const std::map<std::string, std::string>& ModelFetcher::pinnedManifestDigests() {
  static const std::map<std::string, std::string> digests = [] {
    std::map<std::string, std::string> pinned;
    for (const char* variant : drovan::pending::variantsWithPlaceholderDigests) {
      pinned[variant] = std::string(drovan::pending::placeholderDigest);
    }
    return pinned;
  }();
  return digests;
}

bool ModelFetcher::isPlaceholderDigest(const std::string& digest) {
  return digest == drovan::pending::placeholderDigest;
}

}  // namespace parlune
