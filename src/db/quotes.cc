/*
 * Works out quote amounts in integer cents and stores products, quotes and quote lines in SQLite.
 * Line and quote totals are not written to the quote tables; they are recomputed from quantity,
 * price, discount and tax when lines are loaded, so the arithmetic at the top decides what readers
 * see. Creating, editing, duplicating, deleting or changing the status of a quote ends by bringing
 * the deal's value in line through QuotesSyncDeal, which must run after the rows are written
 * because it reads them back. Several functions issue more than one statement and open no
 * transaction themselves, so all-or-nothing behaviour is up to the caller.
 */
#include "db/quotes.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "apperr/error.h"
#include "db/activities.h"
#include "db/automation.h"
#include "db/deals.h"
#include "db/normalize.h"
#include "db/settings.h"

namespace qv::db {

namespace {

// Clamps while the value is still 128 bits wide, so the narrowing cast can't lose anything.
int64_t Saturate(__int128 v) {
  constexpr __int128 lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 hi = std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::clamp(v, lo, hi));
}

// Sums of amounts saturate instead of wrapping: a quote far beyond any real money stays
// at the int64 edge rather than flipping sign.
int64_t Add(int64_t a, int64_t b) { return Saturate(static_cast<__int128>(a) + b); }

}  // namespace

// Rounds halves away from zero, the same for both signs: 5/2 gives 3 and -5/2 gives -3. Negative
// values are flipped first because integer division truncates toward zero. The divisor must be
// positive.
__int128 quotesDivRoundBig(__int128 n, __int128 d) {
  __int128 half = d / 2;
  if (n >= 0) return (n + half) / d;
  return -((-n + half) / d);
}

int64_t QuotesDivRound(int64_t n, int64_t d) { return Saturate(quotesDivRoundBig(n, d)); }

// Rounds to a whole cent after each step, and each step starts from the rounded result before it.
// Quantity 1500 at 333 cents is 499.5, so gross 500; a discount of 1000 bp takes 50, net 450; tax
// at 2100 bp is 94.5, so 95; total 545. Changing the order of steps changes cents.
LineAmounts QuotesLineAmounts(int64_t quantityMilli, int64_t unitPriceCents, int64_t discountBp, int64_t taxBp) {
  LineAmounts a;
  a.Gross = Saturate(quotesDivRoundBig(static_cast<__int128>(quantityMilli) * unitPriceCents, 1000));
  // Keeps the discount between nothing and the full gross, so net never changes sign against
  // gross.
  int64_t discRate = std::clamp<int64_t>(discountBp, 0, 10000);
  a.Discount = Saturate(quotesDivRoundBig(static_cast<__int128>(a.Gross) * discRate, 10000));
  a.Net = Saturate(static_cast<__int128>(a.Gross) - a.Discount);
  int64_t taxRate = std::max<int64_t>(taxBp, 0);
  a.Tax = Saturate(quotesDivRoundBig(static_cast<__int128>(a.Net) * taxRate, 10000));
  a.Total = Add(a.Net, a.Tax);
  return a;
}

// Finds the unit price that, for quantity 1000 and no discount, gives a total with tax closest to
// the one asked for. Rounding makes some totals unreachable: for 1000 cents at 2100 bp, 826 gives
// 999 and 827 gives 1001, so the result is 826.
int64_t QuotesUnitForTotal(int64_t totalCents, int64_t taxBp) {
  int64_t rate = std::max<int64_t>(taxBp, 0);
  __int128 estimate = quotesDivRoundBig(static_cast<__int128>(totalCents) * 10000, 10000 + static_cast<__int128>(rate));
  int64_t best = 0;
  __int128 bestDist = -1;
  // The plain division can land a cent or so off once tax is rounded, so the neighbours are tried
  // with the real line calculation.
  for (__int128 c = estimate - 2; c <= estimate + 2; ++c) {
    int64_t unit = Saturate(c);
    __int128 dist = static_cast<__int128>(QuotesLineAmounts(1000, unit, 0, taxBp).Total) - totalCents;
    if (dist < 0) dist = -dist;
    // A negative bestDist means no candidate has been measured yet. The strict comparison keeps
    // the lower price on a tie.
    if (bestDist < 0 || dist < bestDist) {
      best = unit;
      bestDist = dist;
    }
  }
  return best;
}

