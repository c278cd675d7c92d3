/*
 * Checks the start-up helpers that can be called without starting the whole program: duration
 * text, development seeding and the scripted AI provider. Seeding runs against a real database in
 * a temporary folder, with its message captured in memory and the contacts counted afterwards.
 * Both environment switches are tried with near-miss values first, then with an accepted one. The
 * accepted cases expect different results depending on QV_DEV_BUILD, so the same tests hold for
 * development and release builds.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ai/llm.h"
#include "ai/runtime.h"
#include "commands/cmdtest.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

TEST(ShortDuration, Notation) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // Rounding comes before the choice of unit: 999'600'000 ns has a remainder of 600'000, rounds up
  // to 1'000'000'000 and so prints as "1s", not "1000ms".
  for (const Case& c : std::initializer_list<Case>{
           {0, "0s"},
           {400'000, "0s"},   // below half a millisecond
           {500'000, "1ms"},  // halves round up
           {840'400'000, "840ms"},
           {999'600'000, "1s"},
           {1'500'000'000, "1.5s"},
           {2'003'000'000, "2.003s"},
           {62'003'000'000, "1m2.003s"},
           {3'600'000'000'000, "1h0m0s"},
           {3'723'500'000'000, "1h2m3.5s"},
           {-1'500'000'000, "-1.5s"},
       }) {
    EXPECT_EQ(ShortDuration(nanoseconds(c.ns)), c.want) << c.ns;
  }
}

class SeedIfAskedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qv-seedenv-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto d = db::DB::Open((dir_ / "crm.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_SEED");
    // The database is closed before its folder is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  // What SeedIfAsked printed, and the contacts afterwards.
  std::pair<std::string, int64_t> Seed(const char* env) {
    if (env)
      ::setenv("QUORVANE_SEED", env, 1);
    else
      ::unsetenv("QUORVANE_SEED");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = ::open_memstream(&buf, &len);
    SeedIfAsked(*db_, out);
    // Closing the stream brings buf and len up to date, so they are read only after this; the
    // buffer is then ours to free.
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    auto n = db::ReadV(*db_, [](db::Q& q) { return db::QueryOne<int64_t>(q, "SELECT count(*) FROM contacts"); });
    EXPECT_TRUE(n);
    // A failed count becomes -1, which no expected count matches.
    return {text, n.value_or(-1)};
  }
  fs::path dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(SeedIfAskedTest, OnlyAWholeNumberAboveZeroSeeds) {
  // "+-3" guards the sign handling: with only the plus removed, "-3" would parse. The last value
  // overflows int64_t.
  for (const char* env : {static_cast<const char*>(nullptr), "", "0", "-5", "abc", "12abc", " 12", "1.5", "+-3",
                          "99999999999999999999"}) {
    auto [out, contacts] = Seed(env);
    EXPECT_EQ(out, "") << (env ? env : "(unset)");
    EXPECT_EQ(contacts, 0) << (env ? env : "(unset)");
  }
}

TEST_F(SeedIfAskedTest, SeedsAnEmptyDatabaseOnce) {
  // The leading plus is accepted; deals are 25 / 5 = 5 and activities 25 / 2 = 12, rounded down.
  auto [out, contacts] = Seed("+25");
#ifdef QV_DEV_BUILD
  EXPECT_TRUE(out.starts_with("seeded 25 contacts, 5 deals, 12 activities, 10 custom fields in ")) << out;
  EXPECT_TRUE(out.ends_with("s\n")) << out;
  EXPECT_EQ(contacts, 25);
  // Contacts present: nothing happens.
  auto [again, after] = Seed("40");
  EXPECT_EQ(again, "");
  EXPECT_EQ(after, 25);
#else
  EXPECT_EQ(out, "");
  EXPECT_EQ(contacts, 0);
#endif
}

class AiFakeTest : public commands::CommandTest {
 protected:
  void TearDown() override {
    ai::SetProviderFactory(nullptr);
    CommandTest::TearDown();
  }
};

TEST_F(AiFakeTest, OnlyExactlyOneInADevelopmentBuild) {
  for (const char* env : {static_cast<const char*>(nullptr), "", "0", "true", " 1", "1 ", "01"}) {
    commands::EnvVar v("QUORVANE_AI_FAKE", env ? std::optional<std::string>(env) : std::nullopt);
    EXPECT_FALSE(InstallAiFakeIfAsked(*state_)) << (env ? env : "(unset)");
  }
  // Kept to compare by address below, where a release build must still hold this same object.
  auto* keyring = ai::RuntimeOf(*state_)->Keys().get();
  EXPECT_NE(dynamic_cast<ai::KeyringKeys*>(keyring), nullptr);

  commands::EnvVar v("QUORVANE_AI_FAKE", "1");
#ifdef QV_DEV_BUILD
  EXPECT_TRUE(InstallAiFakeIfAsked(*state_));
  EXPECT_NE(dynamic_cast<ai::MemoryKeys*>(ai::RuntimeOf(*state_)->Keys().get()), nullptr);
  EXPECT_EQ(ai::NewProvider("openai")->Kind(), ai::ProviderKind::OpenAI);
  auto models = ai::NewProvider("anthropic")->Models({}, "any key");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->front(), "claude-sonnet-5-5") << "the scripted list, no network";
#else
  // Release builds keep the keyring and the real clients.
  EXPECT_FALSE(InstallAiFakeIfAsked(*state_));
  EXPECT_EQ(ai::RuntimeOf(*state_)->Keys().get(), keyring);
#endif
}

}  // namespace
}  // namespace qv::app
