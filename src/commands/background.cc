#include "commands/background.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "db/automation.h"
#include "db/bootstrap.h"
#include "db/dedupe.h"
#include "db/perfindexes.h"
#include "db/reports.h"
#include "db/views.h"
#include "json/writer.h"
#include "log/log.h"

namespace qv::commands {

namespace {

// The one-off tasks of a State (prewarm, recompute, rescan). Stopping waits for those still
// running and refuses new ones.
class Tasks final : public Service {
 public:
  ~Tasks() override { Stop(); }

  void Start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard g(mu_);
    if (stopped_) {
      log::Warn("background task not started: the state is ending");
      return;
    }
    // Finished tasks are joined here so that a long-lived process keeps no dead threads.
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    tasks_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
  }

  void Wait() {
    std::vector<Task> running;
    {
      std::lock_guard g(mu_);
      running.swap(tasks_);
    }
    for (Task& t : running) t.thread.join();
  }

  void Stop() override {
    {
      std::lock_guard g(mu_);
      stopped_ = true;
    }
    Wait();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
  bool stopped_ = false;
};

std::shared_ptr<Tasks> TasksOf(State& s) {
  return s.services.Get<Tasks>(StopStage::Tasks, [] { return std::make_shared<Tasks>(); });
}

// The snapshot prepared ahead of the interface's first load. mu guards only the hand-over;
// the wait for the snapshot happens outside it.
// A prepared snapshot and the database's write count when its reading began.
struct Prepared {
  uint64_t writes = 0;
  Result<std::string> json;
};

struct BootCache {
  std::mutex mu;
  std::shared_ptr<std::future<Prepared>> ch;
  // Set once the first get_bootstrap_data has its answer; start-up jobs wait for it.
  bool served = false;
  std::condition_variable_any servedCv;
  std::atomic<int64_t> made{0};
};

std::shared_ptr<BootCache> BootCacheOf(State& s) {
  return Extra<BootCache>(s, "bootCache", [] { return std::make_shared<BootCache>(); });
}

Result<std::string> LoadFrom(db::DB& database) {
  return db::ReadV(database, [](db::Q& q) { return db::BootstrapJSON(q); });
}

// Sends through the shell in the state at the time of sending.
void Emit(State& s, std::string_view event, std::string_view payload) {
  std::shared_ptr<Shell> shell = s.Shell.Get();
  if (shell) shell->Emit(event, payload);
}

// The trigger of a worker fed by writes: room for one pending signal, so a signal that finds
// one pending is dropped.
struct WriteSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool stop = false;

