#pragma once

#include <string>
#include <vector>

#include "Entry/LensOutput.h"
#include "Entry/LensPlatform.h"
#include "Results/OcrResult.h"
#include "Results/Selection.h"
#include "Results/TranslateResult.h"
#include "Results/TranslateStatus.h"

namespace parlune::lens {

inline constexpr std::string_view usageLine =
    "用法：parlune-lens selection | ocr <图片> | translate-status <原文语言> <译文语言> | "
    "translate <原文语言> <译文语言>\n";

inline constexpr int exitSuccess = 0;
inline constexpr int exitUsage = 2;

// Runs the one command named by `arguments` (argument 0 is the program path), writes its
// result, and returns the exit status the process is to end with.
int runLens(const std::vector<std::string>& arguments, LensPlatform& platform, LensOutput& output);

// Writes a result record as one line of compact JSON; `{"ok":false}` when the record
// cannot be encoded.
void emitJSON(const Selection& record, LensOutput& output);
void emitJSON(const OcrResult& record, LensOutput& output);
void emitJSON(const TranslateStatus& record, LensOutput& output);
void emitJSON(const TranslateResult& record, LensOutput& output);

}  // namespace parlune::lens
