#include "desktop/shell.h"

#include <future>

#include "desktop/bridge.h"
#include "desktop/open.h"
#include "docs/mail.h"
#include "docs/pdf.h"
#include "log/log.h"

namespace qv::desktop {

namespace {

class CommandInvoker final : public serve::Invoker {
 public:
  explicit CommandInvoker(commands::State& s) : s_(s) {}
  Result<std::string> Invoke(std::string_view name, std::string_view args) override {
    commands::Answer a = commands::Invoke(s_, name, args);
    if (a.err) return Fail(Err::App(a.err));
    return std::move(a.json);
  }
  std::vector<std::string> Names() override { return commands::Names(); }

 private:
  commands::State& s_;
};

std::mutex gShellMu;
std::shared_ptr<DesktopShell> gShell;

bool OnGtkThread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace

void SetAppShell(std::shared_ptr<DesktopShell> sh) {
  std::lock_guard g(gShellMu);
  gShell = std::move(sh);
}
std::shared_ptr<DesktopShell> AppShell() {
  std::lock_guard g(gShellMu);
  return gShell;
}

DesktopShell::DesktopShell(commands::State& s) : state_(s), invoker_(std::make_unique<CommandInvoker>(s)) {}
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
    if (mainView_) webkit_web_view_load_uri(mainView_, std::string(mainPage).c_str());
    if (captureView_) webkit_web_view_load_uri(captureView_, std::string(capturePage).c_str());
  });
}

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
    std::lock_guard g(sh->mu_);
    run.swap(sh->queue_);
    sh->scheduled_ = false;
  }
  for (auto& fn : run) fn();
  return G_SOURCE_REMOVE;
}

void DesktopShell::OnUi(const std::function<void()>& fn) {
  if (OnGtkThread()) {
    fn();
    return;
  }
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

void DesktopShell::Emit(std::string_view event, std::string_view payload) {
  auto script = DispatchScript(event, payload);
  if (!script) return;  // not one JSON value: nothing is sent, as on the event stream
  Post([this, s = std::move(*script)] {
    Dispatch(mainView_, s);
    Dispatch(captureView_, s);
  });
}

void DesktopShell::EmitTo(std::string_view window, std::string_view event, std::string_view payload) {
  auto script = DispatchScript(event, payload);
  if (!script) return;
  Post([this, w = std::string(window), s = std::move(*script)] {
    if (w == "main") Dispatch(mainView_, s);
    else if (w == "quick-capture") Dispatch(captureView_, s);
  });
}

void DesktopShell::ShowMainWindow() {
  OnUi([this] {
    if (main_) gtk_widget_show(GTK_WIDGET(main_));
  });
}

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
  // Sending the interface to the reminder comes with the notification work.
}

Status DesktopShell::MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                               std::string_view attachmentPath) {
  return docs::MailDraft(to, subject, body, attachmentPath);
}
void DesktopShell::Notify(std::string_view, std::string_view) {}
Status DesktopShell::OpenURL(std::string_view url) { return OpenExternal(url); }
Status DesktopShell::QuotePDF(std::string_view html, std::string_view paper, std::string_view outputPath) {
  // The renderer's loop is the application's: RunApp opened it on the main thread.
  if (!docs::HaveDisplay()) return none_.QuotePDF(html, paper, outputPath);
  return docs::Render(html, paper, outputPath);
}
void DesktopShell::RefreshTray() {}
Status DesktopShell::RegisterCaptureShortcut() { return {}; }
void DesktopShell::Relaunch() {}

}  // namespace qv::desktop
