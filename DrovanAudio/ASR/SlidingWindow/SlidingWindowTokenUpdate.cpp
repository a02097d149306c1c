/*
 * Builds the error's generic description from its domain and numeric case code, and keeps the case
 * for later comparison.
 */
#include "ASR/SlidingWindow/SlidingWindowTokenUpdate.h"

#include <string>

namespace drovan {

SlidingWindowTokenStreamError::SlidingWindowTokenStreamError(Case c)
    : platform::Error(errorDomain, static_cast<long>(c),
                      std::string("The operation couldn\u2019t be completed. (") + errorDomain +
                          " error " + std::to_string(static_cast<int>(c)) + ".)"),
      case_(c) {}

}  // namespace drovan
