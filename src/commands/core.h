#pragma once
// The command layer: a registry of named commands with JSON arguments and results,
// the process-wide State, and the Shell through which commands reach the desktop.
//
// A command is a plain typed function turned into a Handler by Bind/Bind0:
//   struct IdArg { int64_t id = 0; };
//   void JsonFields(json::Binder& b, IdArg& a) { b.Field("id", a.id); }
//   Register("contact_get", Bind<IdArg>([](Ctx& c, IdArg& a) {
//     return db::ReadV(*c.S.DB, [&](db::Q& q) { return db::ContactsGet(q, a.id); });
//   }));
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "apperr/error.h"
#include "db/db.h"
#include "json/json.h"

namespace qv::commands {

// What commands and background work ask of the desktop. Every operation may be
// called from any thread at any time.
class Shell {
 public:
  virtual ~Shell() = default;
  // payload is JSON text.
  virtual void Emit(std::string_view event, std::string_view payload) = 0;
  virtual void EmitTo(std::string_view window, std::string_view event, std::string_view payload) = 0;
  virtual void HideCapture() = 0;
  virtual Status MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                           std::string_view attachmentPath) = 0;
  virtual void Notify(std::string_view title, std::string_view body) = 0;
  virtual Status OpenURL(std::string_view url) = 0;
  virtual Status QuotePDF(std::string_view html, std::string_view paper, std::string_view outputPath) = 0;
  virtual void RefreshTray() = 0;
  virtual Status RegisterCaptureShortcut() = 0;
  virtual void Relaunch() = 0;
  virtual void ShowMain() = 0;
};

// The shell of runs without windows: events go to OnEmit when set; mail drafts and
// PDF export are refused; the rest does nothing.
class NoShell : public Shell {
 public:
  std::function<void(std::string_view event, std::string_view payload)> OnEmit;

  void Emit(std::string_view event, std::string_view payload) override;
  void EmitTo(std::string_view window, std::string_view event, std::string_view payload) override;
  void HideCapture() override {}
  Status MailDraft(const std::optional<std::string>&, std::string_view, std::string_view, std::string_view) override;
  void Notify(std::string_view, std::string_view) override {}
  Status OpenURL(std::string_view) override { return {}; }
  Status QuotePDF(std::string_view, std::string_view, std::string_view) override;
  void RefreshTray() override {}
  Status RegisterCaptureShortcut() override { return {}; }
  void Relaunch() override {}
  void ShowMain() override {}
};

// The State's shell. Background work reads it at the moment it sends, so it may be replaced
// at any time (the desktop window installs its own); readers get the shell of that moment.
class ShellSlot {
 public:
  ShellSlot& operator=(std::shared_ptr<commands::Shell> sh) {
    std::lock_guard g(mu_);
    sh_ = std::move(sh);
    return *this;
  }
  std::shared_ptr<commands::Shell> Get() const {
    std::lock_guard g(mu_);
    return sh_;
  }
  operator std::shared_ptr<commands::Shell>() const { return Get(); }
  // slot->Emit(...): the shell stays alive for the whole call.
  std::shared_ptr<commands::Shell> operator->() const { return Get(); }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<commands::Shell> sh_;
};

// Background work a State owns: the task runner, the view counter, the scheduler's jobs.
// A service lives from its first use until the State ends.
class Service {
 public:
  virtual ~Service() = default;
  // Ends the work and waits for it; afterwards the service starts nothing new. Called once.
  virtual void Stop() = 0;
};

// The order in which the services stop when the State ends: first what starts other work
// (timed jobs), then the one-off tasks (which may still write and so fire OnWrite), last the
// workers that writes feed (the view counter). Within a stage the last made stops first.
enum class StopStage { Jobs, Tasks, Workers };

class Services {
 public:
  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services() { StopAll(); }

  // The service of type T (one per State), made by make() -> std::shared_ptr<T> on first use
  // and stopped in stage. Null once the services are stopping: nothing new starts then.
  template <class T, class F>
  std::shared_ptr<T> Get(StopStage stage, F&& make) {
    static_assert(std::is_base_of_v<Service, T>);
    std::lock_guard g(mu_);
    if (stopping_) return nullptr;
    for (const Entry& e : entries_) {
      if (*e.type == typeid(T)) return std::static_pointer_cast<T>(e.svc);
    }
    std::shared_ptr<T> svc = make();
    entries_.push_back({&typeid(T), stage, svc});
    return svc;
  }
  // Stops every service in stage order and waits for each; later calls do nothing.
  void StopAll();

 private:
  struct Entry {
    const std::type_info* type;
    StopStage stage;
    std::shared_ptr<Service> svc;
  };
  std::mutex mu_;  // guards entries_ and stopping_, never held while a service stops
  std::vector<Entry> entries_;
  bool stopping_ = false;
};

// One per process, made once the database is open and purged.
struct State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // Stops the services first, while everything they use is still there.
  ~State() { services.StopAll(); }

  db::DB* DB = nullptr;
  ShellSlot Shell;
  std::function<void()> OnFollowupsChanged = [] {};
  std::function<void()> OnWrite = [] {};
  commands::Services services;

  // An object made by Extra, with the type it was made as.
  struct ExtraSlot {
    const std::type_info* type = nullptr;
    std::shared_ptr<void> obj;
  };
  std::mutex mu;  // guards extra only
  std::map<std::string, ExtraSlot, std::less<>> extra;
};
// The State of the open database, with the given shell (NoShell when none is given).
std::unique_ptr<State> NewState(db::DB& db, std::shared_ptr<Shell> shell = nullptr);

