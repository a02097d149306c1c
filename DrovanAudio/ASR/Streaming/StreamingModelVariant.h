#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ASR/Streaming/Eou/StreamingChunkSize.h"
#include "ASR/Streaming/Nemotron/NemotronChunkSize.h"
#include "ASR/Streaming/Unified/UnifiedConfig.h"
#include "Shared/Catalogue/Repo.h"

namespace coreml {
class MLModelConfiguration;
}

namespace drovan {

class StreamingAsrManager;

// The live model variants and a factory building a ready-to-load recognizer for each.
class StreamingModelVariant {
 public:
  enum Value {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
  };

  enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

  static constexpr std::array<Value, 11> allCases = {
      parakeetEou160ms,     parakeetEou320ms,     parakeetEou1280ms,        nemotron2240ms,
      nemotron1120ms,       nemotron560ms,        parakeetUnified2080ms,    parakeetUnified1120ms,
      parakeetUnified320ms, parakeetUnified640ms, parakeetUnifiedOffline15s};

  constexpr StreamingModelVariant(Value value) : value_(value) {}  // NOLINT: an enum value
  constexpr operator Value() const { return value_; }              // NOLINT: switchable

  // Exact, case-sensitive match against the raw values; nothing for any other text.
  static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
  static std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view raw);
  static std::string_view rawValue(EngineFamily family);

  // For example "parakeet-eou-320ms".
  std::string_view rawValue() const;
  // For example "Parakeet EOU 120M (320ms)".
  std::string_view displayName() const;
  EngineFamily engineFamily() const;
  Repo repo() const;
  std::optional<StreamingChunkSize> eouChunkSize() const;
  std::optional<NemotronChunkSize> nemotronChunkSize() const;
  // Set for the four streaming unified variants only (not for the offline one).
  std::optional<UnifiedConfig> unifiedConfig() const;

  // Builds the variant's recognizer unloaded, touching no file. A null configuration becomes
  // one with system defaults (compute units `all`), so the recognizer never picks its own
  // default.
  std::unique_ptr<StreamingAsrManager> createManager(
      std::shared_ptr<coreml::MLModelConfiguration> configuration = nullptr) const;

 private:
  Value value_;
};

}  // namespace drovan
