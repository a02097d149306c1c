/*
 * Formats the settings as one line; the default configuration's line contains
 * "minStallBytes=1048576" and ends in "maxConcurrentFiles=4".
 */
#include "Shared/ModelHub/DownloadConfig.h"

#include "Shared/Config/ConfigField.h"

namespace drovan {

std::string DownloadConfig::description() const {
  using configfield::number;
  return "timeout=" + number(timeout_) + " minStallBytes=" + std::to_string(minStallBytes_) +
         " stallWindow=" + number(stallWindow_) +
         " maxConcurrentFiles=" + std::to_string(maxConcurrentFiles_);
}

}  // namespace drovan
