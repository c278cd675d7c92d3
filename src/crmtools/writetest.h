#pragma once
// Fixture of the write tools' tests: Propose in a read scope, Execute and Undo in a write
// transaction each, as the action cards run them; local time pinned to a zone with daylight
// saving.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "crmtools/write.h"
#include "db/testing.h"

namespace qv::crmtools::testing {

using db::testing::J;
using db::testing::Why;

class WriteToolTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    DbTest::SetUp();
  }
  void TearDown() override {
    DbTest::TearDown();
    if (savedTZ_)
      ::setenv("TZ", savedTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  Result<Proposal> Prop(std::string_view tool, std::string_view args) {
    return db::ReadV(*db_, [&](db::Q& q) -> Result<Proposal> {
      ToolCtx ctx = QV_TRY(NewCtx(q, std::nullopt));
      return Propose(ctx, tool, args);
    });
  }
  Result<Executed> Exe(std::string_view tool, std::string_view args) {
    return db::TxV(*db_, [&](db::Q& q) { return Execute(q, tool, args); });
  }
  Status Und(std::string_view tool, const json::Value& undo) {
    return db_->Tx([&](db::Q& q) { return Undo(q, tool, undo); });
  }
  // Propose, then Execute: the execution's result (the proposal must pass).
  Executed Run(std::string_view tool, std::string_view args) {
    auto p = Prop(tool, args);
    EXPECT_TRUE(p) << tool << " " << args << ": " << (p ? "" : Why(p.error()));
    auto e = Exe(tool, args);
    EXPECT_TRUE(e) << tool << " " << args << ": " << (e ? "" : Why(e.error()));
    return e ? std::move(*e) : Executed{};
  }
  // "ok" or the error of a proposal / execution / undo.
  template <class R>
  static std::string Why2(const R& r) {
    return r ? std::string("ok") : Why(r.error());
  }
  std::string PropErr(std::string_view tool, std::string_view args) { return Why2(Prop(tool, args)); }
  std::string ExeErr(std::string_view tool, std::string_view args) { return Why2(Exe(tool, args)); }
  static std::string Touched(const Executed& e) {
    std::string out;
    for (const crmtools::Touched& t : e.Touched)
      out += (out.empty() ? "" : " ") + t.Entity + ":" + std::to_string(t.ID);
    return out;
  }

  std::optional<std::string> savedTZ_;
};

}  // namespace qv::crmtools::testing
