/*
 * Supplies the download bounds from one process-wide atomic override, falling back to the two
 * defaults when it is negative.
 */
#include "Shared/ModelHub/DownloadSizeLimit.h"

#include <atomic>

namespace drovan {
namespace {

// -1: no override.
std::atomic<std::int64_t>& overrideBound() {
  static std::atomic<std::int64_t> bound{-1};
  return bound;
}

}  // namespace

std::int64_t DownloadSizeLimit::unlistedHubFile() {
  const std::int64_t bound = overrideBound().load();
  return bound >= 0 ? bound : defaultUnlistedHubFile;
}

std::int64_t DownloadSizeLimit::asset() {
  const std::int64_t bound = overrideBound().load();
  return bound >= 0 ? bound : defaultAsset;
}

std::optional<std::int64_t> DownloadSizeLimit::setForTesting(std::optional<std::int64_t> bound) {
  // A negative bound acts like nullopt, while 0 is a real bound that admits no bytes. The exchange
  // swaps and reads the old value in one step.
  const std::int64_t previous = overrideBound().exchange(bound && *bound >= 0 ? *bound : -1);
  if (previous < 0) return std::nullopt;
  return previous;
}

}  // namespace drovan
