#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Fetcher/Meter.h"
#include "Fetcher/ModelFetcher.h"
#include "urlsession/URL.h"
#include "urlsession/URLSessionConfiguration.h"

namespace parlune {

// The transfer phase of one fetch, once the manifest is known and the model folder and its
// part cache exist: plans from what is on disk, downloads the missing parts (at most three at
// once, resumed, retried over the sites, verified), assembles the files and reports progress.
class PartTransfers {
 public:
  struct Setup {
    const urlsession::URLSessionConfiguration& config;
    const ModelFetcher::Options& options;
    const ModelFetcher::Progress& onProgress;
    const std::vector<urlsession::URL>& sites;  // the race's winner first
    const std::string& variant;
    const std::filesystem::path& folder;
    const ModelFetcher::Manifest& manifest;
  };

  explicit PartTransfers(Setup setup);
  void run();

  // One HTTP transfer of one part of `size` bytes into its partial file `partial`, resumed from
  // `offset` when above 0; `received` hears the partial file's size after every write.
  void download(const urlsession::URL& url, const std::filesystem::path& partial,
                std::int64_t offset, std::int64_t size,
                const std::function<void(std::int64_t)>& received) const;

 private:
  std::filesystem::path cacheFile(const ModelFetcher::Part& part) const;
  void runPart(const ModelFetcher::Part& part, Meter& meter) const;
  void attempt(const urlsession::URL& url, const ModelFetcher::Part& part, Meter& meter) const;
  void assemble(const ModelFetcher::Entry& entry) const;
  bool cachedPartIsValid(const ModelFetcher::Part& part) const;
  void report(double fraction) const;

  Setup setup_;
  const std::filesystem::path cache_;
};

}  // namespace parlune
