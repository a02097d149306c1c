#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "accessibility/AccessibilityApi.h"
#include "appkit/Pasteboard.h"
#include "appkit/Workspace.h"
#include "coregraphics/EventSystem.h"
#include "translation/TranslationSession.h"
#include "vision/ImageLoader.h"
#include "vision/TextRecognizer.h"

namespace parlune::lens {

// The desktop services the commands use, made on demand so that a command touches only
// what it needs (no display connection for `ocr`, no OCR engine for `selection`).
class LensPlatform {
 public:
  virtual ~LensPlatform() = default;
  virtual std::unique_ptr<accessibility::AccessibilityApi> makeAccessibility() = 0;
  virtual std::unique_ptr<appkit::Workspace> makeWorkspace() = 0;
  // Nothing when there is no clipboard to use.
  virtual std::unique_ptr<appkit::Pasteboard> makePasteboard() = 0;
  virtual std::unique_ptr<coregraphics::EventSystem> makeEventSystem() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
  virtual std::unique_ptr<vision::ImageLoader> makeImageLoader() = 0;
  virtual std::unique_ptr<vision::TextRecognizer> makeTextRecognizer() = 0;
  virtual std::unique_ptr<translation::TranslationProvider> makeTranslationProvider() = 0;
  // Whether this system has an on-device translation service at all.
  virtual bool translationAvailable() = 0;
  // Standard input read to its end.
  virtual std::string readStandardInput() = 0;
};

}  // namespace parlune::lens
