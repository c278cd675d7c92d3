// The formula language on any text, over a row with one field of each type. A formula that
// compiles must run in SQLite without error, on filled rows and on a row of NULLs, and a
// failed one must point inside the formula (offsets count code points, never more than bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "formula/expr.h"
#include "sqlite3.h"

namespace {

using namespace qv;
using namespace qv::formula;

// The SQL fragments use the alias c, which the query built from them must give to the table.
Result<std::optional<FieldSql>> Resolve(std::string_view n) {
  static const std::map<std::string, FieldSql, std::less<>> fields = {
      {"score", {"c.score", Ty::Number}}, {"amount", {"c.amount", Ty::Number}}, {"name", {"c.name", Ty::Text}},
      {"due", {"c.due", Ty::Date}},       {"vip", {"c.vip", Ty::Boolean}},      {"Ünï", {"c.uni", Ty::Text}},
  };
  if (n == "broken") return Fail(Err::Plain("resolver failed"));
  auto it = fields.find(n);
  return it == fields.end() ? std::nullopt : std::optional<FieldSql>(it->second);
}

sqlite3* Db() {
  // Opened on the first call and reused by later ones. The columns have no declared type, so
  // values are stored as inserted; amount holds both ends of the 64-bit integer range, where
  // arithmetic overflows.
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK ||
        sqlite3_exec(d,
                     "CREATE TABLE contacts(score, amount, name, due, vip, uni);"
                     "INSERT INTO contacts VALUES(42, -9223372036854775808, 'Ada', 1700000000, 1, 'ü');"
                     "INSERT INTO contacts VALUES(NULL, NULL, NULL, NULL, NULL, NULL);"
                     "INSERT INTO contacts VALUES(-0.5, 9223372036854775807, '', -62135596800, 0, '');",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::abort();
    }
    return d;
  }();
  return db;
}

// abort() is what the fuzzer sees as a crash, so the input gets reported. The formula is printed
// by length, because a string_view needn't end in a zero byte.
[[noreturn]] void Broke(const char* what, std::string_view formula, const std::string& detail) {
  std::fprintf(stderr, "property failed: %s\nformula: %.*s\n%s\n", what, int(formula.size()), formula.data(),
               detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view formula(reinterpret_cast<const char*>(data), size);
  auto got = ExprCompileWith(formula, Resolve);
  if (!got) {
    const ExprError& e = got.error();
    // The end may lie one past the text, as an error at the end still marks one position: “1 +” is
    // 3 bytes and reports 3..4. The sign checks come first, so the cast to size_t can't turn a
    // negative end into a huge one.
    if (e.Message.empty() || e.Start < 0 || e.End <= e.Start || size_t(e.End) > formula.size() + 1) {
      Broke("a failure names a span inside the formula", formula,
            e.Message + " [" + std::to_string(e.Start) + "," + std::to_string(e.End) + ")");
    }
    return 0;
  }
  if (got->Ty == Ty::Any) Broke("a compiled formula has a type", formula, got->SQL);
  const std::string sql = "SELECT " + got->SQL + " FROM contacts c";
  sqlite3* db = Db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK) {
    Broke("the emitted SQL prepares", formula, sql + "\n" + sqlite3_errmsg(db));
  }
  int rc;
  // Steps through all rows, since a run-time error such as an integer overflow may show up on one
  // row only.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) Broke("the emitted SQL runs", formula, sql + "\n" + sqlite3_errmsg(db));
  sqlite3_finalize(st);
  return 0;
}
