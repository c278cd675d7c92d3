/*
 * Runs the quote tools against a test database, from JSON arguments to stored rows and back
 * through undo. The first test covers how single lines are built or refused; the other two take
 * each tool through proposal, execution and undo, and compare the database with what was there
 * before or what was sent.
 */
#include <gtest/gtest.h>

#include "crmtools/writetest.h"
#include "crmtools/writetools.h"

namespace qv::crmtools {
namespace {

using testing::J;
using testing::Why;

// The shared rows each serve a case: product 2 is archived, deal 2 has a value from which a new
// quote gets a line of its own, and deal 3 is flagged as hidden.
class QuoteToolsTest : public testing::WriteToolTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the inserts need its database; stage 1, which the deals
    // refer to, isn't inserted here either.
    WriteToolTest::SetUp();
    Exec(
        "INSERT INTO products (id, name, unit_price_cents, currency, tax_bp, archived_at) VALUES"
        " (1, 'Seat', 1999, 'EUR', 1900, NULL), (2, 'Old', 500, 'USD', 700, 1);"
        "INSERT INTO deals (id, stage_id, title, value_cents, currency, position, ai_excluded) VALUES"
        " (1, 1, 'Rollout', 0, 'USD', 1, 0), (2, 1, 'Valued', 100000, 'USD', 2, 0), (3, 1, 'Secret', 0, 'USD', 3, 1);");
  }
  // The built lines as "description|thousandths|cents|bp" rows, or the error.
  std::string Lines(std::string_view lines) {
    // Starts from JSON and goes through ParseArgs, so a case covers parsing as well as building,
    // and an error from either step comes back in the same form.
    CreateQuote a;
    Status st = ParseArgs("create_quote", std::string(R"({"deal_id":1,"lines":)") + std::string(lines) + "}", a);
    if (!st) return Why(st.error());
    auto r = db::ReadV(*db_, [&](db::Q& q) { return detail::QuoteLines(q, a.Lines); });
    if (!r) return Why(r.error());
    std::string out;
    for (const db::QuoteLine& l : *r) {
      if (!out.empty()) out += "; ";
      // The last field is the product id, or "-" for a written-out line. Two of product 1 give
      // "Seat|2000|1999|1900|1".
      out += l.Description + "|" + std::to_string(l.QuantityMilli) + "|" + std::to_string(l.UnitPriceCents) + "|" +
             std::to_string(l.TaxBp) + "|" + (l.ProductID ? std::to_string(*l.ProductID) : "-");
    }
    return out;
  }
};

