#include "authenticationservices/WebAuthenticationSession.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "authenticationservices/URL.h"
#include "authenticationservices/UiThread.h"

namespace authservices {

struct SessionCore {
  std::string url;
  Callback callback;
  WebAuthenticationSession::CompletionHandler completion;
  std::weak_ptr<PresentationContextProviding> provider;
  std::vector<std::pair<std::string, std::string>> headers;
  bool ephemeral = true;

  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};

  // UI thread only.
  GtkWidget* window = nullptr;
  // How often the page has been brought back after its web process ended.
  int renewals = 0;

  SessionCore(std::string u, Callback c, WebAuthenticationSession::CompletionHandler h)
      : url(std::move(u)), callback(std::move(c)), completion(std::move(h)) {}

  // The one place the completion runs; whoever gets here first reports the outcome.
  void complete(std::optional<std::string> callbackURL,
                std::optional<WebAuthenticationSessionError> error) {
    if (finished.exchange(true)) return;
    auto handler = std::move(completion);
    completion = nullptr;
    if (handler) handler(std::move(callbackURL), std::move(error));
  }
};

namespace {

using CorePtr = std::shared_ptr<SessionCore>;

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (g_ascii_isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Signal handlers each own a reference to the session, so the session outlives every signal
// of its window whatever the order of destruction.
template <typename Handler>
void connect(gpointer instance, const char* signal, Handler handler, const CorePtr& core) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(handler), new CorePtr(core),
      [](gpointer data, GClosure*) { std::unique_ptr<CorePtr> owned(static_cast<CorePtr*>(data)); },
      GConnectFlags(0));
}

void closeWindow(const CorePtr& core) {
  if (core->window != nullptr) gtk_widget_destroy(core->window);
}

// Ends the sign-in from the UI thread. The completion may wait for its host's thread, so it
// runs from an idle task rather than inside a web view signal.
void finishOnUi(const CorePtr& core, std::optional<std::string> callbackURL,
                std::optional<WebAuthenticationSessionError> error) {
  if (core->finished.load()) {
    closeWindow(core);
    return;
  }
  if (core->window != nullptr) gtk_widget_hide(core->window);
  UiThread::shared().post([core, callbackURL = std::move(callbackURL), error = std::move(error)] {
    core->complete(callbackURL, error);
    closeWindow(core);
  });
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto& core = *static_cast<CorePtr*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !core->callback.matchesURL(uri)) return FALSE;
  // The callback is for the host, not for the web view: it is never loaded.
  webkit_policy_decision_ignore(decision);
  finishOnUi(core, std::string(uri), std::nullopt);
  return TRUE;
}

void onUserClosed(const CorePtr& core) {
  finishOnUi(core, std::nullopt,
             WebAuthenticationSessionError(WebAuthenticationSessionError::Code::canceledLogin));
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  onUserClosed(*static_cast<CorePtr*>(data));
  return TRUE;
}

void onScriptClose(WebKitWebView*, gpointer data) { onUserClosed(*static_cast<CorePtr*>(data)); }

// Asks for the sign-in page afresh, with the extra header fields; the web view starts a web
// process for it when it has none.
void loadSignInPage(const CorePtr& core, WebKitWebView* view) {
  WebKitURIRequest* request = webkit_uri_request_new(core->url.c_str());
  if (SoupMessageHeaders* fields = webkit_uri_request_get_http_headers(request)) {
    for (const auto& [name, value] : core->headers) {
      soup_message_headers_replace(fields, name.c_str(), value.c_str());
    }
  }
  webkit_web_view_load_request(view, request);
  g_object_unref(request);
}

// A page whose web process ended (it crashed, ran out of memory, or the engine gave it up as
// unresponsive, as happens on a busy machine) stays blank and would never reach the callback:
// the sign-in starts over in a new one. A page that keeps losing its process is given up as the
// user would give it up, by closing the window.
constexpr int kMaxRenewals = 3;

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto& core = *static_cast<CorePtr*>(data);
  if (core->finished.load()) return;
  if (core->renewals++ == kMaxRenewals) {
    onUserClosed(core);
    return;
  }
  // Not from inside the engine's own report of the ended process.
  g_object_ref(view);
  UiThread::shared().post([core, view] {
    if (!core->finished.load() && core->window != nullptr) loadSignInPage(core, view);
    g_object_unref(view);
  });
}

void onDestroy(GtkWidget*, gpointer data) { (*static_cast<CorePtr*>(data))->window = nullptr; }

void onTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& core = *static_cast<CorePtr*>(data);
  const char* title = webkit_web_view_get_title(view);
  if (core->window != nullptr && title != nullptr && *title != '\0') {
    gtk_window_set_title(GTK_WINDOW(core->window), title);
  }
}

// One persistent profile for the sign-ins that ask for one, under the user's data folder.
WebKitWebContext* persistentContext() {
  static WebKitWebContext* context = [] {
    const char* base = g_get_user_data_dir();
    const char* cache = g_get_user_cache_dir();
    gchar* dataDir = g_build_filename(base, "native-webauth", nullptr);
    gchar* cacheDir = g_build_filename(cache, "native-webauth", nullptr);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
    g_free(dataDir);
    g_free(cacheDir);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return made;
  }();
  return context;
}

void attachTo(GtkWidget* window, PresentationAnchor anchor) {
  GdkDisplay* display = gtk_widget_get_display(window);
  if (anchor == 0 || !GDK_IS_X11_DISPLAY(display)) return;
  // Looks the window up on the X server: a handle that names no window is simply not used.
  GdkWindow* parent = gdk_x11_window_foreign_new_for_display(display, static_cast<Window>(anchor));
  if (parent == nullptr) return;
  gdk_window_set_transient_for(gtk_widget_get_window(window), parent);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  g_object_set_data_full(G_OBJECT(window), "native-webauth-anchor", parent, g_object_unref);
}

void openWindow(const CorePtr& core, std::optional<PresentationAnchor> anchor) {
  if (core->finished.load()) return;  // cancelled before the window came up
  WebKitWebContext* context = core->ephemeral
                                  ? webkit_web_context_new_ephemeral()
                                  : WEBKIT_WEB_CONTEXT(g_object_ref(persistentContext()));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Sign in");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 700);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_object_unref(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  core->window = window;

  connect(window, "delete-event", onDeleteEvent, core);
  connect(window, "destroy", onDestroy, core);
  connect(view, "decide-policy", onDecidePolicy, core);
  connect(view, "close", onScriptClose, core);
  connect(view, "notify::title", onTitle, core);
  connect(view, "web-process-terminated", onWebProcessTerminated, core);

  gtk_widget_realize(window);
  if (anchor) attachTo(window, *anchor);

  loadSignInPage(core, WEBKIT_WEB_VIEW(view));
  gtk_widget_show_all(window);
}

}  // namespace

WebAuthenticationSession::WebAuthenticationSession(std::string url, Callback callback,
                                                   CompletionHandler completion)
    : core_(std::make_shared<SessionCore>(std::move(url), std::move(callback),
                                          std::move(completion))) {}

WebAuthenticationSession::~WebAuthenticationSession() = default;

void WebAuthenticationSession::setPresentationContextProvider(
    std::weak_ptr<PresentationContextProviding> provider) {
  if (!core_->started.load()) core_->provider = std::move(provider);
}

void WebAuthenticationSession::setAdditionalHeaderFields(
    std::vector<std::pair<std::string, std::string>> fields) {
  if (core_->started.load()) return;
  core_->headers.clear();
  for (auto& field : fields) {
    if (isHeaderName(field.first) && isHeaderValue(field.second)) {
      core_->headers.push_back(std::move(field));
    }
  }
}

void WebAuthenticationSession::setPrefersEphemeralWebBrowserSession(bool ephemeral) {
  if (!core_->started.load()) core_->ephemeral = ephemeral;
}

bool WebAuthenticationSession::start() {
  if (core_->started.exchange(true)) return false;
  auto url = URL::parse(core_->url);
  if (!url || !url->isWebURL() || !core_->callback.isValid()) return false;

  std::optional<PresentationAnchor> anchor;
  bool provided = false;
  if (auto provider = core_->provider.lock()) {
    provided = true;
    anchor = provider->presentationAnchor(*this);
  }
  UiThread& ui = UiThread::shared();
  if (!ui.ensureRunning()) return false;
  CorePtr core = core_;
  return ui.post([core, provided, anchor] {
    if (!provided) {
      core->complete(std::nullopt,
                     WebAuthenticationSessionError(
                         WebAuthenticationSessionError::Code::presentationContextNotProvided));
      return;
    }
    openWindow(core, anchor);
  });
}

void WebAuthenticationSession::cancel() {
  if (!core_->started.load()) return;
  core_->complete(std::nullopt, WebAuthenticationSessionError(
                                    WebAuthenticationSessionError::Code::canceledLogin));
  CorePtr core = core_;
  UiThread::shared().post([core] { closeWindow(core); });
}

bool WebAuthenticationSession::isAvailable() { return UiThread::shared().ensureRunning(); }

}  // namespace authservices