// Adds up line amounts that are already rounded, so the totals match the lines as shown. Two lines
// of net 3 at 1000 bp have tax 0 each and 0 together, while 10% of the combined 6 would round to
// 1.
QuoteTotals QuotesTotals(const std::vector<QuoteLine>& lines) {
  QuoteTotals t;
  std::map<int64_t, TaxRow> byRate;
  for (const QuoteLine& l : lines) {
    LineAmounts a = QuotesLineAmounts(l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp);
    t.SubtotalCents = Add(t.SubtotalCents, a.Gross);
    t.DiscountCents = Add(t.DiscountCents, a.Discount);
    t.NetCents = Add(t.NetCents, a.Net);
    t.TaxCents = Add(t.TaxCents, a.Tax);
    t.TotalCents = Add(t.TotalCents, a.Total);
    TaxRow& r = byRate[l.TaxBp];
    r.TaxBp = l.TaxBp;
    r.BaseCents = Add(r.BaseCents, a.Net);
    r.TaxCents = Add(r.TaxCents, a.Tax);
  }
  // The map yields rates in ascending order. Untaxed lines get no tax row, though their amounts
  // are in the totals above.
  for (const auto& [rate, row] : byRate)
    if (rate > 0) t.Taxes.push_back(row);
  return t;
}

