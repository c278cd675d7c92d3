/*
 * Runs the GTK program: two windows with web views, the menu, and the bridge between pages and
 * backend. RunApp sets up the shell and the worker pool, then enters the application loop;
 * OnStartup builds the windows once, and OnActivate starts the jobs and loads the pages the first
 * time. A page's call arrives in OnInvoke on the GTK thread, runs on a pool worker and is answered
 * back on the GTK thread. The handlers share one App, which lives on RunApp's stack, so the loop
 * must end before it goes.
 */
#include "desktop/app.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "config/paths.h"
#include "db/db.h"
#include "apperr/printf.h"
#include "config/platform.h"
#include "config/version.h"
#include "desktop/bridge.h"
#include "desktop/gtklayer.h"
#include "desktop/native.h"
#include "desktop/ops.h"
#include "desktop/selftest.h"
#include "desktop/shell.h"
#include "desktop/winstate.h"
#include "docs/pdf.h"
#include "log/log.h"
#include "serve/envelope.h"
#include "shell/background.h"

namespace qv::desktop {

namespace {

// Command calls of the pages run here, never on the GTK thread.
class Pool {
 public:
  explicit Pool(size_t n) {
    for (size_t i = 0; i < n; i++) threads_.emplace_back([this] { Run(); });
  }
  // Joins the workers before the mutex and the queue they use are destroyed. RunApp has usually
  // called Stop by then; a second call finds no joinable thread and does nothing more.
  ~Pool() { Stop(); }
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      // Once the pool has stopped, a submitted function is dropped without being run.
      if (stop_) return;
      q_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // Finishes the calls under way, drops the waiting ones.
  void Stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
      q_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        // Tested before the queue is read, so a worker woken by Stop leaves without taking another
        // function.
        if (stop_) return;
        fn = std::move(q_.front());
        q_.pop_front();
      }
      // Run without the lock held, so the other workers can take functions meanwhile and fn itself
      // may call Submit.
      fn();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The number of command calls that can run at once; a ninth waits in the queue until a worker is
// free.
constexpr size_t kCallWorkers = 8;

// State of one run, passed by address as the user data of the signal handlers. state and stop
// belong to RunApp's caller. The handlers use it on the GTK thread; a pool task reaches only shell
// through it.
struct App {
  commands::State* state = nullptr;
  std::shared_ptr<DesktopShell> shell;
  // Made anew for each run; the script added in OnStartup gives it to the pages, and ReadCall and
  // ReadSentEvent receive it along with a page's message.
  std::string token;
  std::string dataDir;
  GtkApplication* gapp = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::unique_ptr<Pool> pool;
  std::stop_source* stop = nullptr;
  std::chrono::steady_clock::time_point start;
  shell::BackgroundOptions jobs;
  // Tells the first activation, which does the start-up work, from the later ones, which only
  // bring the window back.
  bool started = false;
  bool dropPending = false;  // a drop on the main view is waiting for its data
};

// ---- the scheme ------------------------------------------------------------------------------

void OnScheme(WebKitURISchemeRequest* req, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  serve::FileConditions cond;
  std::string range, ifRange, ims, ius;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
    auto get = [&](const char* name) {
      const char* v = soup_message_headers_get_one(h, name);
      return std::string(v ? v : "");
    };
    range = get("Range");
    ifRange = get("If-Range");
    ims = get("If-Modified-Since");
    ius = get("If-Unmodified-Since");
  }
  cond.range = range;
  cond.ifRange = ifRange;
  cond.ifModifiedSince = ims;
  cond.ifUnmodifiedSince = ius;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  // A request without a method counts as a GET.
  cond.getOrHead = !method || std::string_view(method) == "GET" || std::string_view(method) == "HEAD";

