#pragma once
// Adapts the command layer to the transports of the serve module.
#include <string>
#include <string_view>
#include <vector>

#include "commands/core.h"
#include "serve/envelope.h"

namespace qv::app {

class CommandInvoker : public serve::Invoker {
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

}  // namespace qv::app
