#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Engine/LocalASR.h"

namespace parlune {

// The value after the first occurrence of `name` anywhere in `args` (program path included);
// absent when `name` is missing or last.
std::optional<std::string> optionValue(const std::vector<std::string>& args,
                                       const std::string& name);

// Signed 32-bit decimal ("+7", "-3"); anything else, including overflow, gives 0.
std::int32_t parseLangId(const std::string& text);

// Runs one command and returns the exit status. Status and progress lines go to `out`; a
// failure writes exactly one line to `err` and returns 1.
int runCommandLine(const std::vector<std::string>& args, std::FILE* out = stdout,
                   std::FILE* err = stderr);
// The same with the models kept in another folder and fetched from other sites.
int runCommandLine(const std::vector<std::string>& args, const LocalASR::Setup& setup,
                   std::FILE* out, std::FILE* err);

}  // namespace parlune
