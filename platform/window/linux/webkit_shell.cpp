// The window shell on GTK 3 and WebKitGTK 4.1. Every GtkWidget and WebKit object of the program
// lives in this file.
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "platform/process.hpp"
#include "platform/window/shell.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>

namespace platform {
namespace {

// The page is served from this scheme. It is registered as secure, so that the page is a secure
// context (the clipboard API needs one), and as local, so that no page from elsewhere can lead
// the view back into it.
constexpr const char* k_scheme = "zelvo";
constexpr const char* k_origin = "zelvo://localhost/";
// The script message channel through which the page posts {command, args} and receives
// {ok: true, value} or {ok: false, error} (the page builds window.__ZELVO__.invoke on it).
constexpr const char* k_channel = "zelvo";
constexpr const char* k_call_aborted = "Seitenaufruf abgebrochen";
// Answers the page when not even an error text could be built.
constexpr const char* k_no_answer = R"({"ok":false,"error":"Antwort des Programms nicht lesbar"})";

struct Shell;
Shell* g_shell = nullptr; // the one shell of this process; UI thread only

class GtkWindowHandle final : public Window {
public:
  explicit GtkWindowHandle(GtkWindow* window) : m_window(window) {}

  Result<void> show() override {
    gtk_widget_show(GTK_WIDGET(m_window));
    return {};
  }
  Result<void> unminimize() override {
    gtk_window_deiconify(m_window);
    return {};
  }
  Result<void> set_focus() override {
    gtk_window_present_with_time(m_window, GDK_CURRENT_TIME);
    return {};
  }

private:
  GtkWindow* m_window;
};

struct Shell {
  ShellOptions options;
  std::map<std::string, std::unique_ptr<GtkWindowHandle>, std::less<>> windows;
  WebKitWebView* view = nullptr;
  // Whether the document now shown is the program's own page; set when a load commits, since the
  // view's address changes as soon as a new load merely starts.
  bool own_page_shown = false;
};

// One call of the page waiting for its answer. The answer may come from any thread; it is handed
// to the UI thread, where WebKit's objects may be touched.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string command;
  std::atomic<bool> settled{false};

  PendingCall(WebKitScriptMessageReply* r, JSCContext* c, std::string name)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))),
        command(std::move(name)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The last copy of the reply function is gone: a call nobody settled still gets an answer, so
  // that the page's promise never hangs.
  ~PendingCall() {
    try {
      post_to_ui([reply = reply, context = context, answered = settled.load(),
                  text = fmt::format("Command {} was not answered", command)]() {
        if (!answered) {
          deliver(reply, context, false, text);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    } catch (...) {
      // A destructor must not throw; the call's page promise is lost with it.
      log_exception(k_setup_log_prefix, "Seitenaufruf ohne Antwort", std::current_exception());
    }
  }

  // Settles the page's promise; when the answer cannot be built, with a fixed error instead.
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, bool ok,
                      const PageValue& value) noexcept {
    JSCValue* js = nullptr;
    try {
      const std::string text =
          std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + value.text() +
          "}";
      js = jsc_value_new_from_json(context, text.c_str());
    } catch (...) {
      log_exception(k_setup_log_prefix, "Antwort an die Seite nicht gebaut",
                    std::current_exception());
    }
    if (js == nullptr) {
      jsc_context_clear_exception(context);
      js = jsc_value_new_from_json(context, k_no_answer);
    }
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
};

PageReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
  auto call = std::make_shared<PendingCall>(reply, context, std::move(command));
  return [call](bool ok, PageValue value) {
    if (call->settled.exchange(true)) {
      return; // settled once already
    }
    try {
      post_to_ui([call, ok, value = std::move(value)]() {
        PendingCall::deliver(call->reply, call->context, ok, value);
      });
    } catch (...) {
      call->settled = false; // not on its way: a later answer, or the last copy, settles it
      throw;
    }
  };
}

void handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply, PageReply& answer) {
  JSCContext* context = jsc_value_get_context(value);
  // Only the program's own page may call its commands: a page of some other origin that the view
  // may have been led to gets nothing.
  const bool own_page = g_shell->own_page_shown;

  char* json = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(json ? json : "", nullptr, false);
  g_free(json);
  const bool readable = !message.is_discarded() && message.is_object() &&
                        message.contains("command") && message["command"].is_string();
  std::string command = readable ? message["command"].get<std::string>() : std::string();
  answer = make_reply(reply, context, command);
  if (!readable) {
    answer(false, "Ungültiger Befehlsaufruf");
    return;
  }
  if (!own_page) {
    answer(false, fmt::format("Command {} not allowed by ACL", command));
    return;
  }
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (args.is_null()) {
    args = nlohmann::json::object();
  }
  g_shell->options.on_page_call(command, args, answer);
}

// Inside a catch handler: logs the exception and settles the page's call with an error.
void fail_page_call(WebKitScriptMessageReply* reply, const PageReply& answer,
                    const char* reason) noexcept {
  log_exception(k_setup_log_prefix, k_call_aborted, std::current_exception());
  try {
    if (answer) {
      answer(false, fmt::format("{}: {}", k_call_aborted, reason));
    } else {
      webkit_script_message_reply_return_error_message(reply, k_call_aborted);
    }
  } catch (...) {
    // The last copy of `answer` still settles the call when it goes.
  }
}

// WebKit's callback, so the last place where an exception of a page call can be stopped: the
// program goes on and the page's promise is settled with an error (only the first answer counts,
// so a call that was answered before the exception keeps its answer).
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  if (g_shell == nullptr) {
    return FALSE;
  }
  PageReply answer;
  try {
    handle_script_message(value, reply, answer);
  } catch (const std::exception& e) {
    fail_page_call(reply, answer, e.what());
  } catch (...) {
    fail_page_call(reply, answer, "unbekannter Fehler");
  }
  return TRUE;
}

