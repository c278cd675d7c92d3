// The emitted SQL run in the project's own SQLite build.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "formula/expr.h"
#include "sqlite3.h"

namespace qv::formula {
namespace {

// Owns an in-memory database with a single row and turns the result of a formula into a short
// string. The prefix names SQLite's storage class, so a test can tell the integer 3 from the real
// 3.
class Sqlite {
 public:
  Sqlite() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // The date lies three days and five seconds back. The odd seconds show that part days are cut
    // off towards zero: days_until gives -3, where rounding down would give -4.
    Exec(
        "CREATE TABLE contacts(name TEXT, missing TEXT, score INTEGER, d INTEGER, vip INTEGER);"
        "INSERT INTO contacts VALUES('Ada', NULL, 42, unixepoch() - 3 * 86400 - 5, 1);");
  }
  ~Sqlite() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    // msg stays null on success, hence the test before streaming it. It is freed only after the
    // expectation has used it.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
  }

  // Compiles the formula over the contacts row and evaluates it: "int:3",
  // "real:3.5", "text:x", "null", or what went wrong.
  std::string Eval(const std::string& formula) {
    static const std::map<std::string, FieldSql, std::less<>> fields = {
        {"name", {"c.name", Ty::Text}}, {"missing", {"c.missing", Ty::Text}}, {"score", {"c.score", Ty::Number}},
        {"d", {"c.d", Ty::Date}},       {"vip", {"c.vip", Ty::Boolean}},
    };
    // The lambda needs no capture because the table is static.
    auto compiled = ExprCompileWith(formula, [](std::string_view n) -> Result<std::optional<FieldSql>> {
      auto it = fields.find(n);
      return it == fields.end() ? std::nullopt : std::optional<FieldSql>(it->second);
    });
    if (!compiled) return "compile error: " + compiled.error().Message;
    return Run("SELECT " + compiled->SQL + " FROM contacts c");
  }

