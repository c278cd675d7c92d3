// create_quote and update_quote, and quoteLines, which turns the model's lines into the quote
// model's exact ones.
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "apperr/error.h"
#include "crmtools/writetools.h"
#include "db/deals.h"
#include "db/quotes.h"
#include "db/templates.h"

namespace qv::crmtools::detail {

// Reads the catalog once, then checks and converts the lines in order, so the first bad line
// decides the error and no partial list is returned. The propose and execute steps both come
// through here: a proposal fails on the same rules as the write, and execution builds its lines
// anew from the arguments instead of taking them from the proposal.
Result<std::vector<db::QuoteLine>> QuoteLines(db::Q& q, const std::vector<QuoteLineArg>& lines) {
  if (lines.empty()) return Fail(apperr::Validation("A quote needs at least one line"));
  const std::vector<db::Product> products = QV_TRY(db::QuotesProductList(q));
  // Holds pointers into products, so that vector has to stay alive and unchanged while the lines
  // are built.
  std::unordered_map<int64_t, const db::Product*> byID;
  for (const db::Product& p : products) {
    if (p.ID) byID[*p.ID] = &p;
  }
  std::vector<db::QuoteLine> out;
  out.reserve(lines.size());
  for (const QuoteLineArg& l : lines) {
    const db::Product* product = nullptr;
    if (l.ProductID) {
      auto it = byID.find(*l.ProductID);
      if (it == byID.end()) return Fail(apperr::NotFound("product"));
      product = it->second;
    }
    // Infinity passes the test for more than zero, so finiteness is tested on its own. A huge
    // finite value such as 1e300 gets through here and is refused by Thousandths below.
    if (!std::isfinite(l.Quantity) || !(l.Quantity > 0)) {
      return Fail(apperr::Validation("Quantities must be more than zero"));
    }
    db::QuoteLine line;
    line.ProductID = l.ProductID;
    // What counts is whether a description was sent, not whether it has text: an empty one sent
    // with a product stays empty and does not fall back to the product's name.
    if (l.Description)
      line.Description = *l.Description;
    else if (product)
      line.Description = product->Name;
    else
      return Fail(apperr::Validation("A line needs a product or a description"));
    // A price that was sent wins over the catalog, even zero: product 1 at 1999 cents with
    // unit_price 0 gives a line at 0 cents.
    if (l.UnitPrice)
      line.UnitPriceCents = QV_TRY(Cents(*l.UnitPrice));
    else if (product)
      line.UnitPriceCents = product->UnitPriceCents;
    else
      return Fail(apperr::Validation("A written-out line needs a unit price"));
    // The tax rate follows the product even when the line overrides its price or description. A
    // line without a product has no rate to take and gets 0.
    line.TaxBp = product ? product->TaxBp : 0;
    line.DiscountBp = 0;
    // Quantities whose thousandths have no 64-bit form are refused, not wrapped.
    line.QuantityMilli = QV_TRY(Thousandths(l.Quantity));
    out.push_back(std::move(line));
  }
  return out;
}

namespace {

json::Value Obj() { return json::Value::MakeObject(); }

// Keeps the key in the object with a JSON null when there is no value, so previews and undo
// records have the same keys every time.
template <class T>
json::Value OrNullV(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// ---- create_quote ----

Result<Proposal> CreateQuotePropose(ToolCtx& ctx, const CreateQuote& a) {
  // This goes first because it gets the context with the privacy settings, while DealsGet below
  // gets just the database. A flagged deal ends here as "deal not found".
  const std::string title = QV_TRY(DealTitle(ctx, a.DealID));
  const std::vector<db::QuoteLine> lines = QV_TRY(QuoteLines(ctx.Q, a.Lines));
  // The total as the quote model itself computes it.
  const db::QuoteTotals totals = db::QuotesTotals(lines);
  const db::Deal d = QV_TRY(db::DealsGet(ctx.Q, a.DealID));
  json::Value shown = json::Value::MakeArray();
  for (const db::QuoteLine& l : lines) {
    json::Value r = Obj();
    r.Set("description", l.Description);
    // Dividing as double keeps fractions: 1500 thousandths show as 1.5, where integer division
    // would give 1.
    r.Set("quantity", double(l.QuantityMilli) / 1000);
    r.Set("unit_price", db::TemplatesMoney(l.UnitPriceCents, d.Currency));
    shown.Push(std::move(r));
  }
  const std::string total = db::TemplatesMoney(totals.TotalCents, d.Currency);
  json::Value after = Obj();
  after.Set("lines", std::move(shown));
  after.Set("total", total);
  json::Value preview = Obj();
  preview.Set("after", std::move(after));
  return Proposal{"Draft a quote on " + title + ", total " + total, std::move(preview), false};
}

// Both execute steps lay the sent fields over this copy of the stored quote, so a field that was
// left out keeps its value through QuotesUpdate.
db::QuoteInput InputOf(const db::Quote& x) {
  db::QuoteInput in;
  in.IssueDate = x.IssueDate;
  in.ValidUntil = x.ValidUntil;
  in.Currency = x.Currency;
  in.Notes = x.Notes;
  in.Terms = x.Terms;
  in.Lines = x.Lines;
  return in;  // the style stays as it is
}

Result<Executed> CreateQuoteExecute(db::Q& q, const CreateQuote& a) {
  // The quote has to exist before its lines can be set, as QuotesUpdate needs its id and InputOf
  // needs its dates, currency and terms.
  db::Quote x = QV_TRY(db::QuotesCreate(q, a.DealID));
  db::QuoteInput in = InputOf(x);
  // The lines sent replace every line of the new quote, the one made from the deal's value too.
  in.Lines = QV_TRY(QuoteLines(q, a.Lines));
  if (a.Notes) in.Notes = a.Notes;
  db::Quote saved = QV_TRY(db::QuotesUpdate(q, x.ID, in));
  // The id is enough here, since undoing a creation deletes the whole quote and restores nothing.
  json::Value undo = Obj();
  undo.Set("quote_id", saved.ID);
  return Executed{"Drafted " + saved.Number, {{"quote", saved.ID}, {"deal", a.DealID}}, std::move(undo)};
}

Status CreateQuoteUndo(db::Q& q, const json::Value& undo) {
  return db::QuotesDelete(q, QV_TRY(UndoInt(undo, "quote_id")));
}

// ---- update_quote ----

Result<Proposal> UpdateQuotePropose(ToolCtx& ctx, const UpdateQuote& a) {
  db::Quote x = QV_TRY(db::QuotesGet(ctx.Q, a.ID));
  // Called for its check alone; the title is dropped. It comes before the status test, whose
  // message would otherwise reveal the number and status of a quote on a hidden deal.
  QV_TRY(DealTitle(ctx, x.DealID));
  if (x.Status != "draft") {
    return Fail(apperr::Validation("%s is %s; only drafts can change", x.Number, x.Status));
  }
  // The built lines are thrown away: this run makes bad lines fail at the proposal, while the
  // preview shows just their count.
  if (a.Lines) QV_TRY(QuoteLines(ctx.Q, *a.Lines));
  json::Value before = Obj(), after = Obj();
  before.Set("notes", OrNullV(x.Notes));
  before.Set("terms", OrNullV(x.Terms));
  before.Set("lines", int64_t(x.Lines.size()));
  // In the after part a null means that the field was not sent and stays as it is, not that it
  // will be cleared.
  after.Set("notes", OrNullV(a.Notes));
  after.Set("terms", OrNullV(a.Terms));
  after.Set("lines", a.Lines ? json::Value(int64_t(a.Lines->size())) : json::Value());
  json::Value preview = Obj();
  preview.Set("before", std::move(before));
  preview.Set("after", std::move(after));
  return Proposal{"Update quote " + x.Number, std::move(preview), false};
}

// Goes through the writer's text form to get a value that json::Decode can turn back into the same
// lines in UpdateQuoteUndo. If the text doesn't parse, the result is an empty array, not null.
json::Value LinesJSON(const std::vector<db::QuoteLine>& lines) {
  json::Writer w;
  w.Val(lines);
  auto v = json::Parse(w.Take());
  return v ? std::move(*v) : json::Value::MakeArray();
}

Result<Executed> UpdateQuoteExecute(db::Q& q, const UpdateQuote& a) {
  // x stays untouched as the state before the write: InputOf copies from it, and the undo record
  // below is filled from it after the update.
  db::Quote x = QV_TRY(db::QuotesGet(q, a.ID));
  db::QuoteInput in = InputOf(x);
  if (a.Lines) in.Lines = QV_TRY(QuoteLines(q, *a.Lines));
  if (a.Notes) in.Notes = a.Notes;
  if (a.Terms) in.Terms = a.Terms;
  db::Quote saved = QV_TRY(db::QuotesUpdate(q, a.ID, in));
  json::Value old = Obj();
  old.Set("issue_date", x.IssueDate);
  old.Set("valid_until", OrNullV(x.ValidUntil));
  old.Set("currency", x.Currency);
  old.Set("notes", OrNullV(x.Notes));
  old.Set("terms", OrNullV(x.Terms));
  old.Set("lines", LinesJSON(x.Lines));
  json::Value undo = Obj();
  undo.Set("quote_id", a.ID);
  undo.Set("quote", std::move(old));
  return Executed{"Updated " + saved.Number, {{"quote", a.ID}, {"deal", x.DealID}}, std::move(undo)};
}

// Rebuilds the full input from the record that UpdateQuoteExecute wrote, so the keys here and
// there must match. Everything is decoded before QuotesUpdate is called, so a malformed record
// changes nothing.
Status UpdateQuoteUndo(db::Q& q, const json::Value& undo) {
  const json::Value* old = undo.Find("quote");
  const json::Value* lines = old && old->IsObject() ? old->Find("lines") : nullptr;
  // Past this check old is known to be an object, because lines was found in it; the member lambda
  // relies on that.
  if (!lines || lines->IsNull()) return Fail(apperr::Internal("invalid type: null, expected a sequence"));
  db::QuoteInput in;
  if (Status st = json::Decode(*lines, in.Lines); !st) return Fail(apperr::Internal(st.error().Text()));
  auto member = [&](std::string_view key) -> const json::Value* { return old->Find(key); };
  const json::Value* issue = member("issue_date");
  in.IssueDate = issue ? AsInt(*issue).value_or(0) : 0;
  if (const json::Value* v = member("valid_until")) in.ValidUntil = AsInt(*v);
  const json::Value* currency = member("currency");
  in.Currency = currency && currency->IsString() ? currency->AsString() : "USD";
  // A stored null is skipped and leaves the field without a value, which brings back a quote that
  // had no notes.
  if (const json::Value* v = member("notes"); v && v->IsString()) in.Notes = v->AsString();
  if (const json::Value* v = member("terms"); v && v->IsString()) in.Terms = v->AsString();
  const int64_t id = QV_TRY(UndoInt(undo, "quote_id"));
  QV_TRY(db::QuotesUpdate(q, id, in));
  return {};
}

}  // namespace

// Each undo function reads the record written by the execute function beside it, so the three
// belong together.
void AddQuoteTools(WriteTable& t) {
  t["create_quote"] = MakeTool<CreateQuote>(CreateQuotePropose, CreateQuoteExecute, CreateQuoteUndo);
  t["update_quote"] = MakeTool<UpdateQuote>(UpdateQuotePropose, UpdateQuoteExecute, UpdateQuoteUndo);
}

}  // namespace qv::crmtools::detail
