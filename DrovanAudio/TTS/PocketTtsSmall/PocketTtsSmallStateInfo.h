#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace foundation {
class JsonValue;
}

namespace drovan {

// "pocket_state.json" of a compact pack: the functions of its stateful model, the size of
// the key/value cache held in the model state, and the Mimi decoder's phases and buffers.
struct PocketTtsSmallStateInfo {
  std::vector<std::string> functions;
  std::int64_t kvCacheLen = 0;       // positions of one session's cache
  std::int64_t condPrefillTMax = 0;  // rows one "prefill" call accepts
  std::int64_t mimiPhases = 0;       // width of the one-hot "phase" input
  std::int64_t mimiCapacity = 0;     // Mimi context, in Mimi tokens
  std::int64_t mimiTokensPerFrame = 0;
  // Convolution tensors carried from frame to frame (name → shape).
  std::map<std::string, std::vector<std::int64_t>> mimiConvIO;
  // Mimi buffers kept in the model state (name → shape).
  std::map<std::string, std::vector<std::int64_t>> mimiState;

  bool hasFusedGenerateDecode() const;
  // Frames below F = mimiCapacity / mimiTokensPerFrame are their own phase; later frames
  // cycle through F … 2F − 1. Needs a loaded (checked) descriptor.
  std::int64_t mimiPhase(std::int64_t frame) const noexcept;

  // Reads and checks the folder's "pocket_state.json": PocketTTSError modelNotFound when it
  // is missing, foundation::JsonError when malformed, PocketTTSError processingFailed when
  // its Mimi cycle, cache length or prefill length is inconsistent.
  static PocketTtsSmallStateInfo load(const std::filesystem::path& packFolder);
  static PocketTtsSmallStateInfo decode(const foundation::JsonValue& value);
  // The load check on its own.
  void validate() const;
};

}  // namespace drovan
