/*
 * Connects commands, settings and the reminder scheduler to the GTK windows and their web pages.
 * Two routes lead to the GTK thread: Post queues a function and returns at once, while OnUi waits
 * until it has run. Events become scripts that are posted to the pages; window changes go through
 * OnUi. mu_ guards the queue, the layer, the scheduler and the pending route, and is released
 * before an event is emitted, because Post locks it again. SetApplication has to come first, since
 * OnUi does nothing without an application.
 */
#include "desktop/shell.h"

#include <future>

#include "apperr/printf.h"
#include "commands/invoker.h"
#include "config/paths.h"
#include "db/followups.h"
#include "db/settings.h"
#include "desktop/accel.h"
#include "desktop/bridge.h"
#include "desktop/open.h"
#include "desktop/relaunch.h"
#include "desktop/winstate.h"
#include "docs/mail.h"
#include "docs/pdf.h"
#include "json/writer.h"
#include "log/log.h"

namespace qv::desktop {

namespace {

std::mutex gShellMu;
std::shared_ptr<DesktopShell> gShell;

// The thread that runs the main loop owns the default context, so ownership tells whether GTK may
// be called directly.
bool OnGtkThread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace

void SetAppShell(std::shared_ptr<DesktopShell> sh) {
  std::lock_guard g(gShellMu);
  gShell = std::move(sh);
}
// Returns a shared pointer of its own, so the caller's shell stays alive even if SetAppShell
// replaces it meanwhile.
std::shared_ptr<DesktopShell> AppShell() {
  std::lock_guard g(gShellMu);
  return gShell;
}

DesktopShell::DesktopShell(commands::State& s, shell::Clock& clock)
    : state_(s), clock_(clock), invoker_(std::make_unique<commands::CommandInvoker>(s)) {}
DesktopShell::~DesktopShell() = default;

void DesktopShell::SetApplication(GtkApplication* app) { app_ = app; }

void DesktopShell::SetWindows(GtkWindow* main, WebKitWebView* mainView, GtkWindow* capture,
                              WebKitWebView* captureView) {
  main_ = main;
  mainView_ = mainView;
  capture_ = capture;
  captureView_ = captureView;
}

void DesktopShell::LoadPages(std::string_view mainPage, std::string_view capturePage) {
  OnUi([&] {
    // WebKit needs text that ends in a null character, which a string_view does not promise, hence
    // the temporary string.
    if (mainView_) webkit_web_view_load_uri(mainView_, std::string(mainPage).c_str());
    if (captureView_) webkit_web_view_load_uri(captureView_, std::string(capturePage).c_str());
  });
}

// One main-loop source serves the whole queue: scheduled_ stays true until Drain empties it, so
// ten quick calls add one source, not ten. The default priority ranks above GTK's redraws, where
// an ordinary idle source would wait behind them. After Detach the function is dropped.
void DesktopShell::Post(std::function<void()> fn) {
  std::lock_guard g(mu_);
  if (detached_) return;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, Drain, this, nullptr);
  }
}

gboolean DesktopShell::Drain(gpointer self) {
  auto* sh = static_cast<DesktopShell*>(self);
  std::deque<std::function<void()>> run;
  {
    // The queue is taken under the lock but run outside it, so a queued function may itself call
    // Post. Clearing scheduled_ in the same step makes that call add a new source instead of
    // relying on this one, which is about to be removed.
    std::lock_guard g(sh->mu_);
    run.swap(sh->queue_);
    sh->scheduled_ = false;
  }
  for (auto& fn : run) fn();
  return G_SOURCE_REMOVE;
}

void DesktopShell::OnUi(const std::function<void()>& fn) {
  // Before the application exists there is no window and no loop to run window work.
  if (!app_.load()) return;
  // Queuing and waiting on this thread would hang, because the loop that has to run the function
  // would be the one blocked.
  if (OnGtkThread()) {
    fn();
    return;
  }
  // Shared between the waiter and the queued function, so the promise lives as long as either of
  // them still holds it.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard g(mu_);
    if (detached_) return;
  }
  Post([&fn, done] {
    fn();
    done->set_value();
  });
  // Detach drops the queue; a wait for dropped work ends with the run.
  while (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    std::lock_guard g(mu_);
    if (detached_) return;
  }
}

// From here on Post discards what it is given, and a thread waiting in OnUi notices at its next
// check, about 100 ms later at most.
void DesktopShell::Detach() {
  std::lock_guard g(mu_);
  detached_ = true;
  queue_.clear();
}

