/*
 * Backs the detector's settings with the check that stops a threshold outside [0, 1], both ends
 * accepted, and with the text that VadManager logs once the check has passed.
 */
#include "VAD/Silero/VadConfig.h"

#include "Shared/Config/ConfigField.h"
#include "Shared/VoiceActivity/VadError.h"

namespace drovan {

void VadConfig::validate() const {
  // Written so that NaN fails too.
  if (!(defaultThreshold >= 0 && defaultThreshold <= 1))
    throw VadError::modelProcessingFailed("VadConfig: defaultThreshold must lie in [0, 1]");
}

std::string VadConfig::description() const {
  return "defaultThreshold=" + configfield::number(defaultThreshold) +
         " debugMode=" + configfield::flag(debugMode) +
         " computeUnits=" + coreml::computeUnitsName(computeUnits);
}

}  // namespace drovan
