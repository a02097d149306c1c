#include "TTS/StyleTTS2/StyleTTS2Error.h"

#include "TTS/StyleTTS2/StyleTTS2Constants.h"

// The one case whose text takes the engine's bucket sizes; the rest of the error is made with
// the shared types.
namespace drovan {

StyleTTS2Error StyleTTS2Error::noBucketAvailable(long long tokenCount) {
  const auto& buckets = StyleTTS2Constants::bucketTokenSizes;
  const long long largest = buckets.empty() ? 0 : buckets.back();
  StyleTTS2Error error(Kind::noBucketAvailable,
                       "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                           " tokens (max bucket = " + std::to_string(largest) + ").");
  error.tokenCount_ = tokenCount;
  error.maxLength_ = largest;
  return error;
}

}  // namespace drovan