  SchemeAnswer a = Answer(uri ? uri : "", app.dataDir, cond);
  GInputStream* stream = nullptr;
  gint64 len = 0;
  // An answer has one of three sources: data, an open file, or body. One with none of them also
  // comes here and gets an empty stream of length 0. The bytes of data are not copied and no free
  // function is given, so they must outlive the stream.
  if (!a.data.empty() || (a.body.empty() && !a.fd)) {
    stream = g_memory_input_stream_new_from_data(a.data.data(), gssize(a.data.size()), nullptr);
    len = gint64(a.data.size());
  } else if (a.fd) {
    std::string bytes(a.length, '\0');
    size_t got = 0;
    // pread may return less than asked, so it is repeated from where it got to. It ends early at
    // the end of the file or on an error: if 1000 bytes are wanted and the reads give 600 and then
    // 0, the string is cut to 600 and len says the same.
    while (got < a.length) {
      ssize_t r = ::pread(a.fd.get(), bytes.data() + got, a.length - got, off_t(a.offset + got));
      if (r <= 0) break;
      got += size_t(r);
    }
    bytes.resize(got);
    len = gint64(bytes.size());
    // The stream can be read after this function has returned and its strings are gone, so it gets
    // its own copy, which g_free releases.
    char* copy = static_cast<char*>(g_memdup2(bytes.data(), bytes.size()));
    stream = g_memory_input_stream_new_from_data(copy, gssize(bytes.size()), g_free);
  } else {
    len = gint64(a.body.size());
    char* copy = static_cast<char*>(g_memdup2(a.body.data(), a.body.size()));
    stream = g_memory_input_stream_new_from_data(copy, gssize(a.body.size()), g_free);
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, len);
  webkit_uri_scheme_response_set_status(resp, guint(a.status), nullptr);
  if (!a.contentType.empty()) webkit_uri_scheme_response_set_content_type(resp, a.contentType.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : a.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  // The response takes over the headers, which is why h is not released here, unlike resp and
  // stream below.
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// ---- the bridge ------------------------------------------------------------------------------

std::string MessageJSON(JSCValue* v) {
  // A missing value and one with no JSON form, such as undefined, both become an empty string,
  // which the readers of the message then have to judge.
  if (!v) return "";
  char* text = jsc_value_to_json(v, 0);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Answers a page's command call. A call that ReadCall turns down is answered at once; any other is
// handed to the pool, and its reply follows later through Post. TRUE tells WebKit that the reply
// is taken care of in either case.
gboolean OnInvoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  App& app = *static_cast<App*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  auto call = ReadCall(MessageJSON(value), app.token);
  if (!call) {
    log::Warn("bridge call refused", {{"err", call.error()}});
    // A refused call gets an answer too, so that the page's promise settles instead of waiting for
    // good.
    JSCValue* r = jsc_value_new_string(ctx, RefusedEnvelope().c_str());
    webkit_script_message_reply_return_value(reply, r);
    g_object_unref(r);
    return TRUE;
  }
  // The reply comes long after this handler has returned, so both objects are kept alive with a
  // reference. The function posted to the GTK thread gives both back once it has replied.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  App* ap = &app;
  app.pool->Submit([ap, ctx, reply, c = std::move(*call)] {
    std::string env = serve::InvokeJSON(*ap->shell->Invoker(), c.command, c.args);
    // The reply goes back on the GTK thread. Large answers too: reading them from an address
    // of the scheme (plain or gzipped) or evaluating them into the page measured no faster with
    // this WebKit, where moving the bytes to the page's process is what costs.
    ap->shell->Post([ctx, reply, env = std::move(env)] {
      // From bytes: an all-ASCII answer becomes an 8-bit string in one pass, where a C string
      // goes through UTF-16 first (the 100k snapshot converted in a third of the time).
      GBytes* bytes = g_bytes_new_static(env.data(), env.size());
      JSCValue* r = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply, r);
      g_object_unref(r);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  return TRUE;
}

void OnEmit(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer data) {
  App& app = *static_cast<App*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* v = webkit_javascript_result_get_js_value(res);
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto ev = ReadSentEvent(MessageJSON(v), app.token);
  if (!ev) {
    log::Warn("bridge event refused", {{"err", ev.error()}});
    return;
  }
  // This event is meant for the shell itself and is not passed on; the others go out through Emit
  // under the name the page gave.
  if (ev->event == "frame:ready") {
    app.shell->FrameReady();
    return;
  }
  app.shell->Emit(ev->event, ev->payload);
}

// Decides where a navigation may go. FALSE leaves the decision to WebKit's default, TRUE says it
// was made here. Only navigation within the program's own addresses, and decisions of other kinds
// such as responses, get the default; the rest is ignored in the view and, if it came from a
// clicked link or asked for a new window, given to OpenURL.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  App& app = *static_cast<App*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string u = uri ? uri : "";
  // A request for a new window does not pass here even with an own address, so no page gets a
  // further window inside the program.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && IsOwnAddress(u)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Only what the user asked for leaves the program, and only through OpenURL's own checks.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    // The thread is detached and may outlast this call, so it holds its own reference to the shell
    // and its own copy of the address. OpenURL can take its time there without holding up the
    // windows.
    std::shared_ptr<DesktopShell> sh = app.shell;
    std::thread([sh, u] {
      if (Status st = sh->OpenURL(u); !st) log::Warn("link not opened", {{"err", st.error()}});
    }).detach();
  }
  return TRUE;
}

#ifdef QV_DEV_BUILD
// Development builds only: QUORVANE_TEST_SCRIPT names a script that the window tests run in
// each page once it has loaded.
void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
  const char* path = std::getenv("QUORVANE_TEST_SCRIPT");
  if (ev != WEBKIT_LOAD_FINISHED || !path || !*path) return;
  gchar* text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(path, &text, &len, nullptr)) return;
  webkit_web_view_evaluate_javascript(view, text, gssize(len), nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free(text);
}
#endif

// Both windows' views are made here with the same content manager, so the token script and the two
// message handlers serve both. app.ucm must therefore be set before the first call.
WebKitWebView* NewView(App& app, WebKitWebContext* ctx) {
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", app.ucm, nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), &app);
#ifdef QV_DEV_BUILD
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
#endif
  return view;
}

std::string WindowStatePath(const App& app) { return app.dataDir + "/window-state.json"; }

// Gives one rectangle per monitor, without the space that panels take up. With no display the list
// is empty.
std::vector<Rect> WorkAreas(GdkDisplay* display) {
  std::vector<Rect> out;
  for (int i = 0, n = display ? gdk_display_get_n_monitors(display) : 0; i < n; ++i) {
    GdkRectangle r{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &r);
    out.push_back({r.x, r.y, r.width, r.height});
  }
  return out;
}

// Position and size are read before the window is hidden, while they still describe what the user
// sees. This is the one place that saves them: quitting ends the loop without a delete event, so
// what was saved at the last close stays. TRUE keeps GTK's default handler from destroying the
// window.
gboolean OnMainDelete(GtkWidget* w, GdkEvent*, gpointer data) {
  const App& app = *static_cast<const App*>(data);
  WindowState s;
  gtk_window_get_position(GTK_WINDOW(w), &s.x, &s.y);
  gtk_window_get_size(GTK_WINDOW(w), &s.width, &s.height);
  SaveWindowState(WindowStatePath(app), s);
  // The program lives on with its window hidden (with or without the tray: there is no dock
  // here); a second launch brings it back.
  gtk_widget_hide(w);
  return TRUE;
}

// Losing the focus hides the capture window: a loss that lasts. The global shortcut's key grab
// takes the focus away for a moment and gives it back while the window is being shown. A loss
// hides only the showing it ended: the window shown again within the wait (the shortcut or the
// menu right after it went) stays.
constexpr const char* kCaptureShowing = "qv-capture-showing";

// Counts how often the window has been shown. The number is kept in the pointer value itself, so
// nothing needs freeing, and a window never shown has no data and reads as 0.
guint CaptureShowing(GtkWidget* w) { return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), kCaptureShowing)); }

