/*
 * Lets a test run lens code without real services, waiting or real streams, then check what it
 * did. The test sets up the public fakes and input fields first, passes the platform and output
 * in, and afterwards reads the counters and captured text.
 */
#pragma once

#include <memory>
#include <string>

#include "Entry/LensOutput.h"
#include "Entry/LensPlatform.h"
#include "accessibility/FakeAccessibility.h"
#include "appkit/FakePasteboard.h"
#include "appkit/FakeWorkspace.h"
#include "coregraphics/FakeEventSystem.h"
#include "translation/FakeTranslation.h"
#include "vision/FakeTextRecognizer.h"

namespace parlune::lens::testing {

// Hands out forwarding wrappers around fakes the test keeps, and counts what was made.
class FakeLensPlatform : public LensPlatform {
 public:
  std::unique_ptr<accessibility::AccessibilityApi> makeAccessibility() override;
  std::unique_ptr<appkit::Workspace> makeWorkspace() override;
  std::unique_ptr<appkit::Pasteboard> makePasteboard() override;
  std::unique_ptr<coregraphics::EventSystem> makeEventSystem() override;
  // Returns at once and only adds up the time: sleeps of 50 ms and 30 ms leave slept at 80 ms.
  void sleep(std::chrono::milliseconds duration) override { slept += duration; }
  std::unique_ptr<vision::ImageLoader> makeImageLoader() override;
  std::unique_ptr<vision::TextRecognizer> makeTextRecognizer() override;
  std::unique_ptr<translation::TranslationProvider> makeTranslationProvider() override;
  bool translationAvailable() override { return translationServicePresent; }
  // The text is not used up: a second read returns all of it again, and only stdinReads shows the
  // repeat.
  std::string readStandardInput() override {
    ++stdinReads;
    return standardInput;
  }

  accessibility::FakeAccessibility accessibility;
  appkit::FakeWorkspace workspace;
  appkit::FakePasteboard pasteboard;
  coregraphics::FakeEventSystem events;
  vision::FakeImageLoader images;
  vision::FakeTextRecognizer recognizer;
  translation::FakeTranslation translator;
  // Only translationAvailable reports this; makeTranslationProvider still returns a provider when
  // it is false.
  bool translationServicePresent = true;
  std::string standardInput;
  int stdinReads = 0;
  int servicesMade = 0;
  std::chrono::milliseconds slept{0};
};

// Collects both output streams, each write kept apart.
class CapturedOutput : public LensOutput {
 public:
  // Stores a copy, because the view's bytes need not outlive the call.
  void writeStandardOutput(std::string_view bytes) override { out.emplace_back(bytes); }
  void writeStandardError(std::string_view bytes) override { err.emplace_back(bytes); }
  std::string stdoutText() const;
  std::string stderrText() const;
  // Order is kept within each stream, but not between the two.
  std::vector<std::string> out, err;
};

}  // namespace parlune::lens::testing
