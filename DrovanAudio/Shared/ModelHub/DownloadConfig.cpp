#include "Shared/ModelHub/DownloadConfig.h"

#include <cmath>

#include "Shared/Config/ConfigField.h"
#include "Shared/ModelHub/DownloadError.h"

namespace drovan {

void DownloadConfig::validate() const {
  using configfield::broken;
  using configfield::number;
  // Written so that NaN fails too; an infinite timeout is no limit, as the session takes it.
  if (!(timeout_ > 0)) {
    throw DownloadError::invalidConfiguration(
        broken("timeout", "must be greater than 0 seconds", number(timeout_)));
  }
  if (std::isnan(stallWindow_)) {
    throw DownloadError::invalidConfiguration(
        broken("stallWindow", "must be a number of seconds", number(stallWindow_)));
  }
}

std::string DownloadConfig::description() const {
  using configfield::number;
  return "timeout=" + number(timeout_) + " minStallBytes=" + std::to_string(minStallBytes_) +
         " stallWindow=" + number(stallWindow_) +
         " maxConcurrentFiles=" + std::to_string(maxConcurrentFiles_);
}

}  // namespace drovan