namespace {

// The order must match the Scan call in scanProduct, which reads by position.
constexpr std::string_view kProductColumns =
    "id, name, sku, description, unit, unit_price_cents, currency, tax_bp, recurring_interval, archived_at";

Result<Product> scanProduct(const Row& r) {
  Product p;
  int64_t id = 0;
  QV_TRY(r.Scan(id, p.Name, p.SKU, p.Description, p.Unit, p.UnitPriceCents, p.Currency, p.TaxBp, p.RecurringInterval,
                p.ArchivedAt));
  p.ID = id;
  return p;
}

// Stores blank text as NULL, so a field holding only spaces and one left out look the same
// afterwards.
std::optional<std::string> trimmedOrNull(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string_view t = UnicodeTrim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

constexpr std::string_view kQuoteColumns =
    "id, deal_id, number, status, issue_date, valid_until, currency, notes, terms, pdf_path, style, created_at, "
    "updated_at";

Result<Quote> scanQuote(const Row& r) {
  Quote x;
  QV_TRY(r.Scan(x.ID, x.DealID, x.Number, x.Status, x.IssueDate, x.ValidUntil, x.Currency, x.Notes, x.Terms, x.PdfPath,
                x.Style, x.CreatedAt, x.UpdatedAt));
  return x;
}

// Queries using these columns must alias quote_lines as l. Both scanLine and the loop in
// QuotesForDeal read them by position, so a column added here has to be added in both.
constexpr std::string_view kLineColumns =
    "l.id, l.product_id, l.description, l.quantity_milli, l.unit_price_cents, l.discount_bp, l.tax_bp";

Status scanLine(const Row& r, QuoteLine& l) {
  int64_t id = 0;
  QV_TRY(r.Scan(id, l.ProductID, l.Description, l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp));
  l.ID = id;
  l.TotalCents = QuotesLineAmounts(l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp).Total;
  return {};
}

void fillTotals(Quote& x) { x.Totals = QuotesTotals(x.Lines); }

// Loads the bare row, without lines or totals. It serves callers that need only the deal, number,
// status or style, and it turns a missing id into a NotFound error.
Result<Quote> quoteRow(Q& q, int64_t id) {
  static const std::string sql = std::string("SELECT ") + std::string(kQuoteColumns) + " FROM quotes WHERE id = ?1";
  auto r = QueryRow<Quote>(q, sql, scanQuote, id);
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("quote"));
  return r;
}

// Three ASCII letters, upper-cased after trimming.
Result<std::string> currencyCode(std::string_view given) { return dealsCurrency(given, ""); }

bool isStatus(std::string_view s) { return std::ranges::find(kQuoteStatuses, s) != std::end(kQuoteStatuses); }

// A decimal integer as the whole text (an optional sign), else 0.
int64_t parseIntOrZero(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects text such as "21%", where from_chars would stop after 21 and report
  // success.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Names no status, so a new quote starts with the column's default. Dates always start from now,
// also for a duplicate.
Result<int64_t> insertQuote(Q& q, int64_t dealId, std::string_view number, std::string_view currency,
                            const std::optional<std::string>& notes, const std::optional<std::string>& terms,
                            std::string_view style) {
  int64_t now = q.Now();
  auto ins =
      QV_TRY(q.Exec("INSERT INTO quotes (deal_id, number, issue_date, valid_until, currency, notes, terms, style) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    dealId, number, now, now + kQuoteValidity, currency, notes, terms, style));
  return ins.lastInsertId;
}

}  // namespace

bool QuotesIsStyle(std::string_view style) { return std::ranges::find(kQuoteStyles, style) != std::end(kQuoteStyles); }

// Archived products are included; callers that don't want them must check ArchivedAt.
Result<std::vector<Product>> QuotesProductList(Q& q) {
  static const std::string sql =
      std::string("SELECT ") + std::string(kProductColumns) + " FROM products ORDER BY name COLLATE NOCASE";
  return QueryList<Product>(q, sql, scanProduct);
}

// Updates when an ID is given and inserts otherwise. The whole record is written, so an ArchivedAt
// left empty brings an archived product back. An interval other than month or year is stored as
// NULL without an error.
Result<Product> QuotesProductSave(Q& q, const Product& in) {
  std::string name(UnicodeTrim(in.Name));
  if (name.empty()) return Fail(apperr::Validation("Product name is required"));
  std::string currency = QV_TRY(currencyCode(in.Currency));
  if (in.TaxBp < 0 || in.TaxBp > 10000) return Fail(apperr::Validation("Tax is 0% to 100%"));
  std::optional<std::string> interval;
  if (in.RecurringInterval && (*in.RecurringInterval == "month" || *in.RecurringInterval == "year"))
    interval = in.RecurringInterval;
  auto sku = trimmedOrNull(in.SKU), desc = trimmedOrNull(in.Description), unit = trimmedOrNull(in.Unit);

  int64_t id = 0;
  if (in.ID) {
    id = *in.ID;
    QV_TRY(q.Exec(
        "UPDATE products SET name = ?2, sku = ?3, description = ?4, unit = ?5, unit_price_cents = ?6, currency = ?7, "
        "tax_bp = ?8, recurring_interval = ?9, archived_at = ?10 WHERE id = ?1",
        id, name, sku, desc, unit, in.UnitPriceCents, currency, in.TaxBp, interval, in.ArchivedAt));
  } else {
    auto ins = QV_TRY(q.Exec(
        "INSERT INTO products (name, sku, description, unit, unit_price_cents, currency, tax_bp, recurring_interval, "
        "archived_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        name, sku, desc, unit, in.UnitPriceCents, currency, in.TaxBp, interval, in.ArchivedAt));
    id = ins.lastInsertId;
  }
  // Reading the row back returns the values as normalized, and is also how an update of an unknown
  // id is noticed, since the UPDATE itself just matches nothing.
  static const std::string sql = std::string("SELECT ") + std::string(kProductColumns) + " FROM products WHERE id = ?1";
  auto r = QueryRow<Product>(q, sql, scanProduct, id);
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("product"));
  return r;
}

// Increments and reads the counter in one statement, so two callers can't draw the same number.
// RETURNING sees the new value, hence the minus one. Numbers are padded to four digits, so 7
// becomes 0007, and 12345 simply runs longer.
Result<std::string> quotesNextNumber(Q& q) {
  int64_t n = QV_TRY(QueryOne<int64_t>(q, "UPDATE quote_sequence SET next = next + 1 WHERE id = 1 RETURNING next - 1"));
  std::string prefix = QV_TRY(SettingsGet(q, "quotePrefix"));
  return fmt::format("{}{:04d}", prefix, n);
}

// A setting that can't be read or names an unknown style falls back to the default instead of
// failing the new quote.
std::string quotesDefaultStyle(Q& q) {
  auto v = SettingsGet(q, "quoteStyle");
  if (v && QuotesIsStyle(*v)) return *v;
  return "ledger";
}

Result<std::vector<QuoteLine>> quotesLinesOf(Q& q, int64_t quoteId) {
  static const std::string sql = std::string("SELECT ") + std::string(kLineColumns) +
                                 " FROM quote_lines l WHERE l.quote_id = ?1 ORDER BY l.position, l.id";
  return QueryList<QuoteLine>(
      q, sql,
      [](const Row& r) -> Result<QuoteLine> {
        QuoteLine l;
        QV_TRY(scanLine(r, l));
        return l;
      },
      quoteId);
}

// Replaces the whole set of lines, so line ids change with each save and nothing should hold on to
// them.
Status quotesWriteLines(Q& q, int64_t quoteId, const std::vector<QuoteLine>& lines) {
  QV_TRY(q.Exec("DELETE FROM quote_lines WHERE quote_id = ?1", quoteId));
  for (size_t i = 0; i < lines.size(); ++i) {
    const QuoteLine& l = lines[i];
    std::string_view desc = UnicodeTrim(l.Description);
    // Drops rows left blank before they are validated. A line with a price but no text is kept,
    // and negative prices are allowed for credits.
    if (desc.empty() && l.UnitPriceCents == 0) continue;
    if (l.QuantityMilli < 0 || l.DiscountBp < 0 || l.DiscountBp > 10000 || l.TaxBp < 0 || l.TaxBp > 10000)
      return Fail(apperr::Validation("Quantities can't be negative; discounts and tax are 0% to 100%"));
    // Position is the index in the input, so a dropped row leaves a gap; only the order matters
    // when reading.
    QV_TRY(q.Exec(
        "INSERT INTO quote_lines (quote_id, product_id, position, description, quantity_milli, unit_price_cents, "
        "discount_bp, tax_bp) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        quoteId, l.ProductID, int64_t(i), desc, l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp));
  }
  return {};
}

Result<Quote> QuotesGet(Q& q, int64_t id) {
  Quote x = QV_TRY(quoteRow(q, id));
  x.Lines = QV_TRY(quotesLinesOf(q, id));
  fillTotals(x);
  return x;
}

// Reads all lines of the deal in a second query and hands them out by quote id, instead of running
// one query per quote.
Result<std::vector<Quote>> QuotesForDeal(Q& q, int64_t dealId) {
  static const std::string sql = std::string("SELECT ") + std::string(kQuoteColumns) +
                                 " FROM quotes WHERE deal_id = ?1 ORDER BY created_at DESC, id DESC";
  std::vector<Quote> out = QV_TRY(QueryList<Quote>(q, sql, scanQuote, dealId));
  if (out.empty()) return out;
  std::unordered_map<int64_t, size_t> at;
  // Holds indexes into out, which stay valid because out isn't resized afterwards.
  for (size_t i = 0; i < out.size(); ++i) at[out[i].ID] = i;
  static const std::string lines = std::string("SELECT l.quote_id, ") + std::string(kLineColumns) +
                                   " FROM quote_lines l JOIN quotes x ON x.id = l.quote_id WHERE x.deal_id = ?1 "
                                   "ORDER BY l.quote_id, l.position, l.id";
  auto rows = QV_TRY(q.Query(lines, dealId));
  while (rows.Next()) {
    const Row& r = rows.row();
    int64_t quoteId = 0;
    QuoteLine l;
    int64_t id = 0;
    QV_TRY(r.Scan(quoteId, id, l.ProductID, l.Description, l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp));
    l.ID = id;
    l.TotalCents = QuotesLineAmounts(l.QuantityMilli, l.UnitPriceCents, l.DiscountBp, l.TaxBp).Total;
    if (auto it = at.find(quoteId); it != at.end()) out[it->second].Lines.push_back(std::move(l));
  }
  QV_TRY(rows.Error());
  // Totals come last because they are computed from the attached lines.
  for (Quote& x : out) fillTotals(x);
  return out;
}

// Copies total and currency of the deal's newest quote that isn't declined, when the setting is
// on. With no such quote left, the deal keeps its last value.
Status QuotesSyncDeal(Q& q, int64_t dealId) {
  std::string on = QV_TRY(SettingsGet(q, "quoteSyncsDeal"));
  if (on != "true") return {};
  auto newest = QV_TRY(QueryOpt<int64_t>(
      q, "SELECT id FROM quotes WHERE deal_id = ?1 AND status <> 'declined' ORDER BY created_at DESC, id DESC LIMIT 1",
      dealId));
  if (!newest) return {};
  Quote x = QV_TRY(QuotesGet(q, *newest));
  // A deal's value never goes below 0; a quote made of credit lines keeps its own total.
  int64_t value = std::max<int64_t>(x.Totals.TotalCents, 0);
  // IS NOT also compares NULL properly, and the condition leaves updated_at alone when nothing
  // would change.
  QV_TRY(
      q.Exec("UPDATE deals SET value_cents = ?2, currency = ?3, updated_at = unixepoch() "
             "WHERE id = ?1 AND (value_cents IS NOT ?2 OR currency IS NOT ?3)",
             dealId, value, x.Currency));
  return {};
}

Result<Quote> QuotesCreate(Q& q, int64_t dealId) {
  // Loaded first so that an unknown deal fails before a quote number is used up.
  Deal d = QV_TRY(DealsGet(q, dealId));
  std::string number = QV_TRY(quotesNextNumber(q));
  std::string terms = QV_TRY(SettingsGet(q, "defaultTerms"));
  std::optional<std::string> termsOrNull;
  if (!UnicodeTrim(terms).empty()) termsOrNull = terms;
  int64_t id = QV_TRY(insertQuote(q, dealId, number, d.Currency, std::nullopt, termsOrNull, quotesDefaultStyle(q)));
  if (d.ValueCents > 0) {
    int64_t tax = parseIntOrZero(QV_TRY(SettingsGet(q, "defaultTaxBp")));
    std::string syncs = QV_TRY(SettingsGet(q, "quoteSyncsDeal"));
    QuoteLine l;
    l.Description = d.Title;
    l.TaxBp = tax;
    l.UnitPriceCents = d.ValueCents;
    // With syncing on, the quote's total with tax will overwrite the deal's value, so the price is
    // worked back from it. A deal of 12100 at 2100 bp gets a price of 10000 and stays at 12100;
    // using 12100 as the price would raise it to 14641. This relies on QuoteLine's default
    // quantity being 1000.
    if (syncs == "true" && tax >= 1 && tax <= 10000) l.UnitPriceCents = QuotesUnitForTotal(d.ValueCents, tax);
    QV_TRY(quotesWriteLines(q, id, {l}));
  }
  QV_TRY(QuotesSyncDeal(q, dealId));
  return QuotesGet(q, id);
}

// The given lines replace the stored ones, so a line left out is removed. An empty style keeps the
// current one.
Result<Quote> QuotesUpdate(Q& q, int64_t id, const QuoteInput& in) {
  Quote old = QV_TRY(quoteRow(q, id));
  std::string currency = QV_TRY(currencyCode(in.Currency));
  std::string style = old.Style;
  if (!in.Style.empty()) {
    if (!QuotesIsStyle(in.Style)) return Fail(apperr::Validation("Unknown quote style %s", in.Style));
    style = in.Style;
  }
  QV_TRY(
      q.Exec("UPDATE quotes SET issue_date = ?2, valid_until = ?3, currency = ?4, notes = ?5, terms = ?6, style = ?7, "
             "updated_at = unixepoch() WHERE id = ?1",
             id, in.IssueDate, in.ValidUntil, currency, trimmedOrNull(in.Notes), trimmedOrNull(in.Terms), style));
  QV_TRY(quotesWriteLines(q, id, in.Lines));
  // A later expiry date revives an expired quote as a draft, even if it had been sent before.
  // Without a date it stays expired.
  if (old.Status == "expired" && in.ValidUntil && *in.ValidUntil > q.Now())
    QV_TRY(q.Exec("UPDATE quotes SET status = 'draft' WHERE id = ?1", id));
  QV_TRY(QuotesSyncDeal(q, old.DealID));
  return QuotesGet(q, id);
}

// The status is saved before the sync because declining a quote can hand the deal's value to an
// older one. Automation rules run after that, and the record is read last so it reflects what they
// changed.
Result<QuoteStatusResult> QuotesSetStatus(Q& q, int64_t id, std::string_view status) {
  if (!isStatus(status)) return Fail(apperr::Validation("Unknown status %s", status));
  Quote x = QV_TRY(quoteRow(q, id));
  QV_TRY(q.Exec("UPDATE quotes SET status = ?2, updated_at = ?3 WHERE id = ?1", id, status, q.Now()));
  Deal d = QV_TRY(DealsGet(q, x.DealID));
  std::string body;
  if (status == "sent")
    body = "Sent quote " + x.Number;
  else if (status == "accepted")
    body = "Quote " + x.Number + " accepted";
  else if (status == "declined")
    body = "Quote " + x.Number + " declined";
  // Other statuses leave the body empty and log no activity.
  if (!body.empty()) QV_TRY(ActivitiesAdd(q, d.ContactID, d.ID, "quote", body, std::nullopt));
  QV_TRY(QuotesSyncDeal(q, d.ID));
  QV_TRY(Automation(q).RulesOnTextEvent(q, "quote_status", "deal", d.ID, status));
  QuoteStatusResult out;
  if (status == "accepted")
    out.Suggest = "win";
  else if (status == "declined")
    out.Suggest = "lose";
  out.Record = QV_TRY(QuotesGet(q, id));
  return out;
}

// The copy gets its own number, fresh dates and no PDF path. Being the newest quote, it normally
// becomes the one the deal follows.
Result<Quote> QuotesDuplicate(Q& q, int64_t id) {
  Quote src = QV_TRY(QuotesGet(q, id));
  std::string number = QV_TRY(quotesNextNumber(q));
  int64_t copy = QV_TRY(insertQuote(q, src.DealID, number, src.Currency, src.Notes, src.Terms, src.Style));
  QV_TRY(quotesWriteLines(q, copy, src.Lines));
  QV_TRY(QuotesSyncDeal(q, src.DealID));
  return QuotesGet(q, copy);
}

Status QuotesDelete(Q& q, int64_t id) {
  // Read before the delete, since the deal id is needed for the sync afterwards.
  Quote x = QV_TRY(quoteRow(q, id));
  QV_TRY(q.Exec("DELETE FROM quotes WHERE id = ?1", id));
  return QuotesSyncDeal(q, x.DealID);
}

// Accepted and declined quotes are left alone, as are those without an end date. No deal sync is
// needed, because an expired quote counts there just as a draft or sent one does.
Result<int64_t> QuotesExpireDue(Q& q) {
  int64_t now = q.Now();
  auto r =
      QV_TRY(q.Exec("UPDATE quotes SET status = 'expired', updated_at = ?1 "
                    "WHERE status IN ('draft', 'sent') AND valid_until IS NOT NULL AND valid_until < ?1",
                    now));
  return r.changes;
}

Status QuotesSetPdfPath(Q& q, int64_t id, std::string_view path) {
  auto r = QV_TRY(q.Exec("UPDATE quotes SET pdf_path = ?2 WHERE id = ?1", id, path));
  // SQLite counts matched rows even when the value stays the same, so zero means the quote doesn't
  // exist.
  if (r.changes == 0) return Fail(apperr::NotFound("quote"));
  return {};
}

}  // namespace qv::db