// The per-call context.
struct Ctx {
  State& S;
};

// A command: context and raw argument text in; result JSON text out.
using Handler = std::function<Result<std::string>(Ctx&, std::string_view args)>;

// Adds a command; a name registered twice throws std::logic_error("duplicate command <name>"),
// which stops start-up.
void Register(std::string name, Handler h);
// Every registered name, ascending by bytes.
std::vector<std::string> Names();
// Registers every command family of the program (explicit, in a fixed order).
void RegisterAll();

struct Answer {
  std::string json;      // the result text when err is null
  apperr::ErrorPtr err;  // the failure, or null
};
// Runs one command; exactly one of the answer's members is set.
Answer Invoke(State& s, std::string_view name, std::string_view args);

// Milliseconds since the process started, with microsecond resolution.
double SinceStartMs();

// JSON text made earlier, written unchanged (the bootstrap snapshot).
struct RawJSON {
  std::string text;
};
inline void JsonWrite(json::Writer& w, const RawJSON& r) {
  if (r.text.empty())
    w.Null();
  else
    w.Raw(r.text);
}

// ---- adapters -------------------------------------------------------------------

namespace detail {
template <class T>
Result<std::string> EncodeResult(const T& v) {
  json::Writer w(json::Options::Result());
  w.Val(v);
  if (!w.ok()) return Fail(apperr::Internal(w.status().error().Text()));
  return w.Take();
}
template <class R>
Result<std::string> Finish(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!r) return Fail(std::move(r).error());
    return std::string("null");
  } else {
    if (!r) return Fail(std::move(r).error());
    return EncodeResult(*r);
  }
}
Err InvalidArguments(const Err& decodeError);
}  // namespace detail

// A command with an argument record A (decoded by json::Decode; empty text or `null`
// gives the zero record). fn(Ctx&, A&) returns Result<T> or Status.
template <class A, class F>
Handler Bind(F fn) {
  return [fn = std::move(fn)](Ctx& c, std::string_view text) -> Result<std::string> {
    A args{};
    if (!text.empty() && text != "null") {
      if (Status st = json::Decode(text, args); !st) return Fail(detail::InvalidArguments(st.error()));
    }
    return detail::Finish(fn(c, args));
  };
}

// A command without arguments; the argument text is ignored entirely.
template <class F>
Handler Bind0(F fn) {
  return [fn = std::move(fn)](Ctx& c, std::string_view) -> Result<std::string> { return detail::Finish(fn(c)); };
}

namespace detail {
// One write transaction; when fn succeeds the State's hooks are queued behind whatever fn
// queued itself, so they run after the commit, in this order, and never after a rollback.
template <class F>
auto WriteThen(State& s, F& fn, bool followups) -> std::invoke_result_t<F&, db::Q&> {
  using R = std::invoke_result_t<F&, db::Q&>;
  auto run = [&](db::Q& q) -> R {
    R r = fn(q);
    if (r) {
      q.AfterCommit([&s] { s.OnWrite(); });
      if (followups) q.AfterCommit([&s] { s.OnFollowupsChanged(); });
    }
    return r;
  };
  if constexpr (std::is_same_v<R, Status>)
    return s.DB->Tx(run);
  else
    return db::TxV(*s.DB, run);
}
}  // namespace detail

// One write transaction, then OnWrite (only after a successful commit).
template <class F>
auto WriteS(State& s, F&& fn) -> std::invoke_result_t<F, db::Q&> {
  return detail::WriteThen(s, fn, false);
}

// WriteS for follow-up writes: then OnFollowupsChanged.
template <class F>
auto FuWrite(Ctx& c, F&& fn) -> std::invoke_result_t<F, db::Q&> {
  return detail::WriteThen(c.S, fn, true);
}

// The object stored under key, made by make() on first use (exactly once per process).
// Asking for a key as another type than it was made as is a programming fault: it throws,
// which ends the command as a panic instead of handing out a mistyped object.
template <class T, class F>
std::shared_ptr<T> Extra(State& s, std::string_view key, F&& make) {
  std::lock_guard g(s.mu);
  if (auto it = s.extra.find(key); it != s.extra.end()) {
    if (*it->second.type != typeid(T)) throw std::logic_error("extra " + std::string(key) + " holds another type");
    return std::static_pointer_cast<T>(it->second.obj);
  }
  std::shared_ptr<T> obj = make();
  s.extra.emplace(std::string(key), State::ExtraSlot{&typeid(T), obj});
  return obj;
}

// Argument records shared by many commands.
struct IdArg {
  int64_t id = 0;
};
inline void JsonFields(json::Binder& b, IdArg& a) { b.Name("commands.idArg").Field("id", a.id); }
struct IdsArg {
  std::optional<std::vector<int64_t>> ids;
};
inline void JsonFields(json::Binder& b, IdsArg& a) { b.Name("commands.idsArg").Field("ids", a.ids); }
// The ids of an id-list argument; an absent list is empty. The one way commands hand id lists on.
inline std::span<const int64_t> Ids(const std::optional<std::vector<int64_t>>& ids) {
  return ids ? std::span<const int64_t>(*ids) : std::span<const int64_t>();
}
inline std::span<const int64_t> Ids(const IdsArg& a) { return Ids(a.ids); }

}  // namespace qv::commands
