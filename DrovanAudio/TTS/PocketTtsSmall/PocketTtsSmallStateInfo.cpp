/*
 * Reads a pack's state descriptor and rejects one whose numbers contradict each other. Loading
 * parses the JSON into plain fields and then validates them, so later arithmetic can rely on them.
 * The phase calculation depends on that check, as it divides by these values without testing them.
 */
#include "TTS/PocketTtsSmall/PocketTtsSmallStateInfo.h"

#include <algorithm>

#include "TTS/PocketTTS/PocketTTSError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace drovan {

using foundation::FileManager;
using Shapes = std::map<std::string, std::vector<std::int64_t>>;

bool PocketTtsSmallStateInfo::hasFusedGenerateDecode() const {
  return std::find(functions.begin(), functions.end(), "generate_decode") != functions.end();
}

// With capacity 12 and 3 tokens per frame the cycle is 4: frames 0 to 3 keep their own number,
// frames 4 to 7 give 4 to 7, and frame 8 returns to 4. The result stays below mimiPhases, which
// validate() ties to twice the cycle.
std::int64_t PocketTtsSmallStateInfo::mimiPhase(std::int64_t frame) const noexcept {
  const std::int64_t cycle = mimiCapacity / mimiTokensPerFrame;
  return frame < cycle ? frame : cycle + frame % cycle;
}

// Only copies the fields; a descriptor made this way must still pass validate() before mimiPhase()
// is used.
PocketTtsSmallStateInfo PocketTtsSmallStateInfo::decode(const foundation::JsonValue& value) {
  PocketTtsSmallStateInfo info;
  info.functions = value.decode<std::vector<std::string>>("functions");
  info.kvCacheLen = value.decode<std::int64_t>("kv_cache_len");
  info.condPrefillTMax = value.decode<std::int64_t>("cond_prefill_t_max");
  info.mimiPhases = value.decode<std::int64_t>("mimi_phases");
  info.mimiCapacity = value.decode<std::int64_t>("mimi_capacity");
  info.mimiTokensPerFrame = value.decode<std::int64_t>("mimi_tokens_per_frame");
  info.mimiConvIO = value.decode<Shapes>("mimi_conv_io");
  info.mimiState = value.decode<Shapes>("mimi_state");
  return info;
}

// The order of the tests matters, since the first one guards the remainder and division after it.
// Evenness is tested separately because integer halving would let 9 phases pass for 8.
void PocketTtsSmallStateInfo::validate() const {
  // A cycle of at least one frame keeps mimiPhase away from a division by zero.
  const bool consistent = mimiTokensPerFrame >= 1 && mimiCapacity >= mimiTokensPerFrame &&
                          mimiCapacity % mimiTokensPerFrame == 0 && mimiPhases % 2 == 0 &&
                          mimiPhases / 2 == mimiCapacity / mimiTokensPerFrame && kvCacheLen >= 1 &&
                          condPrefillTMax >= 1;
  if (!consistent) {
    throw PocketTTSError::processingFailed(
        "pocket_state.json is inconsistent: capacity " + std::to_string(mimiCapacity) +
        ", tokens/frame " + std::to_string(mimiTokensPerFrame) + ", phases " +
        std::to_string(mimiPhases) + ", L " + std::to_string(kvCacheLen));
  }
}

PocketTtsSmallStateInfo PocketTtsSmallStateInfo::load(const std::filesystem::path& packFolder) {
  const auto file = packFolder / "pocket_state.json";
  if (!FileManager::fileExists(file)) {
    throw PocketTTSError::modelNotFound("pocket_state.json missing in " + packFolder.string());
  }
  auto info = foundation::decodeJson<PocketTtsSmallStateInfo>(FileManager::readFile(file));
  info.validate();
  return info;
}

}  // namespace drovan
