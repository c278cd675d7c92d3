#pragma once
// Test fixture for command families: a real database in a temporary folder, a State whose
// OnWrite counts commits, every family registered once per test program, and helpers that
// call commands with JSON text in and out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/core.h"
#include "db/engine.h"
#include "db/testclock.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::commands {

// Sets an environment variable for one scope (unsets it for nullopt), then puts it back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Registers every family once per program, whichever fixture asks first.
inline void RegisterAllOnce() {
  static const bool done = [] {
    RegisterAll();
    return true;
  }();
  (void)done;
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterAllOnce();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-cmd-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(dir_);
    db_ = db::testing::OpenDB(dir_ / "crm.db", db::BuiltinMigrations(), {}, clock_.Fn());
    ASSERT_TRUE(db_);
    db_->SetAutomation(&automation_);
    state_ = NewState(*db_);
    state_->OnWrite = [this] { writes_++; };
    state_->OnFollowupsChanged = [this] { followupHooks_++; };
  }
  void TearDown() override {
    state_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Answer text of a command expected to succeed.
  std::string Ok(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_EQ(a.err, nullptr) << name << " " << args << ": " << (a.err ? a.err->Code + " " + a.err->Message : "");
    return a.json;
  }
  // The same, parsed.
  json::Value OkV(std::string_view name, std::string_view args = "") {
    std::string text = Ok(name, args);
    auto v = json::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
  }
  // Error of a command expected to fail.
  apperr::Error Fails(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_NE(a.err, nullptr) << name << " " << args << " answered " << a.json;
    EXPECT_EQ(a.json, "");
    return a.err ? *a.err : apperr::Error{};
  }
  // A failing write: the error, the database exactly as before and no hook.
  apperr::Error FailsUnchanged(std::string_view name, std::string_view args = "") {
    const std::string before = Dump();
    const int writes = writes_;
    apperr::Error e = Fails(name, args);
    EXPECT_EQ(Dump(), before) << name << " " << args << " changed the database";
    EXPECT_EQ(writes_, writes) << name << " " << args << " fired OnWrite";
    return e;
  }

  void Sql(std::string_view sql) {
    Status st = db_->Tx([&](db::Q& q) -> Status {
      QV_TRY(q.Exec(sql));
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
  }
  int64_t Int(std::string_view sql) {
    auto v = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<int64_t>(q, sql); });
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : -1;
  }
  // Every row of the tables these commands touch, as text.
  std::string Dump() {
    static constexpr std::string_view kTables[] = {"contacts",   "companies", "tags",          "contact_tags",
                                                   "activities", "deals",     "score_weights", "followups"};
    std::string out;
    Status st = db_->Read([&](db::Q& q) -> Status {
      for (std::string_view t : kTables) {
        out += t;
        out += ':';
        auto rows = QV_TRY(q.Query("SELECT * FROM " + std::string(t) + " ORDER BY rowid"));
        while (rows.Next()) {
          const db::Row& r = rows.row();
          for (int i = 0; i < r.ColumnCount(); i++) {
            out += r.IsNull(i) ? std::string("NULL") : r.Text(i);
            out += '|';
          }
          out += '\n';
        }
        QV_TRY(rows.Error());
      }
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  // Pins db_'s clock to t (Unix seconds); nullopt follows the system clock again.
  void PinNow(std::optional<int64_t> t) { clock_.Pin(t); }

  std::filesystem::path dir_;
  db::TestClock clock_;              // db_'s clock, outliving it
  db::AutomationEngine automation_;  // the program's rules and plans, outliving db_
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<State> state_;
  int writes_ = 0;
  int followupHooks_ = 0;
};

}  // namespace qv::commands
