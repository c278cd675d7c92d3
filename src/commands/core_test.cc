/*
 * Drives the command registry from the outside: small handlers are registered once for the suite,
 * then called by name through Invoke with raw JSON text, and the encoded answer or the error is
 * compared. Each test gets a State over a database file in its own temporary directory, while the
 * registered handlers are shared by the whole suite. The later tests cover what hangs off the
 * State: write hooks, services that stop in stages, a shell that can be swapped, and objects made
 * once by Extra. The State is built over the database, so teardown ends the State first.
 */
#include "commands/core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "db/migrate.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;

struct Patch {
  int64_t id = 0;
  // Three cases must stay apart: a missing key leaves Set false, a JSON null gives Set without a
  // Val, and a string gives both.
  json::Opt<std::string> notes;
};
void JsonFields(json::Binder& b, Patch& p) { b.Name("commands.patchArg").Field("id", p.id).Field("notes", p.notes); }

struct Rec {
  std::string text;
  std::optional<int64_t> n;
};
// n is written even when empty, as null, so the object has the same members for every record.
void JsonWrite(json::Writer& w, const Rec& r) { w.BeginObject().Member("text", r.text).Member("n", r.n).EndObject(); }

class CoreTest : public ::testing::Test {
 protected:
  // Runs once for the suite rather than before each test, because registering a name a second time
  // throws.
  static void SetUpTestSuite() {
    Register("t_echo_id", Bind<IdArg>([](Ctx&, IdArg& a) -> Result<int64_t> { return a.id; }));
    Register("t_patch", Bind<Patch>([](Ctx&, Patch& p) -> Result<std::string> {
               // Set is tested before Val: an explicit null has no Val either, so Val alone could
               // not tell "clear" from "leave".
               if (!p.notes.Set) return std::string("leave");
               return p.notes.Val ? "set:" + *p.notes.Val : std::string("clear");
             }));
    Register("t_nothing", Bind0([](Ctx&) -> Status { return {}; }));
    // A missing list next to an empty one: they have to encode differently, as null and [].
    Register("t_lists", Bind0([](Ctx&) -> Result<std::vector<std::optional<std::vector<int64_t>>>> {
               return std::vector<std::optional<std::vector<int64_t>>>{std::nullopt, std::vector<int64_t>{}};
             }));
    Register("t_record", Bind0([](Ctx&) -> Result<Rec> { return Rec{"<a&b>\u2028", std::nullopt}; }));
    // The map iterates 9 before 10, but the answer is expected with "10" first, because object
    // keys are ordered as text. 1e21 makes the number use an exponent.
    Register("t_map", Bind0([](Ctx&) -> Result<std::map<int64_t, double>> {
               return std::map<int64_t, double>{{9, 1.5}, {10, 1e21}};
             }));
    Register("t_nan", Bind0([](Ctx&) -> Result<double> { return std::nan(""); }));
    // The stage error is wrapped in a prefix on purpose: its code, stage id and fields must still
    // be found through the wrapping.
    Register("t_stage", Bind0([](Ctx&) -> Status {
               return Fail(Err::Prefix("ctx: ", apperr::NewStage("required_fields", "Fill in a, b", 4, {"a", "b"})));
             }));
    Register("t_dberr", Bind0([](Ctx& c) -> Status {
               return c.S.DB->Read([](db::Q& q) -> Status { return Fail(q.Exec("SELECT * FROM nope").error()); });
             }));
    Register("t_throw", Bind0([](Ctx&) -> Status { throw std::runtime_error("boom"); }));
    // The row is inserted before the id is checked, so a negative id fails with a write already
    // made and the test can see it rolled back.
    Register("t_write", Bind<IdArg>([](Ctx& c, IdArg& a) -> Result<int64_t> {
               return WriteS(c.S, [&](db::Q& q) -> Result<int64_t> {
                 QV_TRY(q.Exec("INSERT INTO tags (name) VALUES (?1)", "t" + std::to_string(a.id)));
                 if (a.id < 0) return Fail(apperr::Validation("negative"));
                 return a.id;
               });
             }));
    // Touches no row: the hooks depend on whether the body succeeds, not on what it wrote.
    Register("t_fu", Bind<IdArg>([](Ctx& c, IdArg& a) -> Status {
               return FuWrite(c, [&](db::Q&) -> Status {
                 if (a.id < 0) return Fail(apperr::Validation("negative"));
                 return {};
               });
             }));
  }
  // Process id plus test name keeps tests that run side by side apart, and remove_all clears what
  // an earlier run may have left. Nothing here creates the directory again, so opening the
  // database has to.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-cmd-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto d = db::DB::Open((dir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    state_ = NewState(*db_);
  }
  // The State goes before the database it works on, and the files go last, once nothing has them
  // open. A test that already reset state_ loses nothing, as resetting an empty pointer does
  // nothing.
  void TearDown() override {
    state_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  std::string Ok(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_EQ(a.err, nullptr) << name << ": " << (a.err ? a.err->Message : "");
    return a.json;
  }
  // Returns a copy, or a default Error when the call wrongly succeeded, so the checks that follow
  // fail normally instead of reading through a null pointer.
  apperr::Error Err(std::string_view name, std::string_view args = "") {
    Answer a = Invoke(*state_, name, args);
    EXPECT_NE(a.err, nullptr) << name;
    EXPECT_EQ(a.json, "");
    return a.err ? *a.err : apperr::Error{};
  }
  fs::path dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<State> state_;
};

