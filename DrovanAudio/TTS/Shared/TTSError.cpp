/*
 * Composes the generic synthesis error's sentence from its case and detail text, and stores both
 * beside it.
 */
#include "TTS/Shared/TTSError.h"

namespace drovan {
namespace {

std::string describe(TTSError::Kind kind, const std::string& detail) {
  switch (kind) {
    case TTSError::Kind::downloadFailed:
      return "Download failed: " + detail;
    case TTSError::Kind::corruptedModel:
      return "Model " + detail + " is corrupted";
    case TTSError::Kind::modelNotFound:
      return "Model " + detail + " not found";
    case TTSError::Kind::processingFailed:
      return "Processing failed: " + detail;
  }
  // Reached only by a Kind value outside the four cases.
  return detail;
}

}  // namespace

// The base class is initialized before the members, so describe() reads detail before it is moved
// from.
TTSError::TTSError(Kind kind, std::string detail)
    : platform::Error("DrovanAudio.TTSError", static_cast<long>(kind), describe(kind, detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

}  // namespace drovan
