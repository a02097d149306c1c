#pragma once

#include <cstdint>
#include <string>

namespace foundation {

// printf-style formatting into a string ("%.2f", "%.1f%%", "%d"); always with "." as the
// decimal separator whatever the process locale. The format must be a literal the caller
// controls, never outside text.
std::string stringFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The platform's default text of a double: the shortest digits that read back to the same
// value, integral values with ".0" ("48000.0", "-0.0"), plain decimals from 0.0001 up to
// 2^53 and the exponent form outside that range with a signed, at least two-digit exponent
// ("1e-05", "1.5e+16", "5e-324"); "inf", "-inf" and "nan".
std::string doubleDescription(double value);
// The same rules for a 32-bit float, whose plain-decimal range ends at 2^24 ("0.1" for 0.1f,
// "16777216.0", "1.6777218e+07").
std::string floatDescription(float value);

// A byte count in the platform's memory style: binary units (1 KB = 1024 bytes), no
// fraction for bytes and KB, one for MB, two from GB up, trailing zeros dropped, grouping
// commas in the integer part: "Zero KB", "1 byte", "512 bytes", "1.5 MB", "16 GB",
// "15.63 GB".
std::string byteCountMemoryStyle(std::uint64_t bytes);

}  // namespace foundation
