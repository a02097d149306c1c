// Fuzzes the CTC vocabulary reader: the input is a "vocab.json" text, parsed by the JSON
// reader the loader uses and turned into a vocabulary. Build and run as described in
// ../CMakeLists.txt.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ASR/CustomVocabulary/CtcVocabulary.h"
#include "foundation/JsonReader.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto json =
        foundation::JsonReader().read(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto vocabulary = drovan::ctcVocabularyFromJson(json, "vocab.json");
    if (vocabulary.empty()) __builtin_trap();  // an empty vocabulary is always refused
  } catch (const platform::Error&) {
  }
  return 0;
}