void DesktopShell::Dispatch(WebKitWebView* view, const std::string& script) {
  if (!view) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void DesktopShell::SetLayer(std::shared_ptr<Layer> layer) {
  std::lock_guard g(mu_);
  layer_ = std::move(layer);
}

std::shared_ptr<Layer> DesktopShell::GetLayer() {
  std::lock_guard g(mu_);
  return layer_;
}

// A failed read gives the same empty string as an empty value, so callers see both as not set.
std::string DesktopShell::Setting(std::string_view key) {
  auto v = db::ReadV(*state_.DB, [&](db::Q& q) { return db::SettingsGet(q, key); });
  return v ? *v : std::string();
}

void DesktopShell::Emit(std::string_view event, std::string_view payload) {
  if (OnSent) OnSent(event, payload);
  auto script = DispatchScript(event, payload);
  if (!script) return;  // not one JSON value: nothing is sent, as on the event stream
  Post([this, s = std::move(*script)] {
    Dispatch(mainView_, s);
    Dispatch(captureView_, s);
  });
}

// Like Emit but for one window, "main" or "quick-capture"; any other name sends nothing. The name
// is copied because the function runs after the caller's view may be gone.
void DesktopShell::EmitTo(std::string_view window, std::string_view event, std::string_view payload) {
  auto script = DispatchScript(event, payload);
  if (!script) return;
  Post([this, w = std::string(window), s = std::move(*script)] {
    if (w == "main")
      Dispatch(mainView_, s);
    else if (w == "quick-capture")
      Dispatch(captureView_, s);
  });
}

void DesktopShell::ShowMainWindow() {
  OnUi([this] {
    if (main_) gtk_widget_show(GTK_WIDGET(main_));
  });
}

// Showing alone would leave a minimised window minimised, or behind others; deiconify restores it
// and present brings it forward.
void DesktopShell::ShowMain() {
  OnUi([this] {
    if (!main_) return;
    gtk_widget_show(GTK_WIDGET(main_));
    gtk_window_deiconify(main_);
    gtk_window_present(main_);
  });
}

void DesktopShell::HideCapture() {
  OnUi([this] {
    if (capture_) gtk_widget_hide(GTK_WIDGET(capture_));
  });
}

void DesktopShell::SetScheduler(std::shared_ptr<shell::Scheduler> sched) {
  std::lock_guard g(mu_);
  sched_ = std::move(sched);
}

void DesktopShell::OpenRecentReminder() {
  std::shared_ptr<shell::Scheduler> sched;
  {
    std::lock_guard g(mu_);
    // The pointer is copied so that TakeLast and the clock run without mu_ held.
    sched = sched_;
  }
  if (!sched) return;
  std::optional<shell::Last> last = sched->TakeLast();
  if (!last) return;
  auto route = ReminderRoute(last->At, last->ID, clock_.UnixNow());
  if (!route) return;
  {
    // Sent before the page listens, the route would be lost and the reminder used up.
    std::lock_guard g(mu_);
    if (!frameReady_) {
      // There is one slot, so a newer route replaces an older one still waiting; FrameReady sends
      // what is left in it.
      pendingRoute_ = std::move(*route);
      return;
    }
  }
  json::Writer w;
  w.String(*route);
  Emit("navigate", w.Take());
}

// Setting the flag and taking the route happen under one lock, so a route is either stored before
// and sent from here, or emitted directly afterwards. A second call finds the slot empty unless a
// route was stored again.
void DesktopShell::FrameReady() {
  std::optional<std::string> route;
  {
    std::lock_guard g(mu_);
    frameReady_ = true;
    route.swap(pendingRoute_);
  }
  if (!route) return;
  json::Writer w;
  w.String(*route);
  Emit("navigate", w.Take());
}

void DesktopShell::NotificationClicked() {
  ShowMain();
  OpenRecentReminder();
}

void DesktopShell::PlaceCapture() {
  GtkWidget* w = GTK_WIDGET(capture_);
  // Realizing creates the GdkWindow while the window is still hidden; without it there is nothing
  // to look up a monitor by. The search then falls back to the primary monitor, and last to
  // centring.
  gtk_widget_realize(w);
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkMonitor* mon = display && gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!mon && display) mon = gdk_display_get_primary_monitor(display);
  if (!mon) {
    gtk_window_set_position(capture_, GTK_WIN_POS_CENTER);
    return;
  }
  GdkRectangle r{};
  gdk_monitor_get_workarea(mon, &r);
  Rect at = CaptureOrigin({r.x, r.y, r.width, r.height});
  gtk_window_move(capture_, at.x, at.y);
}

void DesktopShell::ToggleCapture() {
  // The flags carry the decision out of the GTK call, so the event follows the window change. With
  // no application or capture window both stay false and nothing is sent.
  bool shown = false, dismiss = false;
  OnUi([&] {
    if (!capture_) return;
    if (gtk_widget_get_visible(GTK_WIDGET(capture_))) {
      dismiss = true;
      return;
    }
    PlaceCapture();
    gtk_widget_show(GTK_WIDGET(capture_));
    gtk_window_present(capture_);
    shown = true;
  });
  // The page in the capture window fades out and then asks capture_hide.
  if (shown)
    Emit("capture:show", "null");
  else if (dismiss)
    Emit("capture:dismiss", "null");
}