TEST_F(CoreTest, UnknownCommandRunsNothing) {
  auto e = Err("no_such_command", "{}");
  EXPECT_EQ(e.Code, "internal");
  EXPECT_EQ(e.Message, "unknown command no_such_command");
}

TEST_F(CoreTest, ArgumentBinding) {
  // "ID" fills the field id, so keys match regardless of case, and the unknown key "extra" is
  // ignored.
  EXPECT_EQ(Ok("t_echo_id", R"({"ID":5,"extra":true})"), "5");
  // Empty text and null both count as no arguments: the struct keeps its defaults and id stays 0.
  EXPECT_EQ(Ok("t_echo_id", ""), "0");
  EXPECT_EQ(Ok("t_echo_id", "null"), "0");
  EXPECT_EQ(Ok("t_patch", R"({"id":1})"), "\"leave\"");
  EXPECT_EQ(Ok("t_patch", R"({"notes":null})"), "\"clear\"");
  EXPECT_EQ(Ok("t_patch", R"({"notes":"x"})"), "\"set:x\"");
  // In turn: not an object, a string for a number, a fraction for an integer, and text that is not
  // JSON. All four share one code and one message prefix.
  for (const char* bad : {"[1]", R"({"id":"5"})", R"({"id":1.5})", "{nope"}) {
    auto e = Err("t_echo_id", bad);
    EXPECT_EQ(e.Code, "validation") << bad;
    EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  }
  EXPECT_EQ(Err("t_echo_id", R"({"id":"5"})").Message, "invalid arguments: `id` must be an integer, not a string");
  // Bind0 handlers take no arguments, so the text is never parsed and even garbage is accepted.
  EXPECT_EQ(Ok("t_nothing", "not json at all"), "null");
}

TEST_F(CoreTest, ResultEncoding) {
  EXPECT_EQ(Ok("t_lists"), "[null,[]]");
  EXPECT_EQ(Ok("t_record"), R"({"text":"\u003ca\u0026b\u003e\u2028","n":null})");
  EXPECT_EQ(Ok("t_map"), R"({"10":1e+21,"9":1.5})");
  // JSON has no NaN or infinity: such a number is answered as null.
  EXPECT_EQ(Ok("t_nan"), "null");
}

