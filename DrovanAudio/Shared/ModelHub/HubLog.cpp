/*
 * Converts the level by its number, so an enumerator inserted in only one of the two enums shifts
 * meanings.
 */
#include "Shared/ModelHub/HubLog.h"

#include "Shared/Logging/AppLogger.h"
#include "foundation/PrintableText.h"

namespace drovan {

void hubLog(HubLogLevel level, const std::string& category, const std::string& message) {
  AppLogger(category).log(static_cast<AppLogger::Level>(static_cast<int>(level)),
                          foundation::printableText(message));
}

}  // namespace drovan
