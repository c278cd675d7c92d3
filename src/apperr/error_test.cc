/*
 * Follows a failure from where it is raised to the record shown to the user: helpers and Errorf
 * build an Err, QV_TRY passes it up, and From turns it into an Error. The expected texts are
 * exact, so changing the wording or number formatting in this module breaks a case here.
 */
#include "apperr/error.h"

#include <gtest/gtest.h>

namespace qv::apperr {
namespace {

TEST(From, NoFailureGivesNoError) {
  Status ok;
  EXPECT_EQ(From(ok), nullptr);
}

TEST(From, WrappedErrorIsReturnedItself) {
  Err inner = Validation("Name is required");
  Err outer = Err::Prefix("saving contact: ", inner);
  ErrorPtr e = From(outer);
  ASSERT_NE(e, nullptr);
  // Compares addresses, not contents: From hands back the very Error the inner Err carries, so the
  // "saving contact: " prefix does not reach Message.
  EXPECT_EQ(e.get(), inner.AppError().get());
  EXPECT_EQ(e->Code, "validation");
  EXPECT_EQ(e->Message, "Name is required");
}

// The kind of failure picks the code, not its wording: the rename text names two paths, yet as a
// Plain failure it stays internal and gets no "file error: " prefix.
TEST(From, MapsChainsByKind) {
  struct Case {
    const char* name;
    Err err;
    const char* code;
    const char* message;
  } cases[] = {
      {"sqlite wrapped by migration",
       Errorf("migration %d: %w", 3, Err::Sqlite(19, "UNIQUE constraint failed: tags.name")), "db",
       "database error: migration 3: UNIQUE constraint failed: tags.name"},
      {"no rows", Err::NoRows(), "db", "database error: sql: no rows in result set"},
      {"tx done", Err::TxDone(), "db", "database error: sql: transaction has already been committed or rolled back"},
      {"path error", Err::Path("open /x/y: permission denied"), "io", "file error: open /x/y: permission denied"},
      {"rename of two paths", Err::Plain("rename /a /b: file exists"), "internal", "rename /a /b: file exists"},
      {"plain", Errorf("boom %s", "x"), "internal", "boom x"},
  };
  for (const auto& c : cases) {
    ErrorPtr e = From(c.err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Message, c.message) << c.name;
  }
}

// Without arguments the text bypasses Sprintf, so "% s" is not read as a placeholder. With
// arguments a literal percent sign has to be doubled.
TEST(Validation, StrayPercentKeptWithoutArguments) {
  EXPECT_EQ(As(Validation("100% sure"))->Message, "100% sure");
  EXPECT_EQ(As(Validation("%d%% sure", 100))->Message, "100% sure");
  EXPECT_EQ(As(Validation("Unknown template %s", "x"))->Message, "Unknown template x");
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s|%d|%v|%q", "a", 42, 1.5, "he said \"hi\"\n"), "a|42|1.5|\"he said \\\"hi\\\"\\n\"");
  EXPECT_EQ(Sprintf("%v %v %v", true, int64_t(-7), 2.0), "true -7 2");
  EXPECT_EQ(Sprintf("%.2f%%", 12.345), "12.35%");
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%q", "caf\xc3\xa9\x01"), "\"caf\xc3\xa9\\x01\"");
}

TEST(Errorf, PercentWKeepsCause) {
  Err cause = Err::Sqlite(5, "database is locked");
  Err e = Errorf("migration %d backfill: %w", 4, cause);
  EXPECT_EQ(e.Text(), "migration 4 backfill: database is locked");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->SqliteCode(), 5);
  // The outer failure still answers to its cause's kind.
  EXPECT_TRUE(e.Is(Err::Kind::Sqlite));
}

Result<int> Half(int x) {
  if (x % 2) return Fail(Validation("odd"));
  return x / 2;
}
// Quarter(6) gets 3 from the first Half and fails in the second, so its text gains the prefix;
// Quarter(3) fails in the first and passes "odd" on unchanged.
Result<int> Quarter(int x) {
  int h = QV_TRY(Half(x));
  return QV_TRY_WRAP("second half: ", Half(h));
}

TEST(Try, PropagatesAndWraps) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error().Text(), "odd");
  EXPECT_EQ(Quarter(6).error().Text(), "second half: odd");
  EXPECT_EQ(From(Quarter(6).error())->Message, "odd");
}

}  // namespace
}  // namespace qv::apperr
