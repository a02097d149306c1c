#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drovan {

// How the valid length of a window is told to the models in one inference attempt: a set of
// flags, empty for the window's actual length.
struct InferenceLengthPolicy {
  std::int64_t rawValue = 0;

  static constexpr std::int64_t encoderFullBit = 1;
  static constexpr std::int64_t preprocessorFullBit = 2;
  static constexpr std::int64_t trimmedTailBit = 4;
  static InferenceLengthPolicy encoderFull() { return {encoderFullBit}; }
  static InferenceLengthPolicy preprocessorFull() { return {preprocessorFullBit}; }
  static InferenceLengthPolicy trimmedTail() { return {trimmedTailBit}; }
  // The attempts of the empty-decode recovery, in order.
  static const std::vector<InferenceLengthPolicy>& recoveryOrder();

  bool contains(InferenceLengthPolicy member) const {
    return (rawValue & member.rawValue) == member.rawValue;
  }
  bool isEmpty() const { return rawValue == 0; }
  InferenceLengthPolicy operator|(InferenceLengthPolicy o) const { return {rawValue | o.rawValue}; }
  InferenceLengthPolicy operator&(InferenceLengthPolicy o) const { return {rawValue & o.rawValue}; }
  InferenceLengthPolicy operator^(InferenceLengthPolicy o) const { return {rawValue ^ o.rawValue}; }
  void insert(InferenceLengthPolicy member) { rawValue |= member.rawValue; }
  void remove(InferenceLengthPolicy member) { rawValue &= ~member.rawValue; }
  bool isSubset(InferenceLengthPolicy of) const { return (rawValue & ~of.rawValue) == 0; }
  bool isSuperset(InferenceLengthPolicy of) const { return of.isSubset(*this); }
  // "encoderFull+preprocessorFull+trimmedTail" for the members present; "actual" for none.
  std::string description() const;
  bool operator==(const InferenceLengthPolicy&) const = default;
};

}  // namespace drovan
