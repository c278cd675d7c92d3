#pragma once
// The product catalogue and priced quotes for deals, and the exact arithmetic of their amounts.
//
// Money is int64 cents, quantities int64 thousandths of a unit, rates int64 basis points
// (10000 = 100 %). Products of two of them are taken in 128 bits; there is no floating point.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

struct Product {
  std::optional<int64_t> ID;
  std::string Name;
  std::optional<std::string> SKU;
  std::optional<std::string> Description;
  std::optional<std::string> Unit;
  int64_t UnitPriceCents = 0;
  std::string Currency = "USD";
  int64_t TaxBp = 0;                             // basis points, 0..10000
  std::optional<std::string> RecurringInterval;  // month, year, or absent for one-off products
  std::optional<int64_t> ArchivedAt;

  bool operator==(const Product&) const = default;
};

inline void JsonWrite(json::Writer& w, const Product& p) {
  w.BeginObject()
      .Member("id", p.ID)
      .Member("name", p.Name)
      .Member("sku", p.SKU)
      .Member("description", p.Description)
      .Member("unit", p.Unit)
      .Member("unitPriceCents", p.UnitPriceCents)
      .Member("currency", p.Currency)
      .Member("taxBp", p.TaxBp)
      .Member("recurringInterval", p.RecurringInterval)
      .Member("archivedAt", p.ArchivedAt)
      .EndObject();
}

inline void JsonFields(json::Binder& b, Product& p) {
  b.Name("db.Product")
      .Field("id", p.ID)
      .Field("name", p.Name)
      .Field("sku", p.SKU)
      .Field("description", p.Description)
      .Field("unit", p.Unit)
      .Field("unitPriceCents", p.UnitPriceCents)
      .Field("currency", p.Currency)
      .Field("taxBp", p.TaxBp)
      .Field("recurringInterval", p.RecurringInterval)
      .Field("archivedAt", p.ArchivedAt);
}

// One line of a quote. TotalCents is filled on every read and never read on a write.
struct QuoteLine {
  std::optional<int64_t> ID;
  std::optional<int64_t> ProductID;
  std::string Description;
  int64_t QuantityMilli = 1000;
  int64_t UnitPriceCents = 0;
  int64_t DiscountBp = 0;
  int64_t TaxBp = 0;
  int64_t TotalCents = 0;

  bool operator==(const QuoteLine&) const = default;
};

inline void JsonWrite(json::Writer& w, const QuoteLine& l) {
  w.BeginObject()
      .Member("id", l.ID)
      .Member("productId", l.ProductID)
      .Member("description", l.Description)
      .Member("quantityMilli", l.QuantityMilli)
      .Member("unitPriceCents", l.UnitPriceCents)
      .Member("discountBp", l.DiscountBp)
      .Member("taxBp", l.TaxBp)
      .Member("totalCents", l.TotalCents)
      .EndObject();
}

inline void JsonFields(json::Binder& b, QuoteLine& l) {
  b.Name("db.Line")
      .Field("id", l.ID)
      .Field("productId", l.ProductID)
      .Field("description", l.Description)
      .Field("quantityMilli", l.QuantityMilli)
      .Field("unitPriceCents", l.UnitPriceCents)
      .Field("discountBp", l.DiscountBp)
      .Field("taxBp", l.TaxBp)
      .Field("totalCents", l.TotalCents);
}

// ---- arithmetic ----

struct LineAmounts {
  int64_t Gross = 0, Discount = 0, Net = 0, Tax = 0, Total = 0;
  bool operator==(const LineAmounts&) const = default;
};

struct TaxRow {
  int64_t TaxBp = 0;
  int64_t BaseCents = 0;
  int64_t TaxCents = 0;
  bool operator==(const TaxRow&) const = default;
};

struct QuoteTotals {
  int64_t SubtotalCents = 0, DiscountCents = 0, NetCents = 0, TaxCents = 0, TotalCents = 0;
  std::vector<TaxRow> Taxes;  // ascending rate, rates above 0 only
  bool operator==(const QuoteTotals&) const = default;
};

inline void JsonWrite(json::Writer& w, const TaxRow& r) {
  w.BeginObject().Member("taxBp", r.TaxBp).Member("baseCents", r.BaseCents).Member("taxCents", r.TaxCents).EndObject();
}

inline void JsonWrite(json::Writer& w, const QuoteTotals& t) {
  w.BeginObject()
      .Member("subtotalCents", t.SubtotalCents)
      .Member("discountCents", t.DiscountCents)
      .Member("netCents", t.NetCents)
      .Member("taxCents", t.TaxCents)
      .Member("totalCents", t.TotalCents)
      .Member("taxes", t.Taxes)
      .EndObject();
}

// n / d rounded half away from zero; d must be positive. A quotient beyond int64 saturates.
int64_t QuotesDivRound(int64_t n, int64_t d);
__int128 quotesDivRoundBig(__int128 n, __int128 d);

LineAmounts QuotesLineAmounts(int64_t quantityMilli, int64_t unitPriceCents, int64_t discountBp, int64_t taxBp);

