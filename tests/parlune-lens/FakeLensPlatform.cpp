/*
 * Gives the code under test service objects it can own and destroy while the fakes behind them
 * stay with the platform. Each factory adds one to servicesMade and returns a new wrapper holding
 * a reference to the matching fake member. The wrappers keep no state of their own, so two
 * wrappers of one service share what the fake holds, and the test can still inspect it after both
 * are gone. The platform must therefore outlive every wrapper it hands out.
 */
#include "FakeLensPlatform.h"

namespace parlune::lens::testing {
namespace {

// Passes calls and results through unchanged, so an empty optional or a false from the fake
// reaches the caller as such.
class AccessibilityForward : public accessibility::AccessibilityApi {
 public:
  explicit AccessibilityForward(accessibility::AccessibilityApi& t) : t_(t) {}
  bool isProcessTrusted() override { return t_.isProcessTrusted(); }
  accessibility::AXUIElementRef systemWideElement() override { return t_.systemWideElement(); }
  accessibility::AXUIElementRef applicationElement(long pid) override {
    return t_.applicationElement(pid);
  }
  std::optional<accessibility::AXAttributeValue> copyAttributeValue(
      const accessibility::AXUIElementRef& e, const std::string& a) override {
    return t_.copyAttributeValue(e, a);
  }
  std::optional<accessibility::AXAttributeValue> copyParameterizedAttributeValue(
      const accessibility::AXUIElementRef& e, const std::string& a,
      const accessibility::AXAttributeValue& p) override {
    return t_.copyParameterizedAttributeValue(e, a, p);
  }
  bool setAttributeValue(const accessibility::AXUIElementRef& e, const std::string& a,
                         bool v) override {
    return t_.setAttributeValue(e, a, v);
  }

 private:
  // A reference, not an owner: destroying the wrapper leaves the fake alive.
  accessibility::AccessibilityApi& t_;
};

class WorkspaceForward : public appkit::Workspace {
 public:
  explicit WorkspaceForward(appkit::Workspace& t) : t_(t) {}
  std::optional<appkit::RunningApplication> frontmostApplication() override {
    return t_.frontmostApplication();
  }

 private:
  appkit::Workspace& t_;
};

// Contents and change count are read from the fake on each call and never cached here, so a change
// the test makes directly on the fake is visible through wrappers made earlier.
class PasteboardForward : public appkit::Pasteboard {
 public:
  explicit PasteboardForward(appkit::Pasteboard& t) : t_(t) {}
  long changeCount() override { return t_.changeCount(); }
  std::vector<appkit::PasteboardItem> items() override { return t_.items(); }
  std::optional<std::string> stringForType(const appkit::PasteboardType& type) override {
    return t_.stringForType(type);
  }
  void clearContents() override { t_.clearContents(); }
  bool writeObjects(const std::vector<appkit::PasteboardItem>& items) override {
    return t_.writeObjects(items);
  }
  void restoreIfChangedLater(const std::vector<appkit::PasteboardItem>& saved) override {
    t_.restoreIfChangedLater(saved);
  }

 private:
  appkit::Pasteboard& t_;
};

class EventsForward : public coregraphics::EventSystem {
 public:
  explicit EventsForward(coregraphics::EventSystem& t) : t_(t) {}
  coregraphics::EventFlags flagsState() override { return t_.flagsState(); }
  // The event source comes straight from the fake and belongs to the caller; it does not count
  // towards servicesMade.
  std::unique_ptr<coregraphics::EventSource> makeEventSource() override {
    return t_.makeEventSource();
  }

 private:
  coregraphics::EventSystem& t_;
};

class LoaderForward : public vision::ImageLoader {
 public:
  explicit LoaderForward(vision::ImageLoader& t) : t_(t) {}
  std::optional<vision::CGImage> load(const std::string& path) override { return t_.load(path); }

 private:
  vision::ImageLoader& t_;
};

class RecognizerForward : public vision::TextRecognizer {
 public:
  explicit RecognizerForward(vision::TextRecognizer& t) : t_(t) {}
  // The request is handed on by non-const reference, so whatever the fake stores in it lands in
  // the caller's own object.
  void perform(vision::RecognizeTextRequest& r, const vision::CGImage& i) override {
    t_.perform(r, i);
  }

 private:
  vision::TextRecognizer& t_;
};

// Language availability and session objects come from the fake unwrapped, and servicesMade counts
// only the provider.
class TranslatorForward : public translation::TranslationProvider {
 public:
  explicit TranslatorForward(translation::TranslationProvider& t) : t_(t) {}
  std::unique_ptr<translation::LanguageAvailability> makeLanguageAvailability() override {
    return t_.makeLanguageAvailability();
  }
  // Here t is the second language, while t_ is the wrapped provider. Both languages have the same
  // type, so swapping s and t would still compile and silently reverse the pair.
  std::unique_ptr<translation::TranslationSession> makeSession(
      const translation::LanguageIdentifier& s, const translation::LanguageIdentifier& t) override {
    return t_.makeSession(s, t);
  }

 private:
  translation::TranslationProvider& t_;
};

}  // namespace

// The count rises per call, not per kind of service: asking twice adds two, though both wrappers
// lead to one fake. In the body, the argument accessibility is the data member, while in the
// return type the same word names the namespace.
std::unique_ptr<accessibility::AccessibilityApi> FakeLensPlatform::makeAccessibility() {
  ++servicesMade;
  return std::make_unique<AccessibilityForward>(accessibility);
}
std::unique_ptr<appkit::Workspace> FakeLensPlatform::makeWorkspace() {
  ++servicesMade;
  return std::make_unique<WorkspaceForward>(workspace);
}
std::unique_ptr<appkit::Pasteboard> FakeLensPlatform::makePasteboard() {
  ++servicesMade;
  return std::make_unique<PasteboardForward>(pasteboard);
}
std::unique_ptr<coregraphics::EventSystem> FakeLensPlatform::makeEventSystem() {
  ++servicesMade;
  return std::make_unique<EventsForward>(events);
}
std::unique_ptr<vision::ImageLoader> FakeLensPlatform::makeImageLoader() {
  ++servicesMade;
  return std::make_unique<LoaderForward>(images);
}
std::unique_ptr<vision::TextRecognizer> FakeLensPlatform::makeTextRecognizer() {
  ++servicesMade;
  return std::make_unique<RecognizerForward>(recognizer);
}
std::unique_ptr<translation::TranslationProvider> FakeLensPlatform::makeTranslationProvider() {
  ++servicesMade;
  return std::make_unique<TranslatorForward>(translator);
}

// Joins the writes in order with nothing between them, so "ab" and "c" give "abc"; without writes
// the result is empty.
std::string CapturedOutput::stdoutText() const {
  std::string all;
  for (const auto& s : out) all += s;
  return all;
}

// Same joining for the error stream, whose writes are stored separately from standard output.
std::string CapturedOutput::stderrText() const {
  std::string all;
  for (const auto& s : err) all += s;
  return all;
}

}  // namespace parlune::lens::testing
