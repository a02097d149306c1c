#pragma once

// The grammar-based normalization of `text` in `language`, through the library's exported
// entry point, as the speech front ends call it.

#include <string>

#include "nemo_text_processing.h"

namespace textproc::testing {

inline std::string spokenForm(const std::string& text, const char* language) {
  char* out = nemo_tn_fst(text.c_str(), language);
  if (out == nullptr) return "<null>";
  std::string result(out);
  nemo_free_string(out);
  return result;
}

}  // namespace textproc::testing