  void Fire() {
    {
      std::lock_guard g(mu);
      pending = true;
    }
    cv.notify_one();
  }
  // A write came after the run began, or the worker is stopping: long work gives way.
  bool Interrupted() {
    std::lock_guard g(mu);
    return pending || stop;
  }
};

// What the previous count saw: the tables' write counts when it began, and its tally.
struct LastCount {
  bool done = false;
  db::TableWriteCounts tables;
  db::ViewsTally tally;
};

// Counts again only the views of the record types whose tables changed since the previous
// count; the event still lists every pinned view.
void CountViews(State& s, LastCount& last) {
  // Taken before reading: a write that lands after this is counted again next time.
  auto tables = s.DB->TableWrites();
  db::ViewsStale stale;
  if (!last.done)
    stale.All = true;
  else
    stale = db::ViewsStaleBetween(*s.DB, last.tables, tables);
  std::vector<int64_t> slow;
  Status counted = s.DB->Read([&](db::Q& q) { return db::ViewsTallyUpdate(q, last.tally, stale, &slow); });
  // A count stopped at its time limit goes out as null, like one that failed.
  for (int64_t id : slow) log::Warn("view count took too long", {{"view", id}});
  if (!counted) {
    log::Warn("view counts failed", {{"err", counted.error()}});
    last.done = false;
  } else {
    Emit(s, "views:counts", json::Encode(last.tally.Counts));
    last.done = true;
    last.tables = std::move(tables);
  }
  if (stale.Any()) s.DB->ShrinkReaders();
}

// A worker service of the State fed by writes: work runs on a thread of its own once a burst
// of signals has ended (delay after the last of them), and again for signals that came during
// a run, until the State stops its services (a run under way finishes first). The trigger
// holds only the signal, so firing it after the worker ended does nothing.
class AfterWrites : public Service {
 public:
  using Work = std::function<void(WriteSignal&)>;
  AfterWrites(std::chrono::milliseconds delay, Work work) : sig_(std::make_shared<WriteSignal>()) {
    thread_ = std::thread([delay, work = std::move(work), sig = sig_] { Run(delay, work, *sig); });
  }
  ~AfterWrites() override { Stop(); }
  void Stop() override {
    {
      std::lock_guard g(sig_->mu);
      sig_->stop = true;
    }
    sig_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  AfterWrites(const AfterWrites&) = delete;
  AfterWrites& operator=(const AfterWrites&) = delete;

  std::function<void()> Trigger() const {
    return [sig = sig_] { sig->Fire(); };
  }

 private:
  static void Run(std::chrono::milliseconds delay, const Work& work, WriteSignal& sig) {
    std::unique_lock lk(sig.mu);
    for (;;) {
      sig.cv.wait(lk, [&] { return sig.pending || sig.stop; });
      if (sig.stop) return;
      sig.pending = false;
      // Each further signal restarts the wait, so a burst costs one run, after its last write.
      while (sig.cv.wait_for(lk, delay, [&] { return sig.pending || sig.stop; })) {
        if (sig.stop) return;
        sig.pending = false;
      }
      lk.unlock();
      work(sig);
      lk.lock();
    }
  }

  std::shared_ptr<WriteSignal> sig_;
  std::thread thread_;
};

// One type per worker: the State keeps one service of each type.
class ViewCounter final : public AfterWrites {
 public:
  explicit ViewCounter(State& s)
      : AfterWrites(kViewCountDelay,
                    [&s, last = std::make_shared<LastCount>()](WriteSignal&) { CountViews(s, *last); }) {}
};

// What the upkeep after writes has done so far: the tables' write counts its merges covered,
// and the database's write count at its last checkpoint.
struct Upkept {
  db::TableWriteCounts merged;
  uint64_t checkpointed = 0;
};

// Merges the segments of the text indexes whose tables committed writes since their last
// merge, one short write transaction per step, so a user's write waits one step at most; then
// checkpoints the log on a reader. A new write stops the work: it goes on once that burst has
// ended.
void UpkeepAfterWrites(State& s, Upkept& done, WriteSignal& sig) {
  const db::TableWriteCounts now = s.DB->TableWrites();
  auto count = [](const db::TableWriteCounts& c, std::string_view table) {
    auto it = c.find(table);
    return it == c.end() ? uint64_t(0) : it->second;
  };
  const bool replaced = count(now, "*") != count(done.merged, "*");
  for (const db::PerfTextIndex& t : db::PerfTextIndexes()) {
    if (!replaced && count(now, t.Table) == count(done.merged, t.Table)) continue;
    for (;;) {
      if (sig.Interrupted()) return;  // nothing marked merged: the next run starts over
      auto worked = db::TxV(*s.DB, [&](db::Q& q) -> Result<bool> {
        // A file whose schema is behind has no text index.
        if (!QV_TRY(db::PerfTextIndexReady(q, t))) return false;
        return db::PerfTextIndexMerge(q, t, db::kTextIndexMergePages);
      });
      if (!worked) log::Warn("text index merge failed", {{"index", t.Name}, {"err", worked.error()}});
      if (!worked || !*worked) break;
    }
    done.merged[std::string(t.Table)] = count(now, t.Table);
  }
  done.merged["*"] = count(now, "*");
  const uint64_t writes = s.DB->Writes();
  if (writes == done.checkpointed || sig.Interrupted()) return;
  if (Status st = s.DB->Checkpoint(); !st) log::Warn("checkpoint failed", {{"err", st.error()}});
  done.checkpointed = writes;
}

class WriteUpkeep final : public AfterWrites {
 public:
  explicit WriteUpkeep(State& s)
      : AfterWrites(kWriteUpkeepDelay, [&s, done = std::make_shared<Upkept>(Begin(s))](WriteSignal& sig) {
          UpkeepAfterWrites(s, *done, sig);
        }) {}