// Quantity 0.0015 is 1.5 thousandths and is stored as 2, while a unit_price of 1 becomes 100
// cents. The last case puts a good line before an unknown product, to show that one bad line fails
// the whole list.
TEST_F(QuoteToolsTest, QuoteLines) {
  struct Case {
    const char* lines;
    const char* want;
  } cases[] = {
      {"[]", "validation: A quote needs at least one line"},
      {R"([{"quantity":1}])", "validation: A line needs a product or a description"},
      {R"([{"description":"Work","quantity":1}])", "validation: A written-out line needs a unit price"},
      {R"([{"product_id":1,"quantity":2}])", "Seat|2000|1999|1900|1"},
      {R"([{"product_id":1,"quantity":1,"unit_price":0}])", "Seat|1000|0|1900|1"},
      {R"([{"product_id":1,"description":"","quantity":1}])", "|1000|1999|1900|1"},
      {R"([{"description":"Work","quantity":0,"unit_price":1}])", "validation: Quantities must be more than zero"},
      {R"([{"description":"Work","quantity":-1,"unit_price":1}])", "validation: Quantities must be more than zero"},
      {R"([{"description":"Work","quantity":0.0015,"unit_price":1}])", "Work|2|100|0|-"},
      {R"([{"description":"Work","quantity":1e300,"unit_price":1}])", "validation: A value is too large"},
      {R"([{"description":"Work","quantity":1,"unit_price":-1}])", "validation: A value must be zero or more"},
      {R"([{"product_id":2,"quantity":1}])", "Old|1000|500|700|2"},  // archived, still accepted
      {R"([{"product_id":9,"quantity":1}])", "not_found: product not found"},
      {R"([{"description":"A","quantity":1,"unit_price":1},{"product_id":9,"quantity":1}])",
       "not_found: product not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.lines), c.want) << c.lines;
}

TEST_F(QuoteToolsTest, CreateQuote) {
  const char* args = R"({"deal_id":2,"lines":[{"description":"Work","quantity":2,"unit_price":49.99}]})";
  auto p = Prop("create_quote", args);
  ASSERT_TRUE(p) << Why(p.error());
  // 2 times 4999 cents is 9998, and a written-out line has a tax rate of 0, so nothing is added to
  // the total.
  EXPECT_EQ(p->Summary, "Draft a quote on Valued, total $99.98");
  EXPECT_EQ(ToJSON(p->Preview),
            R"({"after":{"lines":[{"description":"Work","quantity":2,"unit_price":"$49.99"}],"total":"$99.98"}})");
  // Deal 3 exists but is flagged, and the error has to read as if it did not.
  EXPECT_EQ(PropErr("create_quote", R"({"deal_id":3,"lines":[{"description":"W","quantity":1,"unit_price":1}]})"),
            "not_found: deal not found");

  Executed e = Run("create_quote", R"({"deal_id":2,"notes":"Thanks","lines":[{"description":"Work","quantity":2,)"
                                   R"("unit_price":49.99},{"product_id":1,"quantity":1}]})");
  // The execution result carries the new id inside its touched records; the highest id in the
  // table gives an independent value to compare them with.
  const int64_t id = One("SELECT max(id) FROM quotes");
  const std::string number = One<std::string>("SELECT number FROM quotes WHERE id = ?1", id);
  EXPECT_EQ(e.Message, "Drafted " + number);
  EXPECT_EQ(Touched(e), "quote:" + std::to_string(id) + " deal:2");
  // Only the lines sent: the line made from the deal's value is gone.
  EXPECT_EQ(One<std::string>("SELECT group_concat(description, ',') FROM (SELECT description FROM quote_lines "
                             "WHERE quote_id = ?1 ORDER BY position)",
                             id),
            "Work,Seat");
  EXPECT_EQ(One<std::string>("SELECT notes FROM quotes WHERE id = ?1", id), "Thanks");
  // Undo must remove the quote altogether, not just empty it, hence the count of zero below.
  ASSERT_TRUE(Und("create_quote", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM quotes WHERE id = ?1", id), 0);
}

// Quote 1 is the editable one, quotes 2 and 3 are past draft, and quote 4 is a draft on the hidden
// deal. The Seat line differs from the catalog on purpose, at 2000 cents against 1999 and with a
// discount of 1000, so an undo that rebuilt it from the product would fail the comparison.
TEST_F(QuoteToolsTest, UpdateQuote) {
  Exec(
      "INSERT INTO quotes (id, deal_id, number, status, issue_date, valid_until, currency, notes, terms) VALUES"
      " (1, 1, 'Q-0001', 'draft', 100, 200, 'USD', 'N', 'T'), (2, 1, 'Q-0002', 'sent', 1, NULL, 'USD', NULL, NULL),"
      " (3, 1, 'Q-0003', 'accepted', 1, NULL, 'USD', NULL, NULL), (4, 3, 'Q-0004', 'draft', 1, NULL, 'USD', NULL, "
      "NULL);"
      "INSERT INTO quote_lines (quote_id, product_id, position, description, quantity_milli, unit_price_cents,"
      " discount_bp, tax_bp) VALUES (1, 1, 0, 'Seat', 1500, 2000, 1000, 1900), (1, NULL, 1, 'Setup', 1000, 5000, 0, "
      "0);");
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {R"({"id":2,"notes":"x"})", "validation: Q-0002 is sent; only drafts can change"},
      {R"({"id":3})", "validation: Q-0003 is accepted; only drafts can change"},
      {R"({"id":4})", "not_found: deal not found"},
      {R"({"id":9})", "not_found: quote not found"},
      {R"({"id":1,"lines":[]})", "validation: A quote needs at least one line"},
  };
  for (const Case& c : cases) EXPECT_EQ(PropErr("update_quote", c.args), c.want) << c.args;
  // An edit that sends nothing is still a valid proposal: the after part is all nulls, while
  // before reports the two stored lines.
  auto none = Prop("update_quote", R"({"id":1})");
  ASSERT_TRUE(none) << Why(none.error());
  EXPECT_EQ(none->Summary, "Update quote Q-0001");
  EXPECT_EQ(ToJSON(none->Preview),
            R"({"after":{"lines":null,"notes":null,"terms":null},"before":{"lines":2,"notes":"N","terms":"T"}})");

  // Joins the quote and its lines into one string to compare. In SQL a null makes the whole
  // concatenation null, so quote 1 has every joined column set, and product_id, which the Setup
  // line lacks, goes through coalesce. The inner query fixes the line order.
  auto snapshot = [&] {
    return One<std::string>("SELECT issue_date || valid_until || notes || terms FROM quotes WHERE id = 1") +
           One<std::string>(
               "SELECT group_concat(description || quantity_milli || unit_price_cents || discount_bp || "
               "tax_bp || coalesce(product_id, '-'), ';') FROM (SELECT * FROM quote_lines "
               "WHERE quote_id = 1 ORDER BY position)");
  };
  const std::string before = snapshot();
  Executed e =
      Run("update_quote", R"({"id":1,"notes":"New","lines":[{"description":"Only","quantity":1,"unit_price":3}]})");
  EXPECT_EQ(e.Message, "Updated Q-0001");
  EXPECT_EQ(Touched(e), "quote:1 deal:1");
  // Without this check, an update that wrote nothing would let the undo comparison below pass.
  EXPECT_NE(snapshot(), before);
  // The undo record is turned into text and parsed again, so the test also proves that it survives
  // as JSON.
  ASSERT_TRUE(Und("update_quote", J(ToJSON(e.Undo))));
  EXPECT_EQ(snapshot(), before);

  EXPECT_EQ(Why2(Und("update_quote", J(R"({"quote_id":1,"quote":{"lines":null}})"))),
            "internal: invalid type: null, expected a sequence");
  EXPECT_EQ(Why2(Und("update_quote", J(R"({"quote_id":1})"))), "internal: invalid type: null, expected a sequence");
  // An empty lines array gets past the null check, so this case reaches the test for the missing
  // quote_id.
  EXPECT_EQ(Why2(Und("update_quote", J(R"({"quote":{"lines":[]}})"))), "validation: This action can't be undone");
}

}  // namespace
}  // namespace qv::crmtools