// Quick capture is handled here and leaves the main window alone. Other ids bring that window
// forward and travel on to the pages as a JSON string.
void DesktopShell::OnMenu(std::string_view id) {
  if (id == "quick-capture") {
    ToggleCapture();
    return;
  }
  ShowMain();
  json::Writer w;
  w.String(id);
  Emit("menu", w.Take());
}

void DesktopShell::FilesDropped(const std::vector<std::string>& paths, std::string_view targetId) {
  Emit("files:dropped", FilesDroppedPayload(paths, targetId));
}

Result<bool> DesktopShell::NotificationsAvailable() {
  std::shared_ptr<Layer> layer = GetLayer();
  if (!layer) return false;
  return layer->NotificationsAvailable();
}

void DesktopShell::WindowAction(std::string_view action) {
  OnUi([&] {
    if (!main_) return;
    if (action == "hide")
      gtk_widget_hide(GTK_WIDGET(main_));
    else if (action == "show")
      gtk_widget_show(GTK_WIDGET(main_));
    else if (action == "focus")
      gtk_window_present(main_);
  });
}

Status DesktopShell::MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                               std::string_view attachmentPath) {
  return docs::MailDraft(to, subject, body, attachmentPath);
}
void DesktopShell::Notify(std::string_view title, std::string_view body) {
  std::shared_ptr<Layer> layer = GetLayer();
  if (!layer) return;
  if (Status st = layer->Notify(title, body); !st) log::Warn("notification failed", {{"err", st.error()}});
}
Status DesktopShell::OpenURL(std::string_view url) { return OpenExternal(url); }
Status DesktopShell::QuotePDF(std::string_view html, std::string_view paper, std::string_view outputPath) {
  // The renderer's loop is the application's: RunApp opened it on the main thread.
  if (!docs::HaveDisplay()) return none_.QuotePDF(html, paper, outputPath);
  return docs::Render(html, paper, outputPath);
}
void DesktopShell::RefreshTray() {
  struct Snap {
    int64_t overdue = 0;
    db::SettingsMap prefs;
  };
  // Count and settings are read in one database call, and a failure of either ends it, so the tray
  // is never drawn from half a result. It then keeps its former look.
  auto snap = db::ReadV(*state_.DB, [](db::Q& q) -> Result<Snap> {
    Snap s;
    s.overdue = QV_TRY(db::FollowupsOverdueCount(q));
    s.prefs = QV_TRY(db::SettingsGetAll(q));
    return s;
  });
  if (!snap) {
    log::Warn("tray refresh failed", {{"err", snap.error()}});
    return;
  }
  if (std::shared_ptr<Layer> layer = GetLayer()) layer->ShowTray(TrayFor(snap->overdue, snap->prefs));
}

// Releases the old keys before looking at the new setting, so an empty setting simply turns the
// shortcut off. Errors name the setting as the user wrote it, not its converted form.
Status DesktopShell::RegisterCaptureShortcut() {
  std::shared_ptr<Layer> layer = GetLayer();
  std::string setting(Trim(Setting("quickCaptureShortcut")));
  std::string old;
  {
    std::lock_guard g(shortcutMu_);
    old.swap(shortcut_);
  }
  if (layer && !old.empty()) layer->UngrabKeys(old);
  if (setting.empty()) return {};
  std::string keys = KeybinderForm(ToAccelerator(setting));
  if (keys.empty()) return Fail(Errorf("Could not register %s: %v", setting, "not a key combination"));
  if (!layer) return Fail(Errorf("Could not register %s: %v", setting, "no window"));
  if (Status st = layer->GrabKeys(keys, [this] { ToggleCapture(); }); !st) {
    return Fail(Errorf("Could not register %s: %v", setting, st.error().Text()));
  }
  // Stored after the grab has succeeded, so the next call releases keys that were really taken;
  // after a failure shortcut_ stays empty.
  std::lock_guard g(shortcutMu_);
  shortcut_ = keys;
  return {};
}

void DesktopShell::Relaunch() {
  // The path the program was started from: after an update swapped the program's folder,
  // the running executable's own link names the old, moved file.
  if (auto path = config::ProgramPath(); !path) {
    log::Warn("relaunch failed", {{"err", path.error()}});
  } else if (Status st = RelaunchAfterExit(*path); !st) {
    log::Warn("relaunch failed", {{"err", st.error()}});
  }
  // Quitting comes last because the watcher must already exist: it waits for this very process to
  // end before it starts the new one.
  if (std::shared_ptr<Layer> layer = GetLayer()) layer->Quit();
}

}  // namespace qv::desktop
