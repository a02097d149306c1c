#pragma once

#include <exception>
#include <string>

#include "platform/Error.h"

namespace drovan {

// A cached model that was present but failed to load, and whose fresh copy could not be
// fetched. The text leads with the load failure, the real cause, and says why recovery could
// not help; a bare network error would hide the damaged file behind "could not connect".
class CacheRecoveryError : public platform::Error {
 public:
  static constexpr const char* errorDomain = "DrovanAudio.CacheRecoveryError";

  CacheRecoveryError(std::exception_ptr loadError, std::exception_ptr refetchError);

  std::exception_ptr loadError() const { return loadError_; }
  std::exception_ptr refetchError() const { return refetchError_; }

 private:
  std::exception_ptr loadError_;
  std::exception_ptr refetchError_;
};

}  // namespace drovan
