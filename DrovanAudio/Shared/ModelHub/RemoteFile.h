#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace drovan {

// One file of a hub listing: its path from the repository root as the hub wrote it, the size
// the hub published (-1 when unknown) and its content identifier, if any.
struct RemoteFile {
  struct ContentID {
    enum class Kind { lfsSHA256, gitBlobSHA1 };
    Kind kind;
    std::string value;  // lowercase hex
    friend bool operator==(const ContentID&, const ContentID&) = default;
  };

  std::string path;
  std::int64_t size = -1;
  std::optional<ContentID> contentID;

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

}  // namespace drovan