void OnCaptureShow(GtkWidget* w, gpointer) {
  g_object_set_data(G_OBJECT(w), kCaptureShowing, GUINT_TO_POINTER(CaptureShowing(w) + 1));
}

// What the delayed check needs: a reference to the window, held until the timer is gone, and the
// number of the showing that lost the focus.
struct CaptureLoss {
  GtkWindow* win;
  guint showing;
};

// Runs on both changes of the focus and acts on a loss only. Say showing 3 loses it: after 150 ms
// the window is hidden if it is still inactive, still visible and still at 3. If it was hidden and
// shown again in between, the count is 4 and the timer leaves it alone.
void OnCaptureActive(GtkWindow* w, GParamSpec*, gpointer) {
  if (gtk_window_is_active(w)) return;
  auto* loss = new CaptureLoss{GTK_WINDOW(g_object_ref(w)), CaptureShowing(GTK_WIDGET(w))};
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 150,
      +[](gpointer p) -> gboolean {
        auto* l = static_cast<CaptureLoss*>(p);
        GtkWidget* widget = GTK_WIDGET(l->win);
        if (!gtk_window_is_active(l->win) && gtk_widget_get_visible(widget) && CaptureShowing(widget) == l->showing)
          gtk_widget_hide(widget);
        // Removing the timer also calls the second function below, which drops the window
        // reference and frees the loss.
        return G_SOURCE_REMOVE;
      },
      loss,
      +[](gpointer p) {
        auto* l = static_cast<CaptureLoss*>(p);
        g_object_unref(l->win);
        delete l;
      });
}

