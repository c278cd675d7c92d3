#pragma once
// A command table standing in for the command layer in tests and benchmarks.
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "apperr/error.h"
#include "serve/envelope.h"

namespace qv::serve {

class FakeInvoker : public Invoker {
 public:
  using Fn = std::function<Result<std::string>(std::string_view args)>;

  void Add(std::string name, Fn fn) { cmds_[std::move(name)] = std::move(fn); }

  Result<std::string> Invoke(std::string_view name, std::string_view args) override {
    calls++;
    auto it = cmds_.find(std::string(name));
    if (it == cmds_.end()) return Fail(apperr::Internal("unknown command %s", name));
    return it->second(args);
  }
  std::vector<std::string> Names() override {
    std::vector<std::string> out;
    for (auto it = cmds_.rbegin(); it != cmds_.rend(); ++it) out.push_back(it->first);  // unsorted on purpose
    return out;
  }

  std::atomic<int> calls{0};

 private:
  std::map<std::string, Fn> cmds_;
};

}  // namespace qv::serve
