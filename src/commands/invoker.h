#pragma once
// The command layer as the transports see it: the window's bridge and the development server
// both call commands through this one adapter.
#include <string>
#include <string_view>
#include <vector>

#include "commands/core.h"
#include "serve/envelope.h"

namespace qv::commands {

class CommandInvoker final : public serve::Invoker {
 public:
  explicit CommandInvoker(State& s) : s_(s) {}
  Result<std::string> Invoke(std::string_view name, std::string_view args) override {
    Answer a = commands::Invoke(s_, name, args);
    if (a.err) return Fail(Err::App(a.err));
    return std::move(a.json);
  }
  std::vector<std::string> Names() override { return commands::Names(); }

 private:
  State& s_;
};

}  // namespace qv::commands