// Ctrl+1 to Ctrl+4 choose the capture mode in its page. The application's accelerators (the
// same keys open the main window's views) would run first in a window of the application, so
// these keys go to the page and stop there.
gboolean OnCaptureKey(GtkWidget* w, GdkEventKey* e, gpointer) {
  // The mask takes out Caps Lock and Num Lock, so Ctrl+1 is recognised with either of them on. The
  // comparison is exact: Ctrl+Shift+1 goes the usual way.
  const guint mods = e->state & gtk_accelerator_get_default_mod_mask();
  if (mods != GDK_CONTROL_MASK) return FALSE;
  const guint key = gdk_keyval_to_lower(e->keyval);
  // Digits on the keypad have key values of their own and are accepted as well.
  if ((key < GDK_KEY_1 || key > GDK_KEY_4) && (key < GDK_KEY_KP_1 || key > GDK_KEY_KP_4)) return FALSE;
  // Hands the key to the focused widget directly. TRUE follows whether or not the page used it,
  // since FALSE would let the window's own handler run the accelerators.
  gtk_window_propagate_key_event(GTK_WINDOW(w), e);
  return TRUE;
}

// ---- menu and actions ------------------------------------------------------------------------

WebKitWebView* ActiveView(GtkApplication* gapp) {
  // Null when no window is active or when the active one holds something other than a web view;
  // editing commands then do nothing.
  GtkWindow* w = gtk_application_get_active_window(gapp);
  GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

void ShowAbout(GtkApplication* gapp) {
  GtkWindow* parent = gtk_application_get_active_window(gapp);
  std::string comments = Sprintf("A local CRM for your %s", platform::kComputer);
  gtk_show_about_dialog(parent, "program-name", "Quorvane", "version", config::AppVersion(), "comments",
                        comments.c_str(), "logo-icon-name", "x-office-address-book", nullptr);
}

// One handler serves all the actions BuildMenu registers and picks the work by name. An action
// that needs a window, such as "zoom", matches no branch when none is active and so has no effect.
void OnAction(GSimpleAction* action, GVariant* param, gpointer data) {
  App& app = *static_cast<App*>(data);
  std::string_view name = g_action_get_name(G_ACTION(action));
  GtkWindow* active = gtk_application_get_active_window(app.gapp);
  auto edit = [&](const char* command) {
    if (WebKitWebView* v = ActiveView(app.gapp)) webkit_web_view_execute_editing_command(v, command);
  };
  if (name == "menu" && param)
    app.shell->OnMenu(g_variant_get_string(param, nullptr));
  else if (name == "show-main")
    app.shell->ShowMain();
  else if (name == "quick-add")
    app.shell->ToggleCapture();
  else if (name == "quit")
    g_application_quit(G_APPLICATION(app.gapp));
  else if (name == "about")
    ShowAbout(app.gapp);
  else if (name == "close-window" && active)
    gtk_window_close(active);
  else if (name == "redo")
    edit(WEBKIT_EDITING_COMMAND_REDO);
  else if (name == "cut")
    edit(WEBKIT_EDITING_COMMAND_CUT);
  else if (name == "copy")
    edit(WEBKIT_EDITING_COMMAND_COPY);
  else if (name == "paste")
    edit(WEBKIT_EDITING_COMMAND_PASTE);
  else if (name == "select-all")
    edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
  else if (name == "minimise" && active)
    gtk_window_iconify(active);
  else if (name == "zoom" && active) {
    if (gtk_window_is_maximized(active))
      gtk_window_unmaximize(active);
    else
      gtk_window_maximize(active);
  } else if (name == "fullscreen" && active) {
    // GTK 3 has no query for full screen on the window widget, so the state is read from its
    // GdkWindow, which is null until the window is realised.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(active));
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN))
      gtk_window_unfullscreen(active);
    else
      gtk_window_fullscreen(active);
  }
}

