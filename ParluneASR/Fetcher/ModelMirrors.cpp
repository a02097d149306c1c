// Where model variants are published: the maker's mirror and its copy on a model-hosting
// service, and the digests of the manifests on that copy. The one place to change when the
// mirrors move or a variant is republished.
#include <map>
#include <string>
#include <vector>

#include "Fetcher/ModelFetcher.h"

namespace parlune {

namespace {

urlsession::URL parsed(const char* text) {
  // The texts are constants of this file; a typo fails every test that touches them.
  return *urlsession::URL::fromString(text);
}

}  // namespace

const urlsession::URL& ModelFetcher::drovanBase() {
  static const urlsession::URL url = parsed("https://models.drovaninference.com/drovanaudio/");
  return url;
}

const urlsession::URL& ModelFetcher::drovanMirror() {
  // The hosting service's raw-file path of the mirror repository on its "master" branch.
  static const urlsession::URL url = parsed(
      "https://hub.drovaninference.com/models/drovaninference/drovanaudio-models/resolve/master/");
  return url;
}

const std::vector<urlsession::URL>& ModelFetcher::drovanSources() {
  static const std::vector<urlsession::URL> sources{drovanBase(), drovanMirror()};
  return sources;
}

// SHA-256 of each variant's "manifest.json" as published on the sites after the first. A
// manifest from those sites is taken only when it hashes to this value, so a variant absent
// here ("parakeet-ja") comes from the maker's mirror alone. The values are filled in from the
// published manifests when a variant is released; until then they match no manifest, and the
// copy is refused rather than trusted.
const std::map<std::string, std::string>& ModelFetcher::pinnedManifestDigests() {
  static const std::map<std::string, std::string> digests{
      {"silero-vad", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"sensevoice-small", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"parakeet-vantra", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"parakeet-ctc-0.6b-zh-cn",
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"granite-speech-5.0-470m-nimbactc",
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  return digests;
}

}  // namespace parlune
