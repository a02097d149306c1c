#include "Shared/ModelHub/AssetDownloader.h"

#include <system_error>

#include "Shared/ModelHub/HubLog.h"
#include "dispatch/Task.h"
#include "foundation/FileManager.h"

namespace drovan {
namespace fs = std::filesystem;

AssetDownloader::Error::Error(std::string description, int statusCode)
    : platform::Error("DrovanAudio.AssetDownloader.Error", 0,
                      "Unexpected response (status " + std::to_string(statusCode) +
                          ") while downloading " + description),
      statusCode_(statusCode) {}

const AssetDownloader::DataWriter AssetDownloader::defaultDataWriter =
    [](const std::vector<std::uint8_t>& body, const fs::path& to) {
      foundation::FileManager::writeAtomically(
          to, std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    };

const AssetDownloader::FileMover AssetDownloader::defaultFileMover = [](const fs::path& temporary,
                                                                        const fs::path& to) {
  std::error_code ec;
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found && !ec) {
    foundation::FileManager::removeItem(to);
  }
  foundation::FileManager::moveItem(temporary, to);
};

fs::path AssetDownloader::ensure(const Descriptor& d, urlsession::URLSession& session,
                                 const std::string& logCategory) {
  std::error_code ec;
  if (d.skipIfExists &&
      fs::symlink_status(d.destinationURL, ec).type() != fs::file_type::not_found && !ec) {
    return d.destinationURL;
  }
  foundation::FileManager::createDirectory(d.destinationURL.parent_path(), true);
  hubLog(HubLogLevel::info, logCategory, "Downloading " + d.description + "\u2026");
  const urlsession::URLRequest request(d.remoteURL);
  const auto token = dispatch::Task::currentToken();
  if (d.transferMode.kind == TransferMode::Kind::data) {
    auto [body, response] = session.data(request, token);
    if (response.statusCode < 200 || response.statusCode > 299) {
      throw Error(d.description, response.statusCode);
    }
    d.transferMode.writer(body, d.destinationURL);
  } else {
    auto [temporary, response] = session.download(request, token);
    if (response.statusCode < 200 || response.statusCode > 299) {
      fs::remove(temporary, ec);
      throw Error(d.description, response.statusCode);
    }
    try {
      d.transferMode.mover(temporary, d.destinationURL);
    } catch (...) {
      fs::remove(temporary, ec);
      throw;
    }
  }
  hubLog(HubLogLevel::info, logCategory,
         "Cached " + d.description + " at " + d.destinationURL.string());
  return d.destinationURL;
}

std::vector<std::uint8_t> AssetDownloader::fetchData(const urlsession::URL& url,
                                                     const std::string& description,
                                                     urlsession::URLSession& session,
                                                     const std::string& logCategory) {
  hubLog(HubLogLevel::debug, logCategory,
         "Fetching " + description + " from " + url.absoluteString());
  auto [body, response] = session.data(urlsession::URLRequest(url), dispatch::Task::currentToken());
  if (response.statusCode < 200 || response.statusCode > 299) {
    throw Error(description, response.statusCode);
  }
  return std::move(body);
}

}  // namespace drovan