void answer_scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = g_shell ? g_shell->options.serve_file(path ? path : "")
                        : Result<ServedFile>(fail("kein Fenster"));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = served->body.size();
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Serving a page file needs memory (it is decoded per request); without it the request fails,
// not the program.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  try {
    answer_scheme_request(request);
  } catch (...) {
    log_exception(k_setup_log_prefix, "Seitendatei nicht lieferbar", std::current_exception());
    GError* error =
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "Seitendatei nicht lieferbar");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

bool opens_in_browser(const char* uri) {
  return g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://") ||
         g_str_has_prefix(uri, "mailto:");
}

void open_in_browser(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && opens_in_browser(uri)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
      g_clear_error(&error); // no browser: the link does nothing, as a refused new window would
    }
  }
}

// A link that asks for a new window (target="_blank") opens in the user's browser, never in a
// second web view. Only web and mail addresses are handed on: the system's handlers for other
// schemes could start arbitrary programs. WebKit asks either through a new-window policy decision
// or, when it skips that, through "create".
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  open_in_browser(webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  open_in_browser(action);
  return nullptr; // no second window
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED && g_shell != nullptr) {
    const char* uri = webkit_web_view_get_uri(view);
    g_shell->own_page_shown = uri != nullptr && g_str_has_prefix(uri, k_origin);
  }
}

void on_window_destroyed(GtkWidget*, gpointer label) {
  if (g_shell != nullptr) {
    g_shell->windows.erase(static_cast<const char*>(label));
    g_shell->view = nullptr;
    g_shell->own_page_shown = false;
  }
  gtk_main_quit();
}

void apply_background(GtkWidget* window, const std::string& color) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void apply_icon(GtkWindow* window, const IconPixels& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

Result<void> create_window(Shell& shell) {
  const ShellOptions& options = shell.options;
  const WindowSettings& wanted = options.window;

  // Ephemeral: the program leaves no cookies, caches or storage of the page behind.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_local(security, k_scheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, k_channel,
                                                                              nullptr)) {
    g_object_unref(content);
    g_object_unref(context);
    return fail("Nachrichtenkanal der Seite nicht einzurichten");
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + k_channel).c_str(),
                   G_CALLBACK(on_script_message), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, options.background_color.c_str())) {
    webkit_web_view_set_background_color(view, &background);
  }

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, wanted.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(wanted.width),
                              static_cast<int>(wanted.height));
  gtk_window_set_resizable(window, wanted.resizable);
  gtk_window_set_decorated(window, wanted.decorations);
  gtk_window_set_focus_on_map(window, wanted.focus);
  gtk_window_set_keep_above(window, wanted.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, wanted.skip_taskbar);
  if (wanted.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (wanted.maximized) {
    gtk_window_maximize(window);
  }
  if (wanted.fullscreen) {
    gtk_window_fullscreen(window);
  }
  apply_background(widget, options.background_color);
  apply_icon(window, options.icon);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  auto label = shell.windows.emplace(wanted.label, std::make_unique<GtkWindowHandle>(window)).first;
  g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed),
                   const_cast<char*>(label->first.c_str()));
  shell.view = view;

  webkit_web_view_load_uri(view, (std::string(k_origin) + wanted.url).c_str());
  if (wanted.visible) {
    gtk_widget_show(widget);
  }
  return {};
}

// Work handed to the UI thread ends here if it throws, and the event loop goes on.
gboolean run_posted(gpointer raw) {
  try {
    (*static_cast<std::function<void()>*>(raw))();
  } catch (...) {
    log_exception(k_setup_log_prefix, "Aufgabe im Fenster abgebrochen", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

} // namespace

void post_to_ui(std::function<void()> work) {
  // Always queued, also from the UI thread itself, so that the caller's stack has unwound before
  // the work runs.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  [](gpointer raw) { delete static_cast<std::function<void()>*>(raw); });
}

Window* find_window(std::string_view label) {
  if (g_shell == nullptr) {
    return nullptr;
  }
  const auto found = g_shell->windows.find(label);
  return found == g_shell->windows.end() ? nullptr : found->second.get();
}

Result<ShellEnd> run_shell(ShellOptions options) {
  if (g_shell != nullptr) {
    return fail("das Fenster läuft bereits");
  }
  auto claim = SingleInstance::claim(options.identifier,
                                     SecondStart{process_arguments(), working_directory()});
  if (!claim) {
    return fail("Einzelinstanz: " + claim.error());
  }
  if (std::holds_alternative<SingleInstance::HandedOver>(*claim)) {
    return ShellEnd::handed_over;
  }
  auto instance = std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));

  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("keine Anzeige erreichbar (DISPLAY bzw. WAYLAND_DISPLAY prüfen)");
  }
  auto shell = std::make_unique<Shell>();
  shell->options = std::move(options);
  g_shell = shell.get();
  instance->watch([](SecondStart start) {
    if (g_shell != nullptr && g_shell->options.on_second_start) {
      g_shell->options.on_second_start(std::move(start));
    }
  });
  if (auto created = create_window(*shell); !created) {
    g_shell = nullptr;
    return fail(created.error());
  }
  if (shell->options.on_setup) {
    shell->options.on_setup();
  }
  gtk_main();
  // Nothing is torn down here: the process ends right after, and answers that worker threads
  // still post must find the shell's state intact rather than freed.
  (void)shell.release();
  (void)instance.release();
  return ShellEnd::window_closed;
}

} // namespace platform
