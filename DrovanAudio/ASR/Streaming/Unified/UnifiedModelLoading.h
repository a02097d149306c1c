#pragma once

#include <filesystem>
#include <memory>

#include "ASR/Streaming/Unified/UnifiedVocabularyBoost.h"
#include "Shared/Catalogue/UnifiedModelFamily.h"

namespace coreml {
class MLModel;
class MLModelConfiguration;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

class AppLogger;
class VocabularyBoostingSession;
class DownloadConfig;
struct UnifiedConfig;

// Loading steps both unified recognizers share.
namespace unified {

// The recognizers' own default: Neural Engine and CPU, low-precision GPU accumulation allowed.
std::shared_ptr<coreml::MLModelConfiguration> defaultConfiguration();
// Decoder and joint run on the CPU.
std::shared_ptr<coreml::MLModelConfiguration> cpuOnlyConfiguration();
// Loads an encoder bundle with `configuration`, except that an int8 encoder asked to run on
// all compute units runs on CPU and Neural Engine instead. An int8 load failure is logged with
// the advice to use the fp16 encoder, then thrown.
std::shared_ptr<coreml::MLModel> loadEncoder(
    const std::filesystem::path& path, UnifiedEncoderPrecision precision,
    const std::shared_ptr<coreml::MLModelConfiguration>& configuration, const AppLogger& logger);
// The int32 [1] "prompt_id" input of the multilingual family; null for the English one.
std::shared_ptr<coreml::MLMultiArray> promptIdArray(const UnifiedModelFamily& family);
// 1 800 s request time-out, 1 MiB per 120 s stall rule, 4 files at once.
DownloadConfig downloadConfig();
// ASRError.processingFailed unless the geometry can be streamed: positive sample rate, frame
// size and chunk, non-negative context and look-ahead, a window the mel front end can hold.
void requireStreamingGeometry(const UnifiedConfig& config);
// The same for 15 s windows: a positive sample rate, a frame no longer than 15 s.
void requireBatchGeometry(const UnifiedConfig& config);
UnifiedVocabularyBoost::Rescorer sessionRescorer(
    std::shared_ptr<const VocabularyBoostingSession> session);

}  // namespace unified
}  // namespace drovan
