#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/Error.h"

namespace coreml {
class MLModel;
struct MLModelDescription;
}  // namespace coreml

namespace drovan {

// The Mimi decoder's audio output and, for each streaming-state input, the output that holds
// its value for the next frame. Built once per loaded decoder.
struct PocketTtsMimiKeys {
  class DiscoveryError : public platform::Error {
   public:
    enum class Kind { unmatchedStateInput, missingAudioOutput };
    static DiscoveryError unmatchedStateInput(const std::string& name,
                                              const std::vector<std::int64_t>& shape);
    static DiscoveryError missingAudioOutput();
    Kind errorCase() const noexcept { return kind_; }

   private:
    DiscoveryError(Kind kind, std::string description);
    Kind kind_;
  };

  struct StatePair {
    std::string input;
    std::string output;
    bool operator==(const StatePair&) const = default;
  };

  std::string audioOutput;
  std::vector<StatePair> stateMapping;  // canonical state order
  // Every multi-array input but "latent", with its declared shape.
  std::map<std::string, std::vector<std::int64_t>> stateShapes;

  // The 24 state names in pairing order.
  static const std::vector<std::string>& canonicalStateOrder();

  static PocketTtsMimiKeys discover(const coreml::MLModelDescription& description);
  static PocketTtsMimiKeys discover(const coreml::MLModel& model);
};

}  // namespace drovan
