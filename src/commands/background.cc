#include "commands/background.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "db/bootstrap.h"

namespace qv::commands {

namespace {

class Tasks {
 public:
  ~Tasks() { Wait(); }

  void Start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard g(mu_);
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

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

std::shared_ptr<Tasks> TasksOf(State& s) {
  return Extra<Tasks>(s, "tasks", [] { return std::make_shared<Tasks>(); });
}

// The snapshot prepared ahead of the interface's first load. mu guards only the hand-over;
// the wait for the snapshot happens outside it.
struct BootCache {
  std::mutex mu;
  std::shared_ptr<std::future<Result<std::string>>> ch;
};

std::shared_ptr<BootCache> BootCacheOf(State& s) {
  return Extra<BootCache>(s, "bootCache", [] { return std::make_shared<BootCache>(); });
}

Result<std::string> LoadFrom(db::DB& database) {
  return db::ReadV(database, [](db::Q& q) { return db::BootstrapJSON(q); });
}

}  // namespace

void StartTask(State& s, std::function<void()> fn) { TasksOf(s)->Start(std::move(fn)); }

void WaitTasks(State& s) { TasksOf(s)->Wait(); }

Result<std::string> LoadBootstrap(State& s) { return LoadFrom(*s.DB); }

void Prewarm(State& s) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto ch = std::make_shared<std::future<Result<std::string>>>(promise->get_future());
  {
    auto cache = BootCacheOf(s);
    std::lock_guard g(cache->mu);
    cache->ch = ch;
  }
  db::DB* database = s.DB;
  StartTask(s, [promise, database] {
    promise->set_value(LoadFrom(*database));
    database->ShrinkMemory();
  });
}

Result<std::string> TakeBootstrap(State& s) {
  std::shared_ptr<std::future<Result<std::string>>> ch;
  {
    auto cache = BootCacheOf(s);
    std::lock_guard g(cache->mu);
    ch.swap(cache->ch);
  }
  if (!ch) return LoadBootstrap(s);
  return ch->get();
}

}  // namespace qv::commands