// The unit price whose one-unit, undiscounted line at taxBp comes nearest to totalCents
// (the lower price on a tie).
int64_t QuotesUnitForTotal(int64_t totalCents, int64_t taxBp);

QuoteTotals QuotesTotals(const std::vector<QuoteLine>& lines);

// ---- store ----

// The five statuses and four looks, in their fixed order.
inline constexpr std::string_view kQuoteStatuses[] = {"draft", "sent", "accepted", "declined", "expired"};
inline constexpr std::string_view kQuoteStyles[] = {"ledger", "classic", "modern", "minimal"};
bool QuotesIsStyle(std::string_view style);
// How long a new or duplicated quote stays valid.
inline constexpr int64_t kQuoteValidity = 2'592'000;

struct Quote {
  int64_t ID = 0;
  int64_t DealID = 0;
  std::string Number;
  std::string Status = "draft";
  int64_t IssueDate = 0;
  std::optional<int64_t> ValidUntil;
  std::string Currency;
  std::optional<std::string> Notes;
  std::optional<std::string> Terms;
  std::optional<std::string> PdfPath;
  std::string Style = "ledger";
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::vector<QuoteLine> Lines;
  QuoteTotals Totals;

  bool operator==(const Quote&) const = default;
};

inline void JsonWrite(json::Writer& w, const Quote& x) {
  w.BeginObject()
      .Member("id", x.ID)
      .Member("dealId", x.DealID)
      .Member("number", x.Number)
      .Member("status", x.Status)
      .Member("issueDate", x.IssueDate)
      .Member("validUntil", x.ValidUntil)
      .Member("currency", x.Currency)
      .Member("notes", x.Notes)
      .Member("terms", x.Terms)
      .Member("pdfPath", x.PdfPath)
      .Member("style", x.Style)
      .Member("createdAt", x.CreatedAt)
      .Member("updatedAt", x.UpdatedAt)
      .Member("lines", x.Lines)
      .Member("totals", x.Totals)
      .EndObject();
}

// What an update sends; an empty style keeps the quote's.
struct QuoteInput {
  int64_t IssueDate = 0;
  std::optional<int64_t> ValidUntil;
  std::string Currency;
  std::optional<std::string> Notes;
  std::optional<std::string> Terms;
  std::string Style;
  std::vector<QuoteLine> Lines;
};

inline void JsonFields(json::Binder& b, QuoteInput& in) {
  b.Name("db.QuoteInput")
      .Field("issueDate", in.IssueDate)
      .Field("validUntil", in.ValidUntil)
      .Field("currency", in.Currency)
      .Field("notes", in.Notes)
      .Field("terms", in.Terms)
      .Field("style", in.Style)
      .Field("lines", in.Lines);
}

struct QuoteStatusResult {
  Quote Record;                        // re-read after the change
  std::optional<std::string> Suggest;  // win after accepted, lose after declined
};

inline void JsonWrite(json::Writer& w, const QuoteStatusResult& r) {
  w.BeginObject().Member("quote", r.Record).Member("suggest", r.Suggest).EndObject();
}

// Every product, archived ones included, by name without regard to ASCII case.
Result<std::vector<Product>> QuotesProductList(Q& q);
// Inserts (no id) or updates every column of (id) a product; answers it as stored.
Result<Product> QuotesProductSave(Q& q, const Product& p);

Result<Quote> QuotesGet(Q& q, int64_t id);
// Every quote of the deal, newest first, with lines and totals (the lines in one statement).
Result<std::vector<Quote>> QuotesForDeal(Q& q, int64_t dealId);
// A draft for the deal, with one line carrying the deal's value when it has one.
Result<Quote> QuotesCreate(Q& q, int64_t dealId);
Result<Quote> QuotesUpdate(Q& q, int64_t id, const QuoteInput& in);
// Sets the status (again, when it is the same), logs the activity, syncs the deal and fires
// the quote_status rule event.
Result<QuoteStatusResult> QuotesSetStatus(Q& q, int64_t id, std::string_view status);
Result<Quote> QuotesDuplicate(Q& q, int64_t id);
Status QuotesDelete(Q& q, int64_t id);
// Drafts and sent quotes whose validity has ended become expired; answers how many.
Result<int64_t> QuotesExpireDue(Q& q);
// With quoteSyncsDeal "true": the deal takes the total (at least 0) and currency of its newest
// quote that is not declined.
Status QuotesSyncDeal(Q& q, int64_t dealId);
// Records the path of the last PDF rendered for the quote (updatedAt unchanged).
Status QuotesSetPdfPath(Q& q, int64_t id, std::string_view path);

// The next number: one increment of the sequence inside the caller's transaction.
Result<std::string> quotesNextNumber(Q& q);
std::string quotesDefaultStyle(Q& q);
Result<std::vector<QuoteLine>> quotesLinesOf(Q& q, int64_t quoteId);
Status quotesWriteLines(Q& q, int64_t quoteId, const std::vector<QuoteLine>& lines);

}  // namespace qv::db
