#pragma once

#include <cstdint>
#include <optional>

namespace drovan {

// How large a download may grow when nothing trustworthy states its size: a hub file whose
// listing gives no size (and whose answer may announce any length, or none), and a loose
// asset, which has no listing at all. Without a bound a broken or hostile server could send
// an endless body and fill the disk or the memory; with one the transfer fails once the body
// grows past it.
//
// Threading: the values may be read from any thread; the testing override is set before the
// transfers it is meant for start.
class DownloadSizeLimit {
 public:
  // 16 GiB: more than any model file of the catalogue.
  static constexpr std::int64_t defaultUnlistedHubFile = std::int64_t{16} << 30;
  // 1 GiB: more than any lexicon, dictionary or asset archive (a data-mode asset is held in
  // memory whole).
  static constexpr std::int64_t defaultAsset = std::int64_t{1} << 30;

  static std::int64_t unlistedHubFile();
  static std::int64_t asset();

  // Replaces both bounds; nullopt restores the defaults. Returns the previous override.
  static std::optional<std::int64_t> setForTesting(std::optional<std::int64_t> bound);
};

}  // namespace drovan
