/*
 * Joins a load failure and the failed refetch into one error.
 */
#include "Shared/ModelHub/CacheRecoveryError.h"

#include "Shared/ModelHub/DownloadError.h"

namespace drovan {

// The base is initialised first, so both descriptions are read before the pointers are moved into
// the fields.
CacheRecoveryError::CacheRecoveryError(std::exception_ptr loadError,
                                       std::exception_ptr refetchError)
    : platform::Error(errorDomain, 1,
                      errorDescription(loadError) +
                          " (the cached copy was removed; fetching it again failed: " +
                          errorDescription(refetchError) + ")"),
      loadError_(std::move(loadError)),
      refetchError_(std::move(refetchError)) {}

}  // namespace drovan