 private:
  static Upkept Begin(State& s) {
    if (Status st = s.DB->LeaveCheckpointsToCaller(); !st)
      log::Warn("checkpoint setting failed", {{"err", st.error()}});
    return {s.DB->TableWrites(), s.DB->Writes()};
  }
};

struct DuplicateCache {
  std::mutex mu;
  DuplicateCounts n;
};

std::shared_ptr<DuplicateCache> DuplicateCacheOf(State& s) {
  return Extra<DuplicateCache>(s, "duplicateCache", [] { return std::make_shared<DuplicateCache>(); });
}

int64_t WholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

void StartTask(State& s, std::function<void()> fn) {
  if (auto t = TasksOf(s))
    t->Start(std::move(fn));
  else
    log::Warn("background task not started: the state is ending");
}

void WaitTasks(State& s) {
  if (auto t = TasksOf(s)) t->Wait();
}

Result<std::string> LoadBootstrap(State& s) {
  BootCacheOf(s)->made++;
  return LoadFrom(*s.DB);
}

int64_t SnapshotsMade(State& s) { return BootCacheOf(s)->made.load(); }

void Prewarm(State& s, std::function<void()> before) {
  auto promise = std::make_shared<std::promise<Prepared>>();
  auto ch = std::make_shared<std::future<Prepared>>(promise->get_future());
  {
    auto cache = BootCacheOf(s);
    std::lock_guard g(cache->mu);
    cache->ch = ch;
  }
  db::DB* database = s.DB;
  auto cache = BootCacheOf(s);
  StartTask(s, [promise, database, cache, before = std::move(before)] {
    if (before) before();
    cache->made++;
    uint64_t writes = database->Writes();
    promise->set_value(Prepared{writes, LoadFrom(*database)});
    database->ShrinkMemory();
  });
}

namespace {

Result<std::string> takeBootstrap(State& s, BootCache& cache) {
  std::shared_ptr<std::future<Prepared>> ch;
  {
    std::lock_guard g(cache.mu);
    ch.swap(cache.ch);
  }
  if (!ch) return LoadBootstrap(s);
  Prepared p = ch->get();
  // A write committed since the reading began: the interface's first load must show it.
  if (s.DB->Writes() != p.writes) return LoadBootstrap(s);
  return std::move(p.json);
}

}  // namespace

Result<std::string> TakeBootstrap(State& s) {
  auto cache = BootCacheOf(s);
  auto r = takeBootstrap(s, *cache);
  {
    std::lock_guard g(cache->mu);
    cache->served = true;
  }
  cache->servedCv.notify_all();
  return r;
}

bool WaitFirstSnapshot(State& s, std::stop_token stop, std::chrono::milliseconds limit) {
  auto cache = BootCacheOf(s);
  std::unique_lock lk(cache->mu);
  return cache->servedCv.wait_for(lk, stop, limit, [&] { return cache->served; });
}

std::function<void()> StartViewCounter(State& s) {
  auto vc = s.services.Get<ViewCounter>(StopStage::Workers, [&s] { return std::make_shared<ViewCounter>(s); });
  if (!vc) return [] {};
  return vc->Trigger();
}

std::function<void()> StartWriteUpkeep(State& s) {
  auto w = s.services.Get<WriteUpkeep>(StopStage::Workers, [&s] { return std::make_shared<WriteUpkeep>(s); });
  if (!w) return [] {};
  return w->Trigger();
}

std::string ScoresChangedJSON(const std::vector<db::ScoreChange>& changes, int64_t ms) {
  json::Writer w(json::Options::Result());
  w.BeginObject().Member("changed", int64_t(changes.size())).Member("ms", ms).Key("scores");
  if (changes.size() > kScoresSentInFull)
    w.Null();
  else
    w.Val(changes);
  w.EndObject();
  return w.Take();
}

Result<std::vector<db::ScoreChange>> RecomputeInChunks(db::DB& database, int64_t chunk) {
  // Contacts made after this are scored by the write that makes them.
  const int64_t last = QV_TRY(db::ReadV(
      database, [](db::Q& q) { return db::QueryOne<int64_t>(q, "SELECT coalesce(max(id), 0) FROM contacts"); }));
  std::vector<db::ScoreChange> all;
  for (int64_t lo = 1; lo <= last; lo += chunk) {
    const int64_t hi = std::min(last, lo + chunk - 1);
    auto part = QV_TRY(db::TxV(database, [&](db::Q& q) { return db::ScoringRecomputeRange(q, lo, hi); }));
    all.insert(all.end(), part.begin(), part.end());
    // Between two chunks a user's write that waited for the writer gets it first.
    std::this_thread::yield();
  }
  return all;
}

void RecomputeInBackground(State& s) {
  // Tasks end before the State's members go, so the task may hold the State itself.
  StartTask(s, [&s] {
    auto start = std::chrono::steady_clock::now();
    // Not WriteS: a rescore is no user write, so neither the view counter nor anything else
    // hooked on OnWrite follows it. Short transactions, so a user's write waits for one chunk
    // at most.
    auto changes = RecomputeInChunks(*s.DB, kRecomputeChunk);
    if (!changes) {
      log::Warn("score recompute failed", {{"err", changes.error()}});
    } else {
      int64_t ms = WholeMs(std::chrono::steady_clock::now() - start);
      log::Info("scores recomputed", {{"changed", int64_t(changes->size())}, {"ms", ms}});
      if (!changes->empty()) Emit(s, "scores:changed", ScoresChangedJSON(*changes, ms));
    }
    ReleaseMemory(s);
  });
}

DuplicateCounts DuplicateCountsGet(State& s) {
  auto cache = DuplicateCacheOf(s);
  std::lock_guard g(cache->mu);
  return cache->n;
}

void DuplicateCountsSet(State& s, const DuplicateCounts& n) {
  auto cache = DuplicateCacheOf(s);
  std::lock_guard g(cache->mu);
  cache->n = n;
}

void SnapshotForecast(State& s) {
  StartTask(s, [&s] {
    auto wrote = db::TxV(*s.DB, [](db::Q& q) { return db::ReportsSnapshotIfNeeded(q); });
    if (!wrote) log::Warn("forecast snapshot failed", {{"err", wrote.error()}});
  });
}

void Rescan(State& s) {
  // Taken now: the task must not look up the State's extras while the State is being destroyed.
  auto cache = DuplicateCacheOf(s);
  StartTask(s, [&s, cache] {
    auto start = std::chrono::steady_clock::now();
    auto counts = db::ReadV(*s.DB, [](db::Q& q) -> Result<DuplicateCounts> {
      DuplicateCounts n;
      n.Contacts = QV_TRY(db::DedupeCount(q, "contact"));
      n.Companies = QV_TRY(db::DedupeCount(q, "company"));
      return n;
    });
    if (!counts) {
      log::Warn("duplicate scan failed", {{"err", counts.error()}});
    } else {
      auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
      log::Info("duplicate scan", {{"contacts", counts->Contacts},
                                   {"companies", counts->Companies},
                                   {"took", fmt::format("{:.3f}ms", took.count())}});
      {
        std::lock_guard g(cache->mu);
        cache->n = *counts;
      }
      Emit(s, "duplicates:changed", json::Encode(*counts));
    }
    ReleaseMemory(s);
  });
}

void FlushNotifications(State& s) {
  auto queued = s.DB->Automation().TakeNotifications();
  if (queued.empty()) return;
  std::shared_ptr<Shell> sh = s.Shell.Get();
  for (auto& [title, body] : queued) sh->Notify("Rule: " + title, body);
}

void ReleaseMemory(State& s) {
  s.DB->ShrinkMemory();
  // Under the sanitizers glibc's heap is not the one in use, and trimming it from a worker
  // thread while the sanitizer runtime starts or stops crashed now and then.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}

}  // namespace qv::commands
