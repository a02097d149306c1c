#include "Silero/VadConfig.h"

#include <cstdio>
#include <stdexcept>

namespace drovan {

void VadConfig::validate() const {
  // Written so that NaN fails too.
  if (!(defaultThreshold >= 0 && defaultThreshold <= 1))
    throw std::invalid_argument("VadConfig: defaultThreshold must lie in [0, 1]");
}

std::string VadConfig::description() const {
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%g", static_cast<double>(defaultThreshold));
  return std::string("defaultThreshold=") + threshold + " debugMode=" + (debugMode ? "on" : "off") +
         " computeUnits=" + coreml::computeUnitsName(computeUnits);
}

}  // namespace drovan
