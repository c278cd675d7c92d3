#pragma once
// Fixture shared by the saved-view and expression-index tests: a fresh database (the seven
// built-in views: contact 1 to 4, deal 5 to 7) with a few custom fields.
//   contact: budget (number), tier (text), langs (multi_select), twice (calculated),
//            gone (text, archived);  deal: region (text).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "db/db.h"
#include "db/views.h"

namespace qv::db::testing {

namespace fs = std::filesystem;

// "code: message" of an application error, the plain text of any other failure.
inline std::string Why(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Code + ": " + a->Message : "plain: " + e.Text();
}

inline View MakeView(FieldsEntity e, std::string name, std::string filters, std::vector<SortKey> sort = {}) {
  View v;
  v.Entity = e;
  v.Name = std::move(name);
  v.Filters = std::move(filters);
  v.Sort = std::move(sort);
  return v;
}

class ViewsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-views-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto r = DB::Open((dir_ / "crm.db").string());
    ASSERT_TRUE(r) << r.error().Text();
    db_ = std::move(*r);
    Exec(R"sql(
      INSERT INTO field_defs (entity, key, label, type, options, expression, position, archived_at) VALUES
        ('contact', 'budget', 'Budget', 'number', NULL, NULL, 0, NULL),
        ('contact', 'tier', 'Tier', 'text', NULL, NULL, 1, NULL),
        ('contact', 'langs', 'Languages', 'multi_select', '["en","fr"]', NULL, 2, NULL),
        ('contact', 'twice', 'Twice', 'calculated', NULL, 'score * 2', 3, NULL),
        ('contact', 'gone', 'Gone', 'text', NULL, NULL, 4, 100),
        ('deal', 'region', 'Region', 'text', NULL, NULL, 0, NULL);
    )sql");
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  void Exec(std::string_view sql) {
    auto st = db_->Tx([&](Q& q) -> Status {
      QV_TRY(q.ExecA(sql, {}));
      return {};
    });
    ASSERT_TRUE(st) << Why(st.error());
  }
  // The column's values of every row, joined by " | "; NULL as null.
  std::string Col(std::string_view sql) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryCol<std::optional<std::string>>(q, sql); });
    if (!r) return Why(r.error());
    std::string out;
    for (size_t i = 0; i < r->size(); i++) out += (i ? " | " : "") + (*r)[i].value_or("null");
    return out;
  }
  Result<View> Save(const View& v) {
    return TxV(*db_, [&](Q& q) { return ViewsSave(q, v); });
  }
  std::string SaveErr(const View& v) {
    auto r = Save(v);
    return r ? "saved " + std::to_string(*r->ID) : Why(r.error());
  }
  View Must(const View& v) {
    auto r = Save(v);
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : View{};
  }
  Status Delete(int64_t id) {
    return db_->Tx([&](Q& q) { return ViewsDelete(q, id); });
  }
  // The recorded expression indexes as "name entity key", and those present in the schema.
  std::string Recorded() { return Col("SELECT name || ' ' || entity || ' ' || key FROM field_indexes ORDER BY name"); }
  std::string SchemaIndexes() {
    return Col("SELECT name FROM sqlite_schema WHERE type = 'index' AND name LIKE 'cfx%' ORDER BY name");
  }

  fs::path dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace qv::db::testing
