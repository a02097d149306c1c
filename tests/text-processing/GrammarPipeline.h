#pragma once

// Runs the built grammar members the way the library's driver does (classify, verbalize each
// token, join, post-process), straight through OpenFST, so that the grammar data can be
// checked on its own. Compiled as C++17 with OpenFST.

#include <optional>
#include <string>

namespace textproc::testing {

// The best output of the grammar member `name` ("en_classify.fst") for `text`, or nothing
// when the grammar does not accept it.
std::optional<std::string> applyGrammar(const std::string& name, const std::string& text);

// The spoken form of `text` in `language` ("en", "de", ...); the input when the classifier
// rejects it.
std::string speak(const std::string& language, const std::string& text);

}  // namespace textproc::testing
