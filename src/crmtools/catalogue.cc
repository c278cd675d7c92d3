// list_products, list_templates, list_plans, find_duplicates, get_business_profile and
// get_attachment_text.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "apperr/utf8.h"
#include "crmtools/readparts.h"
#include "db/attachments.h"
#include "db/dedupe.h"
#include "db/plans.h"
#include "db/quotes.h"
#include "db/settings.h"
#include "db/templates.h"

namespace qv::crmtools::detail {

namespace {

// The most bytes of a file that AttachmentText hands over; what lies beyond is left out.
constexpr size_t kFileRead = 16384;

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A stored MIME type decides alone: "notes.txt" stored as application/pdf is not text. The name
// counts only when there is no type.
bool IsTextFile(const db::Attachment& a) {
  if (a.Mime) return a.Mime->starts_with("text/") || *a.Mime == "application/json";
  std::string name = a.Name;
  // Lowers ASCII letters only, independent of the locale, so "README.MD" matches ".md".
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  for (std::string_view ext : {".md", ".txt", ".csv", ".json"}) {
    if (EndsWith(name, ext)) return true;
  }
  return false;
}

// Exactly 64 lower-case hex digits. A slash or a dot cannot pass, so a name accepted here stays
// directly inside the store folder.
bool IsHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char ch : h) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// One side of a duplicate pair. The link's kind is fixed because FindDuplicates scans contacts
// only.
json::Value Ref(int64_t id, const std::string& name) {
  json::Value r = json::Value::MakeObject();
  r.Set("id", id);
  r.Set("name", name);
  r.Set("link", Link("contact", id));
  return r;
}

}  // namespace

