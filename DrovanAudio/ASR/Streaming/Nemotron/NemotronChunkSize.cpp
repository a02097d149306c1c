/*
 * Maps chunk lengths to and from their millisecond values, folder names and repositories; an
 * unlisted number such as 1000 gives no size.
 */
#include "ASR/Streaming/Nemotron/NemotronChunkSize.h"

namespace drovan {

std::optional<NemotronChunkSize> nemotronChunkSize(int rawValue) {
  for (auto size : allNemotronChunkSizes) {
    if (static_cast<int>(size) == rawValue) return size;
  }
  return std::nullopt;
}

std::string subdirectory(NemotronChunkSize size) {
  return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

Repo repo(NemotronChunkSize size) {
  switch (size) {
    case NemotronChunkSize::ms2240:
      return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120:
      return Repo::nemotronStreaming1120;
    // ms560 shares the final return, so control cannot run off the end.
    case NemotronChunkSize::ms560:
      break;
  }
  return Repo::nemotronStreaming560;
}

}  // namespace drovan
