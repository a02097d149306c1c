#pragma once

#include <string_view>

namespace accessibility {

// AT-SPI counts characters (code points); the accessibility interface counts UTF-16 code
// units. These convert offsets within a UTF-8 text between the two. Offsets past the end
// map to the end.
long utf16OffsetOfCharacter(std::string_view utf8, long characterOffset);
long characterOffsetOfUtf16(std::string_view utf8, long utf16Offset);

}  // namespace accessibility
