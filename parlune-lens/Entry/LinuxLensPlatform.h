#pragma once

#include "Entry/LensPlatform.h"

namespace parlune::lens {

// The services of a Linux desktop: X11 (with XTest and XFixes) for the frontmost window,
// synthetic keys and the clipboard, AT-SPI 2 for accessibility, Tesseract for text
// recognition and Apertium for translation.
class LinuxLensPlatform : public LensPlatform {
 public:
  std::unique_ptr<accessibility::AccessibilityApi> makeAccessibility() override;
  std::unique_ptr<appkit::Workspace> makeWorkspace() override;
  std::unique_ptr<appkit::Pasteboard> makePasteboard() override;
  std::unique_ptr<coregraphics::EventSystem> makeEventSystem() override;
  void sleep(std::chrono::milliseconds duration) override;
  std::unique_ptr<vision::ImageLoader> makeImageLoader() override;
  std::unique_ptr<vision::TextRecognizer> makeTextRecognizer() override;
  std::unique_ptr<translation::TranslationProvider> makeTranslationProvider() override;
  bool translationAvailable() override { return true; }
  std::string readStandardInput() override;
};

}  // namespace parlune::lens
