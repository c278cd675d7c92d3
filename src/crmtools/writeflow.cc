/*
 * Routes the three steps of a write tool, Propose, Execute and Undo, by name through one table,
 * and holds the date, number and lookup helpers for such tools. Propose works on a ToolCtx, whose
 * visibility checks ContactName, DealTitle and Who rely on; Execute and Undo get only a db::Q.
 * Previews, with one exception, and undo data are normalised on the way out, so what a caller
 * stores or shows doesn't depend on how a tool built it.
 */
#include <cmath>

#include "apperr/error.h"
#include "apperr/printf.h"
#include "crmtools/write.h"
#include "crmtools/writetools.h"
#include "db/contacts.h"
#include "db/deals.h"

namespace qv::crmtools {

namespace detail {

WriteTable& WriteTools() {
  // Filled on the first call, not at program start, and C++ runs the filling once even if several
  // threads arrive together.
  static WriteTable table = [] {
    WriteTable t;
    AddContactTools(t);
    AddDealTools(t);
    AddFollowupTools(t);
    AddQuoteTools(t);
    AddDraftTools(t);
    return t;
  }();
  return table;
}

Err CantUndo() { return apperr::Validation("This action can't be undone"); }

// Undo data that isn't an object, lacks the key or holds something other than a whole number all
// end in the same CantUndo. A stored 7.0 still counts as 7, through AsInt.
Result<int64_t> UndoInt(const json::Value& undo, std::string_view key) {
  const json::Value* v = undo.IsObject() ? undo.Find(key) : nullptr;
  if (!v) return Fail(CantUndo());
  auto i = AsInt(*v);
  if (!i) return Fail(CantUndo());
  return *i;
}

json::Value TextOrNull(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// The result points into the caller's text and must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace detail

namespace {

using detail::CantUndo;
using detail::TrimSpace;

// value × scale rounded half away from zero, refused when it has no signed 64-bit form.
Result<int64_t> Scaled(double value, double scale) {
  // Infinity is refused here with NaN and negatives, so only finite values reach the
  // multiplication.
  if (std::isnan(value) || std::isinf(value) || value < 0) {
    return Fail(apperr::Validation("A value must be zero or more"));
  }
  const double r = std::round(value * scale);
  // The bound is 2^63, which a double holds exactly while 2^63 - 1 it can't, so the test must be
  // strictly less. Converting a larger value to int64_t would be undefined; a product that
  // overflows to infinity fails here too.
  if (!(r < 9223372036854775808.0)) return Fail(apperr::Validation("A value is too large"));
  return int64_t(r);
}

}  // namespace

Result<Proposal> Propose(ToolCtx& ctx, std::string_view name, std::string_view args) {
  const auto& tools = detail::WriteTools();
  auto it = tools.find(name);
  if (it == tools.end()) return Fail(apperr::Validation("Unknown tool %s", name));
  Proposal p = QV_TRY(it->second.Propose(ctx, name, args));
  // The preview of merge_contacts goes out exactly as its tool built it; the others are rebuilt in
  // key order.
  if (name != "merge_contacts") p.Preview = Norm(p.Preview);
  return p;
}

Result<Executed> Execute(db::Q& q, std::string_view name, std::string_view args) {
  const auto& tools = detail::WriteTools();
  auto it = tools.find(name);
  if (it == tools.end()) return Fail(apperr::Validation("Unknown tool %s", name));
  Executed e = QV_TRY(it->second.Execute(q, name, args));
  e.Undo = Norm(e.Undo);
  return e;
}

Status Undo(db::Q& q, std::string_view name, const json::Value& undo) {
  const auto& tools = detail::WriteTools();
  auto it = tools.find(name);
  // A tool without an undo has an empty std::function, and calling that would throw, so it is
  // caught here with unknown names.
  if (it == tools.end() || !it->second.Undo) return Fail(CantUndo());
  return it->second.Undo(q, undo);
}

Result<int64_t> ParseWhen(db::Q& q, std::string_view text) {
  std::string t(TrimSpace(text));
  for (char& c : t) {
    if (c == 'T') c = ' ';
  }
  // Ten bytes is the length of YYYY-MM-DD, so a date alone becomes 09:00 and longer text keeps its
  // own time.
  std::string full = t.size() == 10 ? t + " 09:00" : t;
  // SQLite's 'utc' modifier reads the text as local time and converts it, so the result depends on
  // the process's time zone. Text it can't read gives NULL, which becomes the error below.
  auto secs = QV_TRY(db::QueryOne<std::optional<int64_t>>(q, "SELECT unixepoch(?1, 'utc')", full));
  if (!secs) return Fail(apperr::Validation("%s is not a date; use YYYY-MM-DD or YYYY-MM-DD HH:MM", t));
  return *secs;
}

Result<int64_t> DateEnd(db::Q& q, std::string_view text) {
  // With the time added the text is longer than ten bytes, so ParseWhen doesn't add 09:00 as well.
  return ParseWhen(q, std::string(TrimSpace(text)) + " 12:00");
}

Result<int64_t> Cents(double value) { return Scaled(value, 100); }
Result<int64_t> Thousandths(double value) { return Scaled(value, 1000); }

Result<std::string> ContactName(ToolCtx& ctx, int64_t id) {
  // The visibility check comes before the read, so the name of a hidden contact isn't loaded.
  if (!QV_TRY(ctx.ContactOk(id))) return Fail(apperr::NotFound("contact"));
  db::Contact c = QV_TRY(db::ContactsGet(ctx.Q, id));
  return c.Name;
}

Result<std::string> DealTitle(ToolCtx& ctx, int64_t id) {
  if (!QV_TRY(ctx.DealOk(id))) return Fail(apperr::NotFound("deal"));
  db::Deal d = QV_TRY(db::DealsGet(ctx.Q, id));
  return d.Title;
}

Result<std::string> Who(ToolCtx& ctx, std::optional<int64_t> contactID, std::optional<int64_t> dealID,
                        std::string_view message) {
  // Every id given is checked, so a visible contact never carries a write onto a hidden or
  // missing deal; the name shown is the contact's.
  std::optional<std::string> name;
  if (contactID) name = QV_TRY(ContactName(ctx, *contactID));
  if (dealID) {
    std::string title = QV_TRY(DealTitle(ctx, *dealID));
    if (!name) name = std::move(title);
  }
  if (!name) return Fail(apperr::Validation(message));
  return *name;
}

Result<StageRef> StageNamed(db::Q& q, std::string_view name, std::optional<int64_t> pipelineID) {
  // Without a pipeline id only the default pipeline is searched, and archived ones are left out in
  // both cases. Stages that share a name are settled by position, then id.
  static constexpr const char* kSql =
      "SELECT s.id, s.kind FROM stages s JOIN pipelines p ON p.id = s.pipeline_id "
      "WHERE s.name = ?1 COLLATE NOCASE AND p.archived_at IS NULL "
      "AND (CASE WHEN ?2 IS NULL THEN p.is_default = 1 ELSE p.id = ?2 END) "
      "ORDER BY s.position, s.id LIMIT 1";
  auto rows = QV_TRY(db::QueryList<StageRef>(
      q, kSql,
      [](const db::Row& r) -> Result<StageRef> {
        StageRef s;
        QV_TRY(r.Scan(s.ID, s.Kind));
        return s;
      },
      TrimSpace(name), pipelineID));
  if (rows.empty()) return Fail(apperr::Validation("No stage named %s", name));
  return rows[0];
}

Result<int64_t> LostReasonID(db::Q& q, std::string_view name) {
  auto found = QV_TRY(db::QueryOpt<int64_t>(
      q, "SELECT id FROM lost_reasons WHERE name = ?1 COLLATE NOCASE ORDER BY position, id LIMIT 1", TrimSpace(name)));
  if (found) return *found;
  // Unlike the first lookup this one is case-sensitive. The result is an optional inside a Result,
  // hence the double dereference.
  auto other = db::QueryOpt<int64_t>(q, "SELECT id FROM lost_reasons WHERE name = 'Other' ORDER BY id LIMIT 1");
  if (other && *other) return **other;
  return Fail(apperr::Validation("No lost reason named %s", name));
}

std::optional<int64_t> AsInt(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  // Tried first because a double holds each integer exactly only up to 2^53; the path below is for
  // spellings such as 42.0 or 1e2.
  if (auto i = v.Int64()) return i;
  const double d = v.Double();
  // The limits differ because -2^63 fits in int64_t and 2^63 doesn't.
  if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return int64_t(d);
  }
  return std::nullopt;
}

}  // namespace qv::crmtools
