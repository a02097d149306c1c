#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/JsonValue.h"

// Text and JSON helpers shared by the Chatterbox tokenizers.
namespace drovan::chatterbox_text {

// True when the character (one grapheme cluster) has a distinct uppercase form and is already
// lowercase.
bool isLowercaseCharacter(const std::string& character);

// Runs of Unicode white space become one space; leading and trailing white space is dropped.
std::string collapseWhiteSpace(std::string_view text);

}  // namespace drovan::chatterbox_text