// The menu bar from its table; the actions behind it, the tray's and their accelerators.
void BuildMenu(App& app) {
  // These names must match the branches of OnAction, and the menu table's action names must be
  // among them: a name without a branch does nothing, and a menu entry without a registered action
  // stays greyed out.
  static const char* const kPlain[] = {"show-main", "quick-add", "quit",      "about", "close-window",
                                       "redo",      "cut",       "copy",      "paste", "select-all",
                                       "minimise",  "zoom",      "fullscreen"};
  for (const char* n : kPlain) {
    GSimpleAction* a = g_simple_action_new(n, nullptr);
    g_signal_connect(a, "activate", G_CALLBACK(OnAction), &app);
    g_action_map_add_action(G_ACTION_MAP(app.gapp), G_ACTION(a));
    g_object_unref(a);
  }
  // The one action with a parameter: the id of the chosen item, which OnAction passes to OnMenu.
  GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(menu, "activate", G_CALLBACK(OnAction), &app);
  g_action_map_add_action(G_ACTION_MAP(app.gapp), G_ACTION(menu));
  g_object_unref(menu);

  GMenu* bar = g_menu_new();
  for (const Menu& m : MenuBar()) {
    GMenu* sub = g_menu_new();
    GMenu* section = g_menu_new();
    for (const MenuItem& it : m.items) {
      // An item with neither id nor action is a separator. It closes the current section and
      // starts the next, and GTK draws a line between sections.
      if (it.id.empty() && it.action.empty()) {
        g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);
        section = g_menu_new();
        continue;
      }
      // The part after "::" is the action's string parameter: an item with the id "x" becomes
      // "app.menu::x" and reaches OnMenu as "x". Items without an id name a plain action, as in
      // "app.quit".
      std::string detailed = it.id.empty() ? "app." + std::string(it.action) : "app.menu::" + std::string(it.id);
      std::string label(it.label);
      g_menu_append(section, label.c_str(), detailed.c_str());
      if (!it.accel.empty()) {
        std::string accel = MenuAccel(it.accel);
        const char* accels[] = {accel.c_str(), nullptr};
        gtk_application_set_accels_for_action(app.gapp, detailed.c_str(), accels);
      }
    }
    // No separator follows the last items, so their section is added here.
    g_menu_append_section(sub, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    std::string title(m.title);
    g_menu_append_submenu(bar, title.c_str(), G_MENU_MODEL(sub));
    g_object_unref(sub);
  }
  gtk_application_set_menubar(app.gapp, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// ---- files dropped on the main window ---------------------------------------------------------

gboolean OnDragDrop(GtkWidget* w, GdkDragContext* ctx, int, int, guint time, gpointer data) {
  // Takes over drops that carry file addresses; for others FALSE leaves the drop to the web view.
  // The data is only asked for here and arrives in OnDragData, which recognises it by dropPending,
  // so the flag is set before the request.
  App& app = *static_cast<App*>(data);
  GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
  if (!g_list_find(gdk_drag_context_list_targets(ctx), uris)) return FALSE;  // the page's own drop
  app.dropPending = true;
  gtk_drag_get_data(w, ctx, uris, time);
  return TRUE;
}

void OnDragData(GtkWidget* w, GdkDragContext* ctx, int x, int y, GtkSelectionData* sel, guint, guint time,
                gpointer data) {
  App& app = *static_cast<App*>(data);
  if (!app.dropPending) return;  // data the view asked for itself while dragging
  app.dropPending = false;
  // Connected handlers run before the widget's own for this signal; stopping it here keeps the web
  // view from handling the same data as well.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(sel)) {
    for (gchar** u = uris; *u; ++u) {
      // An address that is not a local file, such as a web link, gives null and is left out.
      if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(p);
        g_free(p);
      }
    }
    g_strfreev(uris);
  }
  // The first flag reports success; the second tells the source not to delete its data, so the
  // dropped files stay where they are.
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  // The page knows which drop target lies under the pointer.
  struct Drop {
    std::shared_ptr<DesktopShell> shell;
    std::vector<std::string> paths;
  };
  // The script's result comes later, so the paths and a shell reference travel with the request.
  // The callback puts them in a unique_ptr first, which frees them whatever the result.
  auto* drop = new Drop{app.shell, std::move(paths)};
  std::string script = DropTargetScript(x, y);
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(w), script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Drop> d(static_cast<Drop*>(p));
        std::string id;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
          // When the script fails or gives something other than a string, id stays empty and the
          // files are reported without a target.
          if (jsc_value_is_string(v)) {
            char* t = jsc_value_to_string(v);
            id = t ? t : "";
            g_free(t);
          }
          g_object_unref(v);
        }
        d->shell->FilesDropped(d->paths, id);
      },
      drop);
}