TEST_F(CoreTest, ErrorsPassThroughFrom) {
  auto e = Err("t_stage");
  EXPECT_EQ(e.Code, "required_fields");
  EXPECT_EQ(e.StageID, 4);
  EXPECT_EQ(e.Fields, (std::vector<std::string>{"a", "b"}));
  auto d = Err("t_dberr");
  EXPECT_EQ(d.Code, "db");
  EXPECT_EQ(d.Message, "database error: no such table: nope");
}

TEST_F(CoreTest, ThrowingHandlerAnswersInternalAndWritesStillWork) {
  // The exception must not leave Invoke: its text is put after the command name in an internal
  // error, and the same State then still takes a write.
  auto e = Err("t_throw");
  EXPECT_EQ(e.Code, "internal");
  EXPECT_EQ(e.Message, "t_throw failed: boom");
  EXPECT_EQ(Ok("t_write", R"({"id":1})"), "1");
}

TEST_F(CoreTest, WriteHooksRunOnlyAfterCommit) {
  std::vector<std::string> calls;
  state_->OnWrite = [&] { calls.push_back("write"); };
  state_->OnFollowupsChanged = [&] { calls.push_back("followups"); };
  Err("t_write", R"({"id":-1})");
  // Read straight from the database: the tag inserted for id -1 must be gone, since the failure
  // came after the insert.
  auto n = db::ReadV(*db_, [](db::Q& q) { return db::QueryOne<int64_t>(q, "SELECT count(*) FROM tags"); });
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(calls.empty());
  Ok("t_write", R"({"id":2})");
  EXPECT_EQ(calls, std::vector<std::string>{"write"});
  calls.clear();
  Err("t_fu", R"({"id":-1})");
  EXPECT_TRUE(calls.empty());
  Ok("t_fu", R"({"id":1})");
  // A follow-up write runs both hooks, the general one first.
  EXPECT_EQ(calls, (std::vector<std::string>{"write", "followups"}));
}

TEST_F(CoreTest, RegistryAndShell) {
  EXPECT_THROW(Register("t_echo_id", Bind0([](Ctx&) -> Status { return {}; })), std::logic_error);
  auto names = Names();
  // Order is checked first because binary_search only works on sorted names.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(std::binary_search(names.begin(), names.end(), "t_map"));

  NoShell sh;
  sh.EmitTo("main", "views:counts", "[]");  // dropped without a hook
  std::vector<std::string> got;
  sh.OnEmit = [&](std::string_view e, std::string_view p) { got.push_back(std::string(e) + " " + std::string(p)); };
  // The hook receives the event and the payload but not the window name, so "capture" does not
  // show up in the record.
  sh.EmitTo("capture", "views:counts", "[[1,2]]");
  EXPECT_EQ(got, std::vector<std::string>{"views:counts [[1,2]]"});
  EXPECT_EQ(apperr::As(sh.MailDraft(std::nullopt, "s", "b", "/p").error())->Message,
            "Mail drafts need the desktop app");
  EXPECT_EQ(apperr::As(sh.QuotePDF("<p>", "a4", "/p").error())->Message, "PDF export needs the desktop app");
}

// A service that notes its stop, reading the State as it goes (which must still be whole).
template <int N>
struct Noting final : Service {
  // Each N makes a separate type, which lets one State hold several of these services. Both
  // references are kept, so the log has to outlive the State.
  Noting(State& s, std::vector<std::string>& log) : s(s), log(log) {}
  void Stop() override {
    s.OnWrite();
    // The suffix appears only if the shell is already gone by the time services stop, which would
    // break the expected log.
    log.push_back("stop " + std::to_string(N) + (s.Shell ? "" : " without shell"));
  }
  State& s;
  std::vector<std::string>& log;
};

