#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "urlsession/URL.h"
#include "urlsession/URLSession.h"

namespace drovan {

// Fetches one auxiliary file (a lexicon, a dictionary, a small archive) into place or into
// memory: one request, a status check, no retries. Model bundles go through ModelHub.
//
// A body never grows past DownloadSizeLimit::asset() (nor past the length the answer
// announces): a server sending more fails the transfer at once with the URL-loading error
// dataLengthExceedsMaximum, nothing reaches the destination and no temporary file is left.
class AssetDownloader {
 public:
  using DataWriter =
      std::function<void(const std::vector<std::uint8_t>& body, const std::filesystem::path& to)>;
  using FileMover =
      std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& to)>;

  struct TransferMode {
    enum class Kind { data, file };
    Kind kind;
    DataWriter writer;  // data
    FileMover mover;    // file
    static TransferMode data(DataWriter writer) { return {Kind::data, std::move(writer), {}}; }
    static TransferMode file(FileMover mover) { return {Kind::file, {}, std::move(mover)}; }
  };

  struct Descriptor {
    std::string description;
    urlsession::URL remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists;
    TransferMode transferMode;
  };

  class Error : public platform::Error {
   public:
    enum class Case { invalidResponse };
    Error(std::string description, int statusCode);
    Case errorCase() const { return Case::invalidResponse; }
    int statusCode() const { return statusCode_; }

   private:
    int statusCode_;
  };

  // Atomic replacement of the destination.
  static const DataWriter defaultDataWriter;
  // Removes an existing destination, then moves the temporary file in.
  static const FileMover defaultFileMover;

  // `logCategory` names the caller's log category for the two progress lines.
  static std::filesystem::path ensure(const Descriptor& descriptor, urlsession::URLSession& session,
                                      const std::string& logCategory);
  static std::vector<std::uint8_t> fetchData(const urlsession::URL& url,
                                             const std::string& description,
                                             urlsession::URLSession& session,
                                             const std::string& logCategory);
};

}  // namespace drovan
