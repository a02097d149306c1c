// Signals longer than one model window go to the long-audio window processing.
#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/ParakeetRunner.h"

namespace drovan {

ASRResult AsrManager::transcribeLongSignal(std::shared_ptr<const AudioSampleSource> source,
                                           std::int64_t totalSamples,
                                           std::chrono::steady_clock::time_point startTime,
                                           std::optional<Language> language) {
  ChunkProcessor processor(std::move(source), totalSamples, AppLogger("ChunkProcessor"), 2.0, 1280,
                           0);
  // Reports reach the emitter only while it exists; a late report from a window task is
  // dropped.
  std::weak_ptr<ProgressEmitter> emitter = progressEmitter_;
  auto progress = [emitter](double fraction) {
    if (auto e = emitter.lock()) e->reportProgress(fraction);
  };
  // The window work gets what it needs of the manager as a value, so the lock stays held.
  ChunkProcessor::Context context{runner_, config_, usesMelChunkContextLocked(), windowHandler_};
  return processor.process(context, startTime, progress, language);
}

}  // namespace drovan