TEST_F(CoreTest, ServicesStopInStageOrderOnceWhenTheStateEnds) {
  std::vector<std::string> log;
  // N cannot be deduced from the arguments, hence the explicit operator()<N> in the calls below.
  auto make = [&]<int N>(StopStage stage) {
    return state_->services.Get<Noting<N>>(stage, [&] { return std::make_shared<Noting<N>>(*state_, log); });
  };
  auto w1 = make.operator()<1>(StopStage::Workers);
  make.operator()<2>(StopStage::Tasks);
  make.operator()<3>(StopStage::Jobs);
  make.operator()<4>(StopStage::Workers);
  make.operator()<5>(StopStage::Jobs);
  // Asked again: the one made first.
  EXPECT_EQ(make.operator()<1>(StopStage::Workers), w1);
  state_->OnWrite = [&] { log.push_back("hook"); };

  state_.reset();
  // Stages stop in the order Jobs, Tasks, Workers, and within a stage the service made last stops
  // first: 5 then 3, then 2, then 4 and 1. Each Stop calls the hook before it logs, which gives
  // the pairs.
  EXPECT_EQ(log, (std::vector<std::string>{"hook", "stop 5", "hook", "stop 3", "hook", "stop 2", "hook", "stop 4",
                                           "hook", "stop 1"}));
}

TEST_F(CoreTest, NothingStartsOnceTheServicesStopped) {
  std::vector<std::string> log;
  state_->services.StopAll();
  // After StopAll, Get answers null instead of making a service that nobody would stop.
  auto late =
      state_->services.Get<Noting<1>>(StopStage::Tasks, [&] { return std::make_shared<Noting<1>>(*state_, log); });
  EXPECT_EQ(late, nullptr);
  state_.reset();
  EXPECT_TRUE(log.empty());
}

TEST_F(CoreTest, TheShellIsHandedInAndSwappedWhileRead) {
  auto first = std::make_shared<NoShell>();
  // The new State is built before the old one is destroyed, so for a moment both use the same
  // database.
  state_ = NewState(*db_, first);
  EXPECT_EQ(state_->Shell.Get(), first);
  EXPECT_NE(NewState(*db_)->Shell.Get(), nullptr);  // NoShell by default

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread reader([&] {
    while (!stop) {
      // The main thread may drop its last reference to this shell during the call, so the access
      // has to keep the shell alive until Emit returns.
      state_->Shell->Emit("e", "1");
      sent++;
    }
  });
  // Swap until the reader has sent plenty through the shells being replaced.
  for (int i = 0; i < 200 || sent < 1000; i++) {
    auto sh = std::make_shared<NoShell>();
    // Set before the shell is published, so the reader cannot meet a hook that is still being
    // assigned.
    sh->OnEmit = [](std::string_view, std::string_view) {};
    state_->Shell = sh;
  }
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
}

TEST_F(CoreTest, ExtraMakesItsObjectOnce) {
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  // Sized up front: each thread writes only its own slot and the vector never reallocates under
  // them.
  std::vector<std::shared_ptr<int>> got(8);
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, i] {
      got[i] = Extra<int>(*state_, "k", [&] {
        made++;
        return std::make_shared<int>(42);
      });
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 1);
  for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST_F(CoreTest, ExtraAskedAsAnotherTypeEndsTheCallAsAPanic) {
  // The static makes the registration run once per process, since a repeated name would throw.
  static const bool registered = [] {
    Register(
        "t_extra_mistyped", Bind0([](Ctx& c) -> Result<int64_t> {
          Extra<int>(c.S, "kind", [] { return std::make_shared<int>(7); });
          // Throws inside Extra, as "kind" already holds an int, so size() is never reached and
          // the message comes back as an internal error.
          return int64_t(Extra<std::string>(c.S, "kind", [] { return std::make_shared<std::string>("x"); })->size());
        }));
    return true;
  }();
  (void)registered;
  auto e = Err("t_extra_mistyped");
  EXPECT_EQ(e.Code, "internal");
  EXPECT_EQ(e.Message, "t_extra_mistyped failed: extra kind holds another type");
  // The object made first stays, under its own type.
  EXPECT_EQ(*Extra<int>(*state_, "kind", [] { return std::make_shared<int>(0); }), 7);
}

}  // namespace
}  // namespace qv::commands
