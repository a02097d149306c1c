/*
 * Supplies the Linux implementations behind the platform interface. Each factory builds a new
 * object that the caller owns, and nothing is cached here, so two calls give two independent
 * services.
 */
#include "Entry/LinuxLensPlatform.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "accessibility/LinuxAccessibility.h"
#include "appkit/X11Pasteboard.h"
#include "appkit/X11Workspace.h"
#include "coregraphics/X11EventSystem.h"
#include "translation/ApertiumTranslation.h"
#include "vision/TesseractTextRecognizer.h"

namespace parlune::lens {

std::unique_ptr<accessibility::AccessibilityApi> LinuxLensPlatform::makeAccessibility() {
  return std::make_unique<accessibility::LinuxAccessibility>();
}

std::unique_ptr<appkit::Workspace> LinuxLensPlatform::makeWorkspace() {
  return std::make_unique<appkit::X11Workspace>();
}

// Unlike the other factories this goes through `open()`, whose result may be null when there is no
// clipboard; callers check before use.
std::unique_ptr<appkit::Pasteboard> LinuxLensPlatform::makePasteboard() {
  return appkit::X11Pasteboard::open();
}

std::unique_ptr<coregraphics::EventSystem> LinuxLensPlatform::makeEventSystem() {
  return std::make_unique<coregraphics::X11EventSystem>();
}

void LinuxLensPlatform::sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

std::unique_ptr<vision::ImageLoader> LinuxLensPlatform::makeImageLoader() {
  return std::make_unique<vision::ImageLoader>();
}

std::unique_ptr<vision::TextRecognizer> LinuxLensPlatform::makeTextRecognizer() {
  return std::make_unique<vision::TesseractTextRecognizer>();
}

std::unique_ptr<translation::TranslationProvider> LinuxLensPlatform::makeTranslationProvider() {
  return std::make_unique<translation::ApertiumTranslation>();
}

// Collects input in chunks of up to 64 KiB until end of file. Bytes are appended by count, so
// embedded zero bytes survive.
std::string LinuxLensPlatform::readStandardInput() {
  std::string input;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
      input.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any data arrived; try again instead of ending early.
      continue;
    } else {
      // End of file and a read error both end here, keeping what was read so far.
      break;
    }
  }
  return input;
}

}  // namespace parlune::lens
