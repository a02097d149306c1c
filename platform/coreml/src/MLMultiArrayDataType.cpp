/*
 * Gives the size in bytes and the printable name of a multi-array element type. The size also
 * serves as the validity test: a value outside the enumeration has size 0, so a new enumerator
 * needs a case in both switches.
 */
#include "coreml/MLMultiArrayDataType.h"

namespace coreml {

std::size_t elementSize(MLMultiArrayDataType type) noexcept {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return 2;
    case MLMultiArrayDataType::float32:
      return 4;
    case MLMultiArrayDataType::float64:
      return 8;
    case MLMultiArrayDataType::int32:
      return 4;
  }
  return 0;
}

bool isKnownDataType(MLMultiArrayDataType type) noexcept { return elementSize(type) != 0; }

std::string dataTypeName(MLMultiArrayDataType type) {
  switch (type) {
    case MLMultiArrayDataType::float16:
      return "float16";
    case MLMultiArrayDataType::float32:
      return "float32";
    case MLMultiArrayDataType::float64:
      return "float64";
    case MLMultiArrayDataType::int32:
      return "int32";
  }
  return std::to_string(static_cast<long>(type));
}

}  // namespace coreml
