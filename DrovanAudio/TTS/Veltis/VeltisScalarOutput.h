#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace drovan {

// A growing run of output scalars with the tidying that the Veltis scalar pass relies on:
// appending "." or "," first strips the whitespace and most ASCII punctuation before it
// ("Wait..." ends as "Wait.", "end ," as "end,"), while quotes, "#", "%", "&", "+", "@" and a
// "$" after a digit stay ("50% ." gives "50%.").
class VeltisScalarOutput {
 public:
  void append(char32_t scalar);
  // A space unless the output is empty or already ends with whitespace.
  void ensureSpace();
  // ensureSpace, the words scalar by scalar (through append), ensureSpace.
  void appendWords(std::string_view asciiWords);
  void appendScalars(std::u32string_view scalars);
  void removeTrailingWhitespace();
  void removeLast() { scalars_.pop_back(); }

  bool empty() const { return scalars_.empty(); }
  char32_t last() const { return scalars_.back(); }
  const std::u32string& scalars() const { return scalars_; }
  std::u32string take() { return std::move(scalars_); }

 private:
  void cleanTailBeforeStop();

  std::u32string scalars_;
};

}  // namespace drovan
