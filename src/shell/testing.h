#pragma once
// Shared pieces of the shell tests: a recording notifier and shell, and the log file of the test.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/cmdtest.h"
#include "log/log.h"
#include "shell/background.h"

namespace qv::shell::testing {

using namespace std::chrono_literals;

// Everything sent through the Notifier or the Shell, in order, as "kind|a|b".
class Recorder {
 public:
  void Add(std::string line) {
    {
      std::lock_guard g(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }
  // Waits until a line equal to want was recorded n times in all.
  bool Await(const std::string& want, size_t n = 1, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return size_t(std::count(lines_.begin(), lines_.end(), want)) >= n; });
  }
  size_t Count(const std::string& want) {
    std::lock_guard g(mu_);
    return size_t(std::count(lines_.begin(), lines_.end(), want));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class RecordingNotifier final : public Notifier {
 public:
  explicit RecordingNotifier(Recorder& r) : r_(r) {}
  void Emit(std::string_view event, std::string_view payload) override {
    r_.Add("emit|" + std::string(event) + "|" + std::string(payload));
  }
  void Notify(std::string_view title, std::string_view body) override {
    r_.Add("notify|" + std::string(title) + "|" + std::string(body));
  }

 private:
  Recorder& r_;
};

// The desktop shell as the jobs see it: events, notifications, tray refreshes and the scheduler handed over.
class RecordingShell final : public AppShell {
 public:
  explicit RecordingShell(Recorder& r) : r_(r) {}
  void Emit(std::string_view event, std::string_view payload) override {
    r_.Add("emit|" + std::string(event) + "|" + std::string(payload));
  }
  void EmitTo(std::string_view, std::string_view, std::string_view) override {}
  void HideCapture() override {}
  Status MailDraft(const std::optional<std::string>&, std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  void Notify(std::string_view title, std::string_view body) override {
    r_.Add("notify|" + std::string(title) + "|" + std::string(body));
  }
  Status OpenURL(std::string_view) override { return {}; }
  Status QuotePDF(std::string_view, std::string_view, std::string_view) override { return {}; }
  void RefreshTray() override { r_.Add("tray"); }
  Status RegisterCaptureShortcut() override { return {}; }
  void Relaunch() override {}
  void ShowMain() override {}
  void SetScheduler(std::shared_ptr<Scheduler> s) override {
    std::lock_guard g(mu_);
    sched = std::move(s);
  }
  std::shared_ptr<Scheduler> Sched() {
    std::lock_guard g(mu_);
    return sched;
  }

 private:
  Recorder& r_;
  std::mutex mu_;
  std::shared_ptr<Scheduler> sched;
};

// A command fixture whose log goes to a file of its own.
class ShellTest : public commands::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    log::SetupAt((dir_ / "log").string(), false);
  }
  void TearDown() override {
    // The jobs use the fake clock and the recorder: stop them while both are still there.
    if (state_) state_->services.StopAll();
    CommandTest::TearDown();
  }
  std::string Log() {
    std::ifstream in(dir_ / "log" / "quorvane.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  int64_t Contact(const std::string& name) {
    Sql("INSERT INTO contacts (name) VALUES ('" + name + "')");
    return Int("SELECT max(id) FROM contacts");
  }
  int64_t Deal(const std::string& title) {
    Sql("INSERT INTO deals (stage_id, title, position) VALUES ((SELECT min(id) FROM stages), '" + title + "', 1)");
    return Int("SELECT max(id) FROM deals");
  }
  // A follow-up row; extra is SQL for the remaining columns, e.g. ", done_at = 1".
  int64_t Followup(int64_t due, const std::string& note, std::optional<int64_t> contact = {},
                   std::optional<int64_t> deal = {}, const std::string& extra = "") {
    Sql("INSERT INTO followups (due_at, note, contact_id, deal_id) VALUES (" + std::to_string(due) + ", " +
        (note.empty() ? "NULL" : "'" + note + "'") + ", " + (contact ? std::to_string(*contact) : "NULL") + ", " +
        (deal ? std::to_string(*deal) : "NULL") + ")");
    int64_t id = Int("SELECT max(id) FROM followups");
    if (!extra.empty()) Sql("UPDATE followups SET " + extra + " WHERE id = " + std::to_string(id));
    return id;
  }
  int64_t Announced() { return Int("SELECT count(*) FROM followups WHERE notified_at IS NOT NULL"); }

  Recorder rec_;
  FakeClock clock_;
};

}  // namespace qv::shell::testing
