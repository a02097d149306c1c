#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/Error.h"
#include "urlsession/ProxySettings.h"
#include "urlsession/URL.h"

namespace drovan {

// Where model downloads come from: the hub's base URL, repository and revision overrides, the
// hub's URL builders and the proxies of the hub's session. Process-wide; every member is safe
// to read and write from any thread.
class ModelRegistry {
 public:
  class Error : public platform::Error {
   public:
    enum class Case { invalidURL };
    explicit Error(std::string text);
    Case errorCase() const { return Case::invalidURL; }
    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  static constexpr const char* defaultBaseURL = "https://huggingface.co";

  // Assigned value, else REGISTRY_URL, else MODEL_REGISTRY_URL, else the public hub.
  static std::string baseURL();
  static void setBaseURL(std::string url);

  static std::map<std::string, std::string> repoOverrides();
  static void setRepoOverrides(std::map<std::string, std::string> overrides);
  static std::map<std::string, std::string> revisionOverrides();
  static void setRevisionOverrides(std::map<std::string, std::string> overrides);

  static urlsession::URL resolveModel(const std::string& repo, const std::string& path,
                                      const std::string& revision);
  static urlsession::URL apiModels(const std::string& repo, const std::string& path);
  static urlsession::URL apiDatasets(const std::string& dataset, const std::string& path);
  static urlsession::URL resolveDataset(const std::string& dataset, const std::string& path,
                                        const std::string& revision);
  static std::string resolveDatasetBase(const std::string& dataset, const std::string& revision);

  static std::string effectiveRepo(const std::string& repo);
  static std::string effectiveRevision(const std::string& repo, const std::string& defaultRevision);

  // The proxies named by https_proxy/http_proxy (host and explicit port), or none.
  static std::optional<urlsession::ProxySettings> connectionProxyDictionary();

  // Forgets the assigned base URL and both override tables (tests).
  static void resetForTesting();
};

}  // namespace drovan
