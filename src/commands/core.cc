/*
 * Holds the process-wide table of commands and runs them by name, turning both returned errors and
 * thrown exceptions into an Answer. It also creates the State, supplies the shell used without
 * windows, and stops a State's background services. Families fill the table through Register at
 * start-up; Invoke only looks names up in it and takes no lock.
 */
#include "commands/core.h"

#include <execinfo.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "config/platform.h"
#include "log/log.h"

namespace qv::commands {

namespace {

const auto kStart = std::chrono::steady_clock::now();

// Built on the first call, so it does not depend on the order in which globals are set up. The
// std::less<> comparator lets Invoke search with a string_view without making a string.
std::map<std::string, Handler, std::less<>>& Registry() {
  static std::map<std::string, Handler, std::less<>> r;
  return r;
}

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; syms && i < n; i++) {
    out += syms[i];
    out += '\n';
  }
  // backtrace_symbols returns a single allocated block, so one free releases all the lines; on
  // null the loop is skipped and the free does nothing.
  std::free(syms);
  return out;
}

}  // namespace

void NoShell::Emit(std::string_view event, std::string_view payload) {
  if (OnEmit) OnEmit(event, payload);
}
void NoShell::EmitTo(std::string_view, std::string_view event, std::string_view payload) {
  if (OnEmit) OnEmit(event, payload);
}
Status NoShell::MailDraft(const std::optional<std::string>&, std::string_view, std::string_view, std::string_view) {
  return Fail(apperr::Validation(std::string("Mail drafts need the ") + std::string(platform::kDesktopApp)));
}
Status NoShell::QuotePDF(std::string_view, std::string_view, std::string_view) {
  return Fail(apperr::Validation(std::string("PDF export needs the ") + std::string(platform::kDesktopApp)));
}

std::unique_ptr<State> NewState(db::DB& db, std::shared_ptr<Shell> shell) {
  auto s = std::make_unique<State>();
  s->DB = &db;
  s->Shell = shell ? std::move(shell) : std::make_shared<NoShell>();
  return s;
}

void Services::StopAll() {
  std::vector<Entry> all;
  {
    std::lock_guard g(mu_);
    if (stopping_) return;
    stopping_ = true;
    // The list is copied so that the lock is not held during Stop; a service that calls Get
    // meanwhile receives null instead of blocking.
    all = entries_;
  }
  for (StopStage stage : {StopStage::Jobs, StopStage::Tasks, StopStage::Workers}) {
    // Reverse order within the stage: jobs made as A, then B, stop as B, then A.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->stage == stage) it->svc->Stop();
    }
  }
}

void Register(std::string name, Handler h) {
  auto& r = Registry();
  // Checked first because emplace would silently keep the old handler.
  if (r.contains(name)) throw std::logic_error("duplicate command " + name);
  r.emplace(std::move(name), std::move(h));
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [k, _] : Registry()) out.push_back(k);
  return out;  // std::map keeps byte order
}

double SinceStartMs() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - kStart).count();
  return double(us) / 1000.0;
}

namespace detail {
Err InvalidArguments(const Err& decodeError) { return apperr::Validation("invalid arguments: %s", decodeError.Text()); }
}  // namespace detail

Answer Invoke(State& s, std::string_view name, std::string_view args) {
  auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return {"", apperr::From(apperr::Internal("unknown command %s", name))};
  std::string panic;
  try {
    Ctx c{s};
    Result<std::string> res = it->second(c, args);
    if (!res) return {"", apperr::From(res.error())};
    return {std::move(*res), nullptr};
  } catch (const std::exception& e) {
    // The text is kept so that logging and the error answer happen once, after either handler.
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  log::Error("command panicked", {{"cmd", name}, {"panic", panic}, {"stack", StackText()}});
  return {"", apperr::From(apperr::Internal("%s failed: %v", name, panic))};
}

}  // namespace qv::commands