void OnStartup(GtkApplication* gapp, gpointer data) {
  App& app = *static_cast<App*>(data);
  // GApplication calls this once, before the first activation. The scheme, the message handlers
  // and the token script are set up before the views are made, and the pages are loaded only in
  // OnActivate.
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), OnScheme, &app, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx),
                                                        std::string(kScheme).c_str());

  app.ucm = webkit_user_content_manager_new();
  // The signals are connected before their handlers are registered, so that no message can arrive
  // while nobody listens.
  g_signal_connect(app.ucm, "script-message-with-reply-received::invoke", G_CALLBACK(OnInvoke), &app);
  webkit_user_content_manager_register_script_message_handler_with_reply(app.ucm, "invoke", nullptr);
  g_signal_connect(app.ucm, "script-message-received::emit", G_CALLBACK(OnEmit), &app);
  webkit_user_content_manager_register_script_message_handler(app.ucm, "emit");
  // Injected at the start of the document, the token is there before the page's own scripts run.
  // Only top frames get it, not frames embedded in a page.
  WebKitUserScript* script =
      webkit_user_script_new(TokenScript(app.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(app.ucm, script);
  webkit_user_script_unref(script);

  // Main window: hidden until the start-up work ran.
  GtkWidget* main = gtk_application_window_new(gapp);
  gtk_window_set_title(GTK_WINDOW(main), "Quorvane");
  gtk_window_set_default_size(GTK_WINDOW(main), 1200, 780);
  gtk_widget_set_size_request(main, 880, 560);
  WebKitWebView* mainView = NewView(app, ctx);
  gtk_container_add(GTK_CONTAINER(main), GTK_WIDGET(mainView));
  gtk_widget_show(GTK_WIDGET(mainView));
  // Without a saved state the default size set above holds and the window manager picks the
  // position. PlaceMain gets the monitors' present work areas, as these may have changed since the
  // state was saved.
  if (auto saved = LoadWindowState(WindowStatePath(app))) {
    Placement p = PlaceMain(*saved, WorkAreas(gtk_widget_get_display(main)));
    gtk_window_set_default_size(GTK_WINDOW(main), p.width, p.height);
    // Only x is tested, so PlaceMain has to set x and y together or leave both out.
    if (p.x) gtk_window_move(GTK_WINDOW(main), *p.x, *p.y);
  }
  g_signal_connect(main, "delete-event", G_CALLBACK(OnMainDelete), &app);
  gtk_drag_dest_add_uri_targets(GTK_WIDGET(mainView));
  g_signal_connect(mainView, "drag-drop", G_CALLBACK(OnDragDrop), &app);
  g_signal_connect(mainView, "drag-data-received", G_CALLBACK(OnDragData), &app);

  // Quick capture: small, undecorated, above the others, off the task bar, see-through.
  GtkWidget* cap = gtk_application_window_new(gapp);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(cap), FALSE);
  gtk_window_set_title(GTK_WINDOW(cap), "Quick Capture");
  gtk_window_set_default_size(GTK_WINDOW(cap), 640, 132);
  gtk_window_set_decorated(GTK_WINDOW(cap), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(cap), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(cap), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(cap), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(cap), FALSE);
  // Transparency takes three things: a visual with an alpha channel, a window background GTK does
  // not paint, and a clear background in the view. Where the screen has no such visual, the window
  // keeps the default one.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(cap))) gtk_widget_set_visual(cap, rgba);
  gtk_widget_set_app_paintable(cap, TRUE);
  WebKitWebView* capView = NewView(app, ctx);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(capView, &clear);
  gtk_container_add(GTK_CONTAINER(cap), GTK_WIDGET(capView));
  gtk_widget_show(GTK_WIDGET(capView));
  // Closing hides the window instead of destroying it, so the pointers given to SetWindows stay
  // valid and the same window can be shown again.
  g_signal_connect(cap, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  g_signal_connect(cap, "show", G_CALLBACK(OnCaptureShow), nullptr);
  g_signal_connect(cap, "notify::is-active", G_CALLBACK(OnCaptureActive), nullptr);
  g_signal_connect(cap, "key-press-event", G_CALLBACK(OnCaptureKey), nullptr);

  app.shell->SetWindows(GTK_WINDOW(main), mainView, GTK_WINDOW(cap), capView);
  BuildMenu(app);
  app.shell->SetLayer(NewGtkLayer(gapp, *app.shell, config::PrivateTempDir(app.dataDir) + "/icons"));
  // Held: hidden windows never end the program; only a quit does.
  g_application_hold(G_APPLICATION(gapp));
}

// The started handler (first activation), then every later launch.
void OnActivate(GtkApplication*, gpointer data) {
  // A second launch finds the running program by its application id and activates it there, which
  // leads to the short branch.
  App& app = *static_cast<App*>(data);
  if (app.started) {
    app.shell->ShowMain();
    app.shell->OpenRecentReminder();
    return;
  }
  app.started = true;
  shell::StartBackground(app.stop->get_token(), *app.state, app.shell, app.jobs);
  // A shortcut that cannot be registered, for example because another program holds it, is only
  // logged; the start goes on.
  if (Status st = app.shell->RegisterCaptureShortcut(); !st) {
    log::Warn("quick capture shortcut", {{"err", st.error()}});
  } else {
    log::Info("quick capture shortcut registered");
  }
  app.shell->RefreshTray();
  // The pages load once the hooks are in place, so their first calls see them.
  app.shell->LoadPages(kMainPage, kCapturePage);
  app.shell->ShowMainWindow();
  StartPdfSelfTestIfAsked(*app.state, app.stop->get_token());
  // Counted from the time RunApp's caller passed in, so work done before RunApp is included.
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - app.start).count();
  log::Info("Quorvane started", {{"version", config::AppVersion()}, {"ms", ms}});
}

