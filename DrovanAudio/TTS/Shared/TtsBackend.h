#pragma once

namespace drovan {

// The synthesis engines of the toolkit, in their fixed order.
enum class TtsBackend {
  pocketTts,
  pocketTtsSmall,
  kokoroAne,
  styletts2,
  supertonic3,
  luxtts,
  neuTts,
  brennic,
  chatterbox,
  chatterboxNano,
  orvessa,
};

}  // namespace drovan
