#pragma once
// The desktop's Shell: what commands and background work ask of the windows. Every operation
// may be called from any thread; window work runs on the GTK thread, in the order asked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/core.h"
#include "desktop/layer.h"
#include "serve/envelope.h"
#include "shell/background.h"
#include "shell/clock.h"

namespace qv::desktop {

class DesktopShell final : public shell::AppShell {
 public:
  explicit DesktopShell(commands::State& s, shell::Clock& clock = shell::Real());
  ~DesktopShell() override;

  // The platform layer (notifications, global keys, tray, quit); until it is set those do nothing.
  void SetLayer(std::shared_ptr<Layer> layer);
  // Sees every event sent to the pages (tests).
  std::function<void(std::string_view event, std::string_view payload)> OnSent;

  // Set once on the GTK thread while the application starts.
  void SetApplication(GtkApplication* app);
  void SetWindows(GtkWindow* main, WebKitWebView* mainView, GtkWindow* capture, WebKitWebView* captureView);
  void LoadPages(std::string_view mainPage, std::string_view capturePage);
  // Shows the main window without raising it (the end of start-up).
  void ShowMainWindow();
  // Takes the delivered reminder back to the interface (a notification or launcher click).
  void OpenRecentReminder();
  // A click on a notification: the main window, then the reminder's follow-up.
  void NotificationClicked();
  // The main page's frame listens for events now: a reminder route kept for it is sent.
  void FrameReady();
  // Shows the capture window (placed, focused, capture:show) or asks it to go (capture:dismiss).
  void ToggleCapture();
  // A chosen menu item: "quick-capture" toggles the capture window; any other shows the main
  // window and sends `menu` with the id.
  void OnMenu(std::string_view id);
  // Files dropped on the main window over the page's drop target targetId ("" for none).
  void FilesDropped(const std::vector<std::string>& paths, std::string_view targetId);
  // Whether a notification service answers (false without the layer).
  Result<bool> NotificationsAvailable();
  // "hide", "show" or "focus" the main window, waited for; any other action does nothing.
  void WindowAction(std::string_view action);
  GtkWindow* MainWindow() { return main_; }
  // After the run: window work is dropped from here on, and nobody waits for it.
  void Detach();

  // Runs fn on the GTK thread after everything posted before it; never waits.
  void Post(std::function<void()> fn);
  // Runs fn on the GTK thread and waits for it; inline when already there.
  void OnUi(const std::function<void()>& fn);

  serve::Invoker* Invoker() { return invoker_.get(); }

  void Emit(std::string_view event, std::string_view payload) override;
  void EmitTo(std::string_view window, std::string_view event, std::string_view payload) override;
  void HideCapture() override;
  Status MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                   std::string_view attachmentPath) override;
  void Notify(std::string_view title, std::string_view body) override;
  Status OpenURL(std::string_view url) override;
  Status QuotePDF(std::string_view html, std::string_view paper, std::string_view outputPath) override;
  void RefreshTray() override;
  Status RegisterCaptureShortcut() override;
  void Relaunch() override;
  void ShowMain() override;
  void SetScheduler(std::shared_ptr<shell::Scheduler> sched) override;

 private:
  static gboolean Drain(gpointer self);
  void Dispatch(WebKitWebView* view, const std::string& script);
  std::shared_ptr<Layer> GetLayer();
  std::string Setting(std::string_view key);
  void PlaceCapture();

  commands::State& state_;
  shell::Clock& clock_;
  std::unique_ptr<serve::Invoker> invoker_;
  commands::NoShell none_;  // what the desktop does not do yet

  // GTK objects: touched on the GTK thread only.
  std::atomic<GtkApplication*> app_ = nullptr;  // set before the run; until then no window work
  GtkWindow* main_ = nullptr;
  GtkWindow* capture_ = nullptr;
  WebKitWebView* mainView_ = nullptr;
  WebKitWebView* captureView_ = nullptr;

  std::mutex mu_;  // guards the queue, detached_, sched_ and layer_
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool detached_ = false;
  std::shared_ptr<shell::Scheduler> sched_;
  std::shared_ptr<Layer> layer_;
  // A reminder's route asked for before the page could take it (under mu_).
  bool frameReady_ = false;
  std::optional<std::string> pendingRoute_;

  std::mutex shortcutMu_;  // guards shortcut_ only; never held while calling the layer
  std::string shortcut_;   // the keys registered as the capture shortcut, or ""
};

// The running desktop shell of the process (empty in the development backend).
void SetAppShell(std::shared_ptr<DesktopShell> sh);
std::shared_ptr<DesktopShell> AppShell();

}  // namespace qv::desktop
