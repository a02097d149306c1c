#include "Transcript/LocalTranscript.h"

#include <fstream>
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

void LocalTranscript::write(const std::filesystem::path& path) const {
  const std::string data = jsonData();
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream file(part, std::ios::binary | std::ios::trunc);
    if (!file) {
      throw platform::Error(
          "NSCocoaErrorDomain", 513,
          "You don't have permission to save the file \"" + part.filename().string() + "\".");
    }
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.flush();
    if (!file) {
      throw platform::Error("NSCocoaErrorDomain", 640,
                            "The file \"" + part.filename().string() +
                                "\" couldn't be saved because there isn't enough space.");
    }
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {
    throw platform::Error(
        "NSCocoaErrorDomain", 512,
        "The file \"" + path.filename().string() + "\" couldn't be saved: " + ec.message() + ".");
  }
}

}  // namespace parlune