  std::string Run(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves st null, so there is nothing to finalize on this early return.
    if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK) {
      return std::string("prepare error: ") + sqlite3_errmsg(db_);
    }
    std::string out;
    // Only the first column of the first row is read.
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) {
      out = std::string("step error: ") + sqlite3_errmsg(db_);
    } else {
      switch (sqlite3_column_type(st, 0)) {
        case SQLITE_INTEGER: out = "int:" + std::to_string(sqlite3_column_int64(st, 0)); break;
        case SQLITE_FLOAT:
          real_ = sqlite3_column_double(st, 0);
          out = "real:" + Real(real_);
          break;
        // The text is copied into out here because SQLite's pointer ends with the statement, which
        // is finalized below.
        case SQLITE_TEXT: out = "text:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))); break;
        default: out = "null";
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  // Holds the value of the most recent real result. Other results leave it untouched, so check for
  // the "real:" prefix before relying on it.
  double LastReal() const { return real_; }

 private:
  static std::string Real(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Seventeen significant digits are enough to tell any two doubles apart.
    snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }
  sqlite3* db_ = nullptr;
  double real_ = 0;
};

TEST(ExprSqlite, EmittedSqlMeansWhatTheLanguageSays) {
  Sqlite db;
  // The expected strings pin the type as well as the value: 7 / 2 must be real, while 7 % 2 stays
  // an integer.
  const std::pair<std::string, std::string> cases[] = {
      {"7 / 2", "real:3.5"},
      {"7 / 0", "null"},
      {"7 % 0", "null"},
      {"7 % 2", "int:1"},
      {"--5", "int:5"},
      {"concat(1, null)", "text:1"},
      {"concat(name, ' ', score)", "text:Ada 42"},
      {"'It''s'", "text:It's"},
      {"\"say \"\"hi\"\"\"", "text:say \"hi\""},
      {"missing = null", "int:1"},
      {"missing = 'x'", "int:0"},  // IS: never NULL
      {"null != null", "int:0"},
      {"if(missing = 'x', 1, 2)", "int:2"},
      {"if(null, 1, 2)", "int:2"},
      {"'B' < 'a'", "int:1"},  // by bytes, case counting
      {"vip = true and not false", "int:1"},
      {"days_since(d)", "int:3"},
      {"days_until(d)", "int:-3"},
      {"days_since(now())", "int:0"},
      {"min(1, null)", "null"},
      {"max(3, 5, 4)", "int:5"},
      {"coalesce(missing, 'x')", "text:x"},
      {"len('日本')", "int:2"},
      {"lower('ABC')", "text:abc"},
      {"round(2.5)", "real:3"},
      {"abs(-3)", "int:3"},
      {"abs(-2.5)", "real:2.5"},
      // The smallest integer has no integer absolute value: a real, not "integer overflow".
      {"abs(-9223372036854775807 - 1)", "real:9.2233720368547758e+18"},
      {"if(days_since(d) > 2, 'cold', 'warm')", "text:cold"},
  };
  for (const auto& [formula, want] : cases) EXPECT_EQ(db.Eval(formula), want) << formula;
}

// Number literals read back as the double the formula wrote, infinity included.
TEST(ExprSqlite, NumberLiteralsReadBackExactly) {
  Sqlite db;
  EXPECT_EQ(db.Eval(std::string(400, '9')), "real:inf");
  EXPECT_EQ(db.Eval("-" + std::string(400, '9')), "real:-inf");
  // Compares infinity with 1 followed by 308 zeros, which is still a finite double.
  EXPECT_EQ(db.Eval(std::string(400, '9') + " > 1" + std::string(308, '0')), "int:1");
  // Each has a fraction or is too large for a 64-bit integer, so SQLite should return a real. They
  // include the largest finite double, a very small one, and a half above 1e15, where neighbouring
  // doubles are already far apart.
  const std::string literals[] = {
      "0.1",
      "123456.789",
      "1" + std::string(308, '0'),
      "179769313486231570" + std::string(291, '0'),
      "123456789012345678901234567890",
      "0.3333333333333333",
      "1234567890123456.5",
      "0." + std::string(300, '0') + "17",
  };
  for (const std::string& lit : literals) {
    EXPECT_TRUE(db.Eval(lit).starts_with("real:")) << lit;
    double want = std::strtod(lit.c_str(), nullptr);
    // Compares the doubles exactly, with no tolerance, as the literal must survive lexing,
    // printing and SQLite's own parsing unchanged.
    EXPECT_EQ(db.LastReal(), want) << lit;
  }
}

// The deepest nesting each construct reaches within the length limit compiles,
// and SQLite (built with deep expression and parser limits) runs it.
TEST(ExprSqlite, DeepestNestingRuns) {
  Sqlite db;
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
  };
  // The counts are chosen to come close to 2000 code points: 666 times "-(", a 1 and 666 brackets
  // make 1999. They also fix the sign or truth of the result: 1999 minus signs are odd and give
  // -1, 666 are even and give 1.
  const std::pair<std::string, std::string> cases[] = {
      {repeat("(", 999) + "1" + repeat(")", 999), "int:1"},
      {repeat("-", 1999) + "1", "int:-1"},
      {repeat("-(", 666) + "1" + repeat(")", 666), "int:1"},
      {repeat("abs(", 399) + "1" + repeat(")", 399), "int:1"},
      {repeat("not(", 399) + "true" + repeat(")", 399), "int:0"},
      {repeat("not ", 499) + "true", "int:0"},  // 2000 code points exactly
      {"1" + repeat("+1", 999), "int:1000"},
      {repeat("1+(", 499) + "1" + repeat(")", 499), "int:500"},
      {repeat("if(true,", 181) + "1" + repeat(",0)", 181), "int:1"},
      {repeat("concat(", 249) + "'x'" + repeat(")", 249), "text:x"},
  };
  for (const auto& [formula, want] : cases) {
    // Bytes equal code points here because the formulas are plain ASCII, so size() can be held
    // against the length limit.
    ASSERT_LE(formula.size(), 2000u);
    EXPECT_EQ(db.Eval(formula), want) << formula.substr(0, 40) << "… (" << formula.size() << ")";
  }
}

}  // namespace
}  // namespace qv::formula
