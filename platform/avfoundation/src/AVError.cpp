/*
 * Maps each AVError case to a numeric status and hands it, with the domain and text, to the
 * platform::Error base.
 */
#include "avf/AVError.h"

#include <utility>

namespace avf {
namespace {

// Packs the first character into the highest byte, so "fmt?" becomes 0x666D743F. The array type
// admits only four characters plus the terminator, and the unsigned casts stop sign extension from
// spilling into the other bytes.
constexpr long fourCC(const char (&s)[5]) {
  return (static_cast<long>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<long>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<long>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<long>(static_cast<unsigned char>(s[3]));
}

// unsupportedDataFormat and invalidFormat share one status, so only the stored errorCode_ tells
// them apart. Without a default case, -1 is reached only by a value outside those listed.
long statusFor(AVError::Code code) {
  switch (code) {
    case AVError::Code::fileNotFound:
      return -43;  // fnfErr
    case AVError::Code::permissionDenied:
      return fourCC("prm?");
    case AVError::Code::unsupportedFileType:
      return fourCC("typ?");
    case AVError::Code::unsupportedDataFormat:
      return fourCC("fmt?");
    case AVError::Code::invalidFile:
      return fourCC("dta?");
    case AVError::Code::readFailed:
      return fourCC("rd? ");
    case AVError::Code::invalidFormat:
      return fourCC("fmt?");
    case AVError::Code::invalidBuffer:
      return -50;  // paramErr
    case AVError::Code::conversionFailed:
      return fourCC("cnv?");
  }
  return -1;
}

}  // namespace

AVError::AVError(Code code, std::string description)
    : platform::Error(domainName(), statusFor(code), std::move(description)), errorCode_(code) {}

}  // namespace avf
