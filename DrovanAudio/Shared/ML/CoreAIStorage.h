#pragma once

#include <utility>

namespace drovan {

// A mutable box shared by reference between the stages of the optional Core AI backend; it
// frees its value with itself. No lock: its owner serializes access.
template <class T>
class CoreAIStorage {
 public:
  explicit CoreAIStorage(T value) : wrappedValue(std::move(value)) {}
  T wrappedValue;
};

}  // namespace drovan
