/*
 * Turns the command line into one command, runs it against the platform's services and prints its
 * record as a single JSON line. Services are made inside the chosen branch, so a command creates
 * only what it uses. A command that ran exits with success even if its record reports a failure;
 * callers must read `ok` and `error`.
 */
#include "Entry/LensProgram.h"

#include "Recognition/TextRecognition.h"
#include "Results/JsonEncoder.h"
#include "Selection/SelectionReader.h"
#include "Translation/TranslationCommands.h"

namespace parlune::lens {
namespace {

void writeLine(const std::optional<std::string>& json, LensOutput& output) {
  // The fallback is a literal because the record itself could not be encoded; the reader still
  // gets one line of JSON.
  output.writeStandardOutput(json ? std::string_view(*json) : std::string_view(R"({"ok":false})"));
  output.writeStandardOutput("\n");
}

}  // namespace

void emitJSON(const Selection& record, LensOutput& output) {
  writeLine(encodeJSON(record), output);
}
void emitJSON(const OcrResult& record, LensOutput& output) {
  writeLine(encodeJSON(record), output);
}
void emitJSON(const TranslateStatus& record, LensOutput& output) {
  writeLine(encodeJSON(record), output);
}
void emitJSON(const TranslateResult& record, LensOutput& output) {
  writeLine(encodeJSON(record), output);
}

int runLens(const std::vector<std::string>& arguments, LensPlatform& platform, LensOutput& output) {
  const std::string command = arguments.size() >= 2 ? arguments[1] : std::string();
  if (command == "selection") {
    auto accessibility = platform.makeAccessibility();
    auto workspace = platform.makeWorkspace();
    auto events = platform.makeEventSystem();
    // The reader borrows the three services, so they are declared before it. The clipboard is
    // passed as a factory and is opened only if the reader falls back to copying.
    SelectionReader reader({*accessibility, *workspace, *events,
                            [&] { return platform.makePasteboard(); },
                            [&](std::chrono::milliseconds d) { platform.sleep(d); }});
    emitJSON(reader.readSelection(), output);
    return exitSuccess;
  }
  // A known command with too few arguments matches no branch and ends at the usage message;
  // arguments beyond those needed are ignored.
  if (command == "ocr" && arguments.size() >= 3) {
    auto loader = platform.makeImageLoader();
    auto recognizer = platform.makeTextRecognizer();
    emitJSON(recognizeText(arguments[2], *loader, *recognizer), output);
    return exitSuccess;
  }
  if (command == "translate-status" && arguments.size() >= 4) {
    auto provider = platform.makeTranslationProvider();
    emitJSON(
        translationStatus(arguments[2], arguments[3], *provider, platform.translationAvailable()),
        output);
    return exitSuccess;
  }
  if (command == "translate" && arguments.size() >= 4) {
    std::string input = platform.readStandardInput();
    auto provider = platform.makeTranslationProvider();
    emitJSON(translateTexts(arguments[2], arguments[3], input, *provider,
                            platform.translationAvailable()),
             output);
    return exitSuccess;
  }
  output.writeStandardError(usageLine);
  return exitUsage;
}

}  // namespace parlune::lens