// The checks run from the general to the particular: the sharing setting, the owning record's
// visibility, the file type, the store and the stored name. The file is opened only after all of
// them pass, and the type error, which quotes the file's name, can reach only a caller who may see
// the record.
Result<json::Value> AttachmentText(ToolCtx& ctx, int64_t id) {
  if (ctx.Privacy.ExcludeAttachments) {
    return Fail(apperr::Validation("Files are not shared with the assistant (Settings ▸ AI assistant)"));
  }
  db::Attachment a = QV_TRY(db::AttachmentsGet(ctx.Q, id));
  // An attachment has no visibility of its own; it follows the company, contact or deal it belongs
  // to. An entity that is neither company nor contact is judged as a deal.
  bool visible = false;
  if (a.Entity == "company")
    visible = QV_TRY(ctx.CompanyOk(a.RecordID));
  else if (a.Entity == "contact")
    visible = QV_TRY(ctx.ContactOk(a.RecordID));
  else
    visible = QV_TRY(ctx.DealOk(a.RecordID));
  // A hidden record and a deleted file get the same answer, so the caller cannot tell one from the
  // other.
  if (!visible || a.DeletedAt) return Fail(apperr::NotFound("record"));
  if (!IsTextFile(a)) {
    return Fail(
        apperr::Validation("%s is not a text file; only plain text, Markdown, CSV and JSON can be read", a.Name));
  }
  if (!ctx.Store) return Fail(apperr::NotFound("attachments folder"));
  // The stored name is a content hash; anything else must not steer the path elsewhere.
  if (!IsHash(a.Hash)) return Fail(apperr::IO("stored file name is not a content hash"));
  const std::string path = *ctx.Store + "/" + a.Hash;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(apperr::IO(std::string(path) + ": " + std::strerror(errno)));
  // Only the head of the file is read, however large the file is.
  std::string buf(kFileRead, '\0');
  in.read(buf.data(), std::streamsize(buf.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal here; only the bad
  // bit means a read error.
  if (in.bad()) return Fail(apperr::IO(std::string(path) + ": read failed"));
  // gcount is the number of bytes really read: a file of 5 bytes leaves 5, an empty one gives an
  // empty text.
  buf.resize(size_t(in.gcount()));

  json::Value out = json::Value::MakeObject();
  out.Set("id", a.ID);
  out.Set("name", a.Name);
  out.Set("record", "quorvane://" + a.Entity + "/" + std::to_string(a.RecordID));
  // The cut at kFileRead may fall inside a multi-byte character, and the file may not be UTF-8 at
  // all; ill-formed bytes are replaced so that the JSON text stays valid.
  out.Set("text", utf8::ReplaceIllFormed(buf));
  return OneResult(out);
}

Result<json::Value> GetQuote(ToolCtx& ctx, int64_t id) {
  db::Quote x = QV_TRY(db::QuotesGet(ctx.Q, id));
  // A quote is as visible as its deal, so this check comes before anything of the quote is put
  // into the result.
  if (!QV_TRY(ctx.DealOk(x.DealID))) return Fail(apperr::NotFound("deal"));
  json::Value lines = json::Value::MakeArray();
  for (const db::QuoteLine& l : x.Lines) {
    json::Value r = json::Value::MakeObject();
    r.Set("description", l.Description);
    // Quantities are stored in thousandths: 1500 becomes 1.5.
    r.Set("quantity", double(l.QuantityMilli) / 1000);
    r.Set("unit_price", db::TemplatesMoney(l.UnitPriceCents, x.Currency));
    // Discounts and taxes are stored in hundredths of a percent: 1250 becomes 12.5.
    r.Set("discount_percent", double(l.DiscountBp) / 100);
    r.Set("tax_percent", double(l.TaxBp) / 100);
    r.Set("total", db::TemplatesMoney(l.TotalCents, x.Currency));
    lines.Push(std::move(r));
  }
  json::Value out = json::Value::MakeObject();
  out.Set("id", x.ID);
  out.Set("number", x.Number);
  out.Set("status", x.Status);
  out.Set("deal", Link("deal", x.DealID));
  out.Set("currency", x.Currency);
  out.Set("lines", std::move(lines));
  // The totals come with the quote and are not added up again from the lines, so rounding cannot
  // make them differ from the stored ones.
  out.Set("subtotal", db::TemplatesMoney(x.Totals.SubtotalCents, x.Currency));
  out.Set("tax", db::TemplatesMoney(x.Totals.TaxCents, x.Currency));
  out.Set("total", db::TemplatesMoney(x.Totals.TotalCents, x.Currency));
  // Quote notes and terms go to the model even when record notes are kept back.
  out.Set("notes", OrNull(x.Notes));
  out.Set("terms", OrNull(x.Terms));
  return OneResult(out);
}

Result<json::Value> ListProducts(ToolCtx& ctx) {
  auto products = QV_TRY(db::QuotesProductList(ctx.Q));
  std::vector<json::Value> rows;
  rows.reserve(products.size());
  for (const db::Product& p : products) {
    json::Value r = json::Value::MakeObject();
    // An id that is not set shows as 0.
    r.Set("id", p.ID.value_or(0));
    r.Set("name", p.Name);
    r.Set("price", db::TemplatesMoney(p.UnitPriceCents, p.Currency));
    r.Set("unit", OrNull(p.Unit));
    r.Set("tax_percent", double(p.TaxBp) / 100);
    rows.push_back(std::move(r));
  }
  return RowsResult(rows);
}

Result<json::Value> ListTemplates(ToolCtx& ctx) {
  auto all = QV_TRY(db::TemplatesList(ctx.Q));
  std::vector<json::Value> rows;
  rows.reserve(all.size());
  for (const db::Template& t : all) {
    json::Value r = json::Value::MakeObject();
    r.Set("id", t.ID.value_or(0));
    r.Set("kind", t.Kind);
    r.Set("name", t.Name);
    r.Set("subject", OrNull(t.Subject));
    r.Set("body", t.Body);
    rows.push_back(std::move(r));
  }
  return RowsResult(rows);
}

Result<json::Value> ListPlans(ToolCtx& ctx) {
  auto plans = QV_TRY(db::PlansList(ctx.Q));
  std::vector<json::Value> rows;
  rows.reserve(plans.size());
  for (const db::Plan& p : plans) {
    // The steps keep the order in which the plan holds them.
    json::Value steps = json::Value::MakeArray();
    for (const db::Step& s : p.Steps) {
      json::Value st = json::Value::MakeObject();
      st.Set("kind", s.Kind);
      st.Set("title", s.Title);
      // A delay in days, passed on as a number and not turned into a date.
      st.Set("after_days", s.DelayDays);
      steps.Push(std::move(st));
    }
    json::Value r = json::Value::MakeObject();
    r.Set("id", p.ID.value_or(0));
    r.Set("name", p.Name);
    r.Set("mode", p.Mode);
    r.Set("steps", std::move(steps));
    rows.push_back(std::move(r));
  }
  return RowsResult(rows);
}

// Scans for pairs first and drops those that touch a hidden contact afterwards, so the scan itself
// knows nothing of the privacy settings.
Result<json::Value> FindDuplicates(ToolCtx& ctx) {
  auto pairs = QV_TRY(db::DedupeScan(ctx.Q, "contact"));
  if (pairs.empty()) return RowsResult(std::vector<json::Value>{}, 0);
  // The hidden contacts are read once; pairs are then judged in memory.
  static const std::string hiddenSql = "SELECT c.id FROM contacts c WHERE NOT " + ContactVisibleSql("c");
  // The query text is built once and shared by all calls; the part that depends on the context is
  // passed as its argument.
  auto hiddenIDs = QV_TRY(db::QueryCol<int64_t>(ctx.Q, hiddenSql, ctx.XTag()));
  const std::unordered_set<int64_t> hidden(hiddenIDs.begin(), hiddenIDs.end());
  std::vector<json::Value> rows;
  for (const db::DuplicatePair& p : pairs) {
    // Collects up to one row more than kRowsCap, so a list that goes past the cap differs from one
    // that just fills it.
    if (rows.size() >= kRowsCap + 1) break;
    // One hidden side is enough to drop the pair, because a row shows the names and links of both.
    if (hidden.contains(p.AID) || hidden.contains(p.BID)) continue;
    json::Value r = json::Value::MakeObject();
    r.Set("a", Ref(p.AID, p.AName));
    r.Set("b", Ref(p.BID, p.BName));
    r.Set("reason", p.Reason);
    r.Set("certain", p.Certain);
    rows.push_back(std::move(r));
  }
  json::Value out = RowsResult(rows, int64_t(pairs.size()));
  return out;
}

Result<json::Value> BusinessProfile(ToolCtx& ctx) {
  // Left the name in the result, right the settings key it is read from.
  static constexpr std::pair<std::string_view, std::string_view> keys[] = {
      {"business_name", "businessName"}, {"address", "businessAddress"},  {"owner_name", "myName"},
      {"tone_notes", "aiToneNotes"},     {"booking_link", "bookingLink"}, {"default_currency", "currency"},
  };
  json::Value out = json::Value::MakeObject();
  for (const auto& [name, key] : keys) {
    auto v = db::SettingsGet(ctx.Q, key);
    // A setting without a value gives an empty string, so each name of the table is present in the
    // result.
    out.Set(name, v ? std::move(*v) : std::string());
  }
  return OneResult(out);
}

}  // namespace qv::crmtools::detail
