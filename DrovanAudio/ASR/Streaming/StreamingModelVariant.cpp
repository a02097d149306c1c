/*
 * Describes the live model variants in one constexpr table and builds a recognizer from a
 * variant's row. The accessors index that table by enum value, while the lookups from text scan it
 * for an equal string. createManager() picks the recognizer class by family, and within the
 * unified family by whether unifiedConfig() yields a geometry. A new variant therefore needs an
 * enum value and a row at the same position.
 */
#include "ASR/Streaming/StreamingModelVariant.h"

#include "ASR/Streaming/Eou/StreamingEouAsrManager.h"
#include "ASR/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "ASR/Streaming/Unified/StreamingUnifiedAsrManager.h"
#include "ASR/Streaming/Unified/UnifiedAsrManager.h"
#include "Shared/ML/ModelLoading.h"
#include "coreml/MLModelConfiguration.h"

namespace drovan {

namespace {

using V = StreamingModelVariant;
using Family = StreamingModelVariant::EngineFamily;

// Which of the geometry fields are filled depends on `family`: `eou` for parakeetEou, `nemotron`
// for nemotron, the two frame counts for parakeetUnified. createManager() relies on this and
// dereferences `eou` without a check.
struct VariantRow {
  V::Value value;
  std::string_view raw;
  std::string_view displayName;
  Family family;
  Repo::Value repo;
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
  // Unified chunk and right look-ahead frames; 0 for other families.
  int unifiedChunk;
  int unifiedRight;
};

constexpr auto none = std::nullopt;
// Rows stand in the order of the enum, because row() uses the value as an index. For the streaming
// unified rows, chunk plus look-ahead frames of 80 ms give the latency in the name: 13 + 13 is 26
// frames or 2080 ms, 7 + 7 is 1120 ms, 2 + 2 is 320 ms and 7 + 1 is 640 ms.
constexpr std::array<VariantRow, 11> variantTable = {{
    {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
     Repo::parakeetEou160, StreamingChunkSize::ms160, none, 0, 0},
    {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
     Repo::parakeetEou320, StreamingChunkSize::ms320, none, 0, 0},
    {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Family::parakeetEou,
     Repo::parakeetEou1280, StreamingChunkSize::ms1280, none, 0, 0},
    {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Family::nemotron,
     Repo::nemotronStreaming2240, none, NemotronChunkSize::ms2240, 0, 0},
    {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
     Repo::nemotronStreaming1120, none, NemotronChunkSize::ms1120, 0, 0},
    {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron,
     Repo::nemotronStreaming560, none, NemotronChunkSize::ms560, 0, 0},
    {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)",
     Family::parakeetUnified, Repo::parakeetUnified, none, none, 13, 13},
    {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)",
     Family::parakeetUnified, Repo::parakeetUnified, none, none, 7, 7},
    {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)",
     Family::parakeetUnified, Repo::parakeetUnified, none, none, 2, 2},
    {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)",
     Family::parakeetUnified, Repo::parakeetUnified, none, none, 7, 1},
    {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s",
     "Parakeet Unified 0.6B (offline 15s batch)", Family::parakeetUnified, Repo::parakeetUnified,
     none, none, 13, 13},
}};

// Stops the build when a row is out of place. Otherwise a reordered enum would quietly give one
// variant the names, repository and geometry of another.
static_assert([] {
  for (std::size_t i = 0; i < variantTable.size(); ++i) {
    if (static_cast<std::size_t>(variantTable[i].value) != i) return false;
  }
  return true;
}());

// at() throws std::out_of_range for a number cast to Value that has no row.
const VariantRow& row(V::Value value) { return variantTable.at(static_cast<std::size_t>(value)); }

// Kept in the order of EngineFamily, since rawValue(EngineFamily) reads it by position; only the
// lookup from text would work in another order.
constexpr std::array<std::pair<Family, std::string_view>, 3> familyTable = {{
    {Family::parakeetEou, "parakeet-eou"},
    {Family::nemotron, "nemotron"},
    {Family::parakeetUnified, "parakeet-unified"},
}};

}  // namespace

std::optional<StreamingModelVariant> StreamingModelVariant::fromRawValue(std::string_view raw) {
  for (const auto& entry : variantTable) {
    if (entry.raw == raw) return StreamingModelVariant(entry.value);
  }
  return std::nullopt;
}

std::optional<StreamingModelVariant::EngineFamily> StreamingModelVariant::engineFamilyFromRawValue(
    std::string_view raw) {
  for (const auto& [family, text] : familyTable) {
    if (text == raw) return family;
  }
  return std::nullopt;
}

std::string_view StreamingModelVariant::rawValue(EngineFamily family) {
  return familyTable.at(static_cast<std::size_t>(family)).second;
}

std::string_view StreamingModelVariant::rawValue() const { return row(value_).raw; }
std::string_view StreamingModelVariant::displayName() const { return row(value_).displayName; }
StreamingModelVariant::EngineFamily StreamingModelVariant::engineFamily() const {
  return row(value_).family;
}
Repo StreamingModelVariant::repo() const { return Repo(row(value_).repo); }
std::optional<StreamingChunkSize> StreamingModelVariant::eouChunkSize() const {
  return row(value_).eou;
}
std::optional<NemotronChunkSize> StreamingModelVariant::nemotronChunkSize() const {
  return row(value_).nemotron;
}

std::optional<UnifiedConfig> StreamingModelVariant::unifiedConfig() const {
  const auto& entry = row(value_);
  // The offline variant has to be excluded by value: its family and its 13/13 frames are the same
  // as those of parakeetUnified2080ms, so the row alone does not tell the two apart.
  if (entry.family != Family::parakeetUnified || value_ == parakeetUnifiedOffline15s) {
    return std::nullopt;
  }
  return UnifiedConfig::parakeetEnglish(entry.unifiedChunk, entry.unifiedRight);
}

std::unique_ptr<StreamingAsrManager> StreamingModelVariant::createManager(
    std::shared_ptr<coreml::MLModelConfiguration> configuration) const {
  if (!configuration) configuration = ModelLoading::configuration(coreml::MLComputeUnits::all);
  const auto& entry = row(value_);
  switch (entry.family) {
    case Family::parakeetEou:
      // The dereference holds because all three parakeetEou rows set `eou`.
      return std::make_unique<StreamingEouAsrManager>(configuration, *entry.eou, 1280, false);
    case Family::nemotron:
      return std::make_unique<StreamingNemotronAsrManager>(configuration, entry.nemotron);
    case Family::parakeetUnified:
      // Two recognizer classes serve this family, so the choice is left to the code behind the
      // switch.
      break;
  }
  // parakeetUnified640ms, for example, gets 7/1 here and becomes a streaming recognizer, while
  // parakeetUnifiedOffline15s gets nothing and falls through to the batch one.
  if (const auto unified = unifiedConfig()) {
    return std::make_unique<StreamingUnifiedAsrManager>(configuration, *unified,
                                                        UnifiedEncoderPrecision::int8);
  }
  // The offline variant: 15 s windows, built with the 13/13 geometry it has no table entry for.
  return std::make_unique<UnifiedAsrManager>(
      configuration, UnifiedConfig::parakeetEnglish(entry.unifiedChunk, entry.unifiedRight),
      UnifiedEncoderPrecision::int8);
}

}  // namespace drovan