// GLib calls this from the main loop, not in the signal context, so quitting the application is
// allowed here. The source stays installed because RunApp removes it by its id after the loop,
// which would draw a GLib warning if it were already gone.
gboolean OnQuitSignal(gpointer data) {
  g_application_quit(G_APPLICATION(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

// A variable that is set but empty counts as unset. TRUE only means that a display is named;
// whether it opens shows in RunApp's gtk_init_check.
bool HaveDisplay() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Blocks until the application ends. It returns 0 after an ordinary quit and 1 when no token could
// be made, the display did not open or the application ended with another status.
int RunApp(commands::State& state, std::stop_source& stop, std::chrono::steady_clock::time_point start,
           shell::BackgroundOptions jobs) {
  App app;
  app.state = &state;
  app.stop = &stop;
  app.start = start;
  app.jobs = std::move(jobs);
  app.dataDir = config::DataDir();
  auto token = NewToken();
  if (!token) {
    log::Error("app exited", {{"err", token.error()}});
    return 1;
  }
  app.token = std::move(*token);

  // The shell comes first: every command, job and hook reaches it from here on.
  app.shell = std::make_shared<DesktopShell>(state);
  SetAppShell(app.shell);
  state.Shell = app.shell;
  commands::SetAppNative(NewDesktopNative(*app.shell));
  app.pool = std::make_unique<Pool>(kCallWorkers);

  // Set before GTK is initialised, as GTK takes the window class from it, by which desktops match
  // a window to its launcher entry.
  g_set_prgname("app.quorvane.desktop");
  g_set_application_name("Quorvane");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the display; without one, run the backend with: serve 127.0.0.1:1430\n");
    log::Error("app exited", {{"err", "cannot open the display"}});
    return 1;
  }
  // Quote PDFs render on this thread's loop, which the application runs.
  docs::InitDisplay();
  app.gapp = gtk_application_new("app.quorvane.desktop", G_APPLICATION_DEFAULT_FLAGS);
  app.shell->SetApplication(app.gapp);
  g_signal_connect(app.gapp, "startup", G_CALLBACK(OnStartup), &app);
  g_signal_connect(app.gapp, "activate", G_CALLBACK(OnActivate), &app);
  guint term = g_unix_signal_add(SIGTERM, OnQuitSignal, app.gapp);
  guint intr = g_unix_signal_add(SIGINT, OnQuitSignal, app.gapp);

  // The application gets a made-up command line with just a program name, so GLib does not parse
  // the real arguments.
  char arg0[] = "quorvane";
  char* argv[] = {arg0, nullptr};
  int status = g_application_run(G_APPLICATION(app.gapp), 1, argv);
  g_source_remove(term);
  g_source_remove(intr);
  // The jobs are told to stop first, then the pool is emptied and joined, and only then is the
  // shell detached, since calls still running use it until they return.
  stop.request_stop();
  // Calls under way finish; nothing is answered any more.
  app.pool->Stop();
  app.shell->Detach();
  if (status != 0) {
    log::Error("app exited", {{"err", "the application ended with status " + std::to_string(status)}});
    return 1;
  }
  return 0;
}

}  // namespace qv::desktop
