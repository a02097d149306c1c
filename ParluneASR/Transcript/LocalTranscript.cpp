#include "Transcript/LocalTranscript.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/JsonEncoder.h"
#include "platform/Error.h"

namespace parlune {

std::string LocalTranscript::jsonData() const {
  foundation::Json root = foundation::Json::object();
  root["language"] = language;
  root["durationMs"] = durationMs;
  foundation::Json list = foundation::Json::array();
  for (const auto& w : words) {
    foundation::Json word = foundation::Json::object();
    word["text"] = w.text;
    word["start"] = w.start;
    word["end"] = w.end;
    word["space"] = w.space;
    list.push_back(std::move(word));
  }
  root["words"] = std::move(list);
  foundation::Json regions = foundation::Json::array();
  for (const auto& pair : speech) regions.push_back({pair[0], pair[1]});
  root["speech"] = std::move(regions);
  return foundation::JsonEncoder{}.encode(root);
}

namespace {

// A name as the one-line error shows it: control characters escaped (a newline in a folder name
// would split the line) and an overlong name cut at a character boundary.
std::string shownName(const std::string& name) {
  constexpr std::size_t kLongest = 200;
  std::string shown;
  std::size_t at = 0;
  for (; at < name.size() && shown.size() < kLongest; ++at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* const hex = "0123456789abcdef";
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (at < name.size()) {
    // Back off to the start of a UTF-8 sequence so the cut never splits a character.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) {
      shown.pop_back();
    }
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "\xE2\x80\xA6";  // …
  }
  return shown;
}

// The file's own name; a path that ends in a separator has none and is named as given.
std::string quoted(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  return "\"" + shownName(name.empty() ? p.string() : name) + "\"";
}

std::string folderName(const std::filesystem::path& file) {
  const auto parent = std::filesystem::absolute(file).parent_path();
  return quoted(parent.empty() ? std::filesystem::path("/") : parent);
}

// The platform's error for a file that could not be saved, by the system's reason.
platform::Error saveError(int error, const std::filesystem::path& file) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return platform::Error("NSCocoaErrorDomain", 4,
                             "The folder " + folderName(file) + " doesn't exist.");
    case EACCES:
    case EPERM:
      return platform::Error("NSCocoaErrorDomain", 513,
                             "You don't have permission to save the file " + quoted(file) + ".");
    case ENAMETOOLONG:
      return platform::Error("NSCocoaErrorDomain", 514,
                             "The file name " + quoted(file) + " is too long.");
    case EISDIR:
      return platform::Error("NSCocoaErrorDomain", 516,
                             "The file " + quoted(file) +
                                 " couldn't be saved because a folder with the same name "
                                 "already exists.");
    case EROFS:
      return platform::Error(
          "NSCocoaErrorDomain", 642,
          "The file " + quoted(file) + " couldn't be saved because the volume is read only.");
    case ENOSPC:
    case EDQUOT:
      return platform::Error(
          "NSCocoaErrorDomain", 640,
          "The file " + quoted(file) + " couldn't be saved because there isn't enough space.");
    default:
      return platform::Error(
          "NSCocoaErrorDomain", 512,
          "The file " + quoted(file) + " couldn't be saved: " + std::strerror(error) + ".");
  }
}

// Renaming over a device or a pipe would replace it (as root, /dev/null becomes a file).
void refuseSpecialOutput(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return;
  const auto target = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(target)) throw saveError(EISDIR, path);
  if (ec || !std::filesystem::is_regular_file(target)) {
    throw platform::Error(
        "NSCocoaErrorDomain", 512,
        "The file " + quoted(path) + " couldn't be saved because it is not a regular file.");
  }
}

}  // namespace

void LocalTranscript::checkDestination(const std::filesystem::path& path,
                                       const std::filesystem::path& input) {
  std::error_code ec;
  if (std::filesystem::equivalent(path, input, ec)) {
    throw platform::Error("NSCocoaErrorDomain", 512,
                          "The file " + quoted(path) +
                              " couldn't be saved because it is the audio being transcribed.");
  }
  refuseSpecialOutput(path);
  // Creating the ".part" file is the first thing the writer does; trying it now gives the
  // system's own reason (no folder, no permission, a name too long, a folder in the way).
  const std::filesystem::path part = path.string() + ".part";
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(part, ec));
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw saveError(errno, part);
  ::close(fd);
  if (!existed) std::filesystem::remove(part, ec);
}

void LocalTranscript::write(const std::filesystem::path& path) const {
  const std::string data = jsonData();
  refuseSpecialOutput(path);
  const std::filesystem::path part = path.string() + ".part";
  {
    errno = 0;
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    if (!file) throw saveError(errno != 0 ? errno : EACCES, part);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.flush();
    if (!file) throw saveError(ENOSPC, part);
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) throw saveError(ec.value(), path);
}

}  // namespace parlune
