// Fuzzes the bounded JSON reader with small limits, so that the nesting and size refusals are
// reached as often as ordinary parses, and decodes what it accepts through the typed view.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "foundation/JsonValue.h"
#include "foundation/PrintableText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const foundation::JsonReader reader(
      foundation::JsonReader::Options{.maxBytes = 1 << 16, .maxDepth = 16});
  try {
    const auto document = reader.readOrdered(text);
    const foundation::JsonValue root(document);
    if (root.isObject()) {
      for (const auto& [key, value] : root.members()) (void)value.isNull();
    } else if (root.isArray()) {
      for (const auto& element : root.elements()) (void)element.isNull();
    }
    (void)document.dump();
  } catch (const foundation::JsonError& error) {
    (void)foundation::printableText(error.detail());
  }
  return 0;
}
