#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "Shared/ModelHub/RetryPolicy.h"
#include "http/LoopbackHttpServer.h"

namespace testsupport {

// A model hub on 127.0.0.1 for the lifetime of the object: the registry is pointed at it
// through REGISTRY_URL, online, without a token, and retries do not really wait. Everything
// is restored on destruction.
class LoopbackHub {
 public:
  // How file requests are answered: `truthful` sends each file as listed; `oversized` lists
  // true sizes and digests but sends every file's body as an endless stream (1 GiB, chunked,
  // with no length), as a broken or hostile hub would: only the client can stop reading.
  // `oversizedWithoutSizes` does the same with listings that give no file sizes.
  enum class Mode { truthful, oversized, oversizedWithoutSizes };
  static constexpr std::uint64_t kOversizedBodyLength = std::uint64_t{1} << 30;

  explicit LoopbackHub(Mode mode = Mode::truthful);
  ~LoopbackHub();
  LoopbackHub(const LoopbackHub&) = delete;
  LoopbackHub& operator=(const LoopbackHub&) = delete;

  // Serves `source` as repository `repo` (e.g. "DrovanInference/silero-vad-coreml") at
  // `revision`: tree listings with sizes and SHA-256 ids, and every file. Call again after
  // changing the folder.
  void serveFolder(const std::string& repo, const std::filesystem::path& source,
                   const std::string& revision = "main");
  // The "connection dropped inside a bundle" scenario. Transfers of `file` (a path of the
  // folder `source` served as `repo`) break after their first bytes, and `fetch` must fail;
  // then the file is served whole, and the next `fetch` must resume the broken transfer and
  // leave `local` holding the whole file. Returns what went wrong, or nothing.
  std::string breakThenResume(const std::string& repo, const std::filesystem::path& source,
                              const std::string& file, const std::filesystem::path& local,
                              const std::function<void()>& fetch);
  // Requests for files (".../resolve/..."), and for listings ("/api/models/..."), so far.
  std::size_t fileRequests() const;
  std::size_t listingRequests() const;

  LoopbackHttpServer server;

 private:
  Mode mode_;
  drovan::RetryPolicy::Sleeper previousSleeper_;
};

}  // namespace testsupport
