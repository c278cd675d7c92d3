// get_contact, get_company and get_deal: one record with the short lists around it.
#include <algorithm>
#include <string>
#include <vector>

#include "crmtools/readparts.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/deals.h"
#include "db/quotes.h"
#include "db/templates.h"
#include "apperr/error.h"

namespace qv::crmtools::detail {

namespace {

// A row of a sub-list belongs to the answer only when its contact and its deal (each when it
// has one) are visible; the deal's own contact counts too, so a flagged deal's notes never
// reach the model through its contact.
std::string RowVisibleSql(std::string_view alias) {
  // The alias goes into the SQL text as it stands, so pass only a fixed alias whose table has
  // contact_id and deal_id columns, and not rc, rd or rdc, which the subqueries use.
  // RowVisibleSql("f") yields "(f.contact_id IS NULL OR EXISTS (...)) AND (f.deal_id IS NULL OR
  // EXISTS (...))". Both halves have their own parentheses, so callers can join the result to
  // other conditions with AND.
  const std::string a(alias);
  return "(" + a + ".contact_id IS NULL OR EXISTS (SELECT 1 FROM contacts rc WHERE rc.id = " + a + ".contact_id AND " +
         ContactVisibleSql("rc") + ")) AND (" + a +
         ".deal_id IS NULL OR EXISTS (SELECT 1 FROM deals rd LEFT JOIN contacts rdc ON rdc.id = rd.contact_id "
         "WHERE rd.id = " +
         a + ".deal_id AND rd.deleted_at IS NULL AND rd.ai_excluded = 0 AND (rdc.id IS NULL OR " +
         ContactVisibleSql("rdc") + ")))";
}

// Lists the deals of one owner, newest first and at most 50. The condition becomes part of the
// SQL, so it must be fixed text that uses the alias d and the parameter :id, as in "d.contact_id =
// :id". Stages are joined with an inner join, contacts with a left join, so a deal without a
// contact stays in the list and the visibility test on c applies only when a contact row was
// found.
Result<json::Value> DealBrief(ToolCtx& ctx, std::string_view condition, int64_t id) {
  const std::string sql =
      "SELECT d.id, d.title, s.name, s.kind, d.value_cents, d.currency, "
      "strftime('%Y-%m-%d', d.expected_close_at, 'unixepoch', 'localtime') "
      "FROM deals d JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts c ON c.id = d.contact_id "
      "WHERE d.deleted_at IS NULL AND d.ai_excluded = 0 AND (c.id IS NULL OR " +
      ContactVisibleSql("c") + ") AND " + std::string(condition) + " ORDER BY d.created_at DESC LIMIT 50";
  // ctx.XTag() goes along with each query here that contains ContactVisibleSql, directly or
  // through RowVisibleSql. A new query that uses either one should pass it too.
  auto q = QV_TRY(ctx.Q.Query(sql, db::Named{":id", id}, ctx.XTag()));
  json::Value rows = json::Value::MakeArray();
  while (q.Next()) {
    int64_t did = 0, cents = 0;
    std::string title, stage, kind, currency;
    // Optional because strftime gives NULL for a deal without an expected close date.
    std::optional<std::string> close;
    // Scan fills its arguments by position, so their order must follow the SELECT list.
    QV_TRY(q.row().Scan(did, title, stage, kind, cents, currency, close));
    json::Value r = json::Value::MakeObject();
    r.Set("id", did);
    r.Set("title", std::move(title));
    r.Set("stage", std::move(stage));
    r.Set("status", std::move(kind));
    r.Set("value", db::TemplatesMoney(cents, currency));
    r.Set("expected_close", OrNull(close));
    r.Set("link", Link("deal", did));
    rows.Push(std::move(r));
  }
  // Checked after the loop so that a read which fails midway is returned as an error and not as a
  // shorter list.
  QV_TRY(q.Error());
  return rows;
}

Result<json::Value> FollowupsFor(ToolCtx& ctx, std::string_view condition, int64_t id) {
  const std::string sql =
      "SELECT f.id, f.note, strftime('%Y-%m-%d %H:%M', f.due_at, 'unixepoch', 'localtime') FROM followups f "
      "WHERE f.done_at IS NULL AND f.deleted_at IS NULL AND f." +
      std::string(condition) + " AND " + RowVisibleSql("f") + " ORDER BY f.due_at LIMIT 20";
  auto q = QV_TRY(ctx.Q.Query(sql, db::Named{":id", id}, ctx.XTag()));
  json::Value rows = json::Value::MakeArray();
  while (q.Next()) {
    int64_t fid = 0;
    std::optional<std::string> note;
    std::string due;
    QV_TRY(q.row().Scan(fid, note, due));
    json::Value r = json::Value::MakeObject();
    r.Set("id", fid);
    r.Set("note", OrNull(note));
    r.Set("due", std::move(due));
    rows.Push(std::move(r));
  }
  QV_TRY(q.Error());
  return rows;
}

// Attachments are found by the pair of entity name and record id, since ids of different entities
// can coincide. The query has no visibility condition of its own: GetContact, GetCompany and
// GetDeal call this only after their own check of the record has passed.
Result<json::Value> FilesFor(ToolCtx& ctx, std::string_view entity, int64_t id) {
  json::Value rows = json::Value::MakeArray();
  // With attachments excluded the answer is an empty array, so "files" keeps its list shape and no
  // query runs.
  if (ctx.Privacy.ExcludeAttachments) return rows;
  auto q = QV_TRY(ctx.Q.Query(
      "SELECT id, name, mime, size_bytes FROM attachments WHERE entity = ?1 AND record_id = ?2 AND deleted_at IS NULL "
      "ORDER BY added_at DESC LIMIT 20",
      entity, id));
  while (q.Next()) {
    int64_t aid = 0, bytes = 0;
    std::string name;
    std::optional<std::string> mime;
    QV_TRY(q.row().Scan(aid, name, mime, bytes));
    json::Value r = json::Value::MakeObject();
    r.Set("id", aid);
    r.Set("name", std::move(name));
    r.Set("type", OrNull(mime));
    r.Set("bytes", bytes);
    rows.Push(std::move(r));
  }
  QV_TRY(q.Error());
  return rows;
}

// Exactly one of contact and deal is given. A contact's timeline leaves out what belongs to a
// hidden deal. One statement per owner, so that the owner's (id, created_at) index yields the
// newest rows first and the scan stops after 20, however long the history.
Result<json::Value> ActivitiesFor(ToolCtx& ctx, std::optional<int64_t> contact, std::optional<int64_t> deal) {
  // Builds the statement for one owner column. The second sort key, a.id, gives activities logged
  // in the same second a fixed order, the later id first.
  auto sqlFor = [](std::string_view column) {
    return "SELECT a.kind, a.body, a.direction, strftime('%Y-%m-%d %H:%M', a.created_at, 'unixepoch', 'localtime') "
           "FROM activities a WHERE a." +
           std::string(column) + " = :id AND " + RowVisibleSql("a") + " ORDER BY a.created_at DESC, a.id DESC LIMIT 20";
  };
  // Built on the first call and reused afterwards. This works because the text depends only on the
  // column name, while the id and ctx.XTag() are bound anew on each call.
  static const std::string byContact = sqlFor("contact_id"), byDeal = sqlFor("deal_id");
  // The contact decides which statement runs: with a contact given, the deal argument is not
  // looked at. The fallback to 0 only keeps the expression defined when neither is given.
  auto q = QV_TRY(
      ctx.Q.Query(contact ? byContact : byDeal, db::Named{":id", contact ? *contact : deal.value_or(0)}, ctx.XTag()));
  json::Value rows = json::Value::MakeArray();
  while (q.Next()) {
    std::string kind, at;
    std::optional<std::string> body, direction;
    QV_TRY(q.row().Scan(kind, body, direction, at));
    json::Value r = json::Value::MakeObject();
    r.Set("kind", std::move(kind));
    // With notes excluded only the body becomes null. The kind, direction and time of the activity
    // are still reported.
    r.Set("text", ctx.Privacy.ExcludeNotes ? json::Value() : OrNull(body));
    r.Set("direction", OrNull(direction));
    r.Set("at", std::move(at));
    rows.Push(std::move(r));
  }
  QV_TRY(q.Error());
  return rows;
}

json::Value Ref(std::string_view entity, int64_t id, std::string name) {
  json::Value r = json::Value::MakeObject();
  r.Set("id", id);
  r.Set("name", std::move(name));
  r.Set("link", Link(entity, id));
  return r;
}

// The company when it is visible; any failure leaves it out.
json::Value CompanyRef(ToolCtx& ctx, std::optional<int64_t> id) {
  // A null value stands for a deal or contact without a company as well as for one whose company
  // is left out, so the reader of the answer can't tell these apart.
  if (!id) return {};
  auto ok = ctx.CompanyOk(*id);
  // The order matters: ok must hold a result before *ok may be read. The first test covers a
  // failed check, the second a company that isn't visible.
  if (!ok || !*ok) return {};
  auto co = db::CompaniesGet(ctx.Q, *id);
  if (!co) return {};
  return Ref("company", co->ID, co->Name);
}

// Formats through SQLite so that single dates get the same local time conversion as the dates in
// the lists. An absent time gives null, while 0 is a real time: 1970-01-01 in a UTC zone,
// 1969-12-31 west of it.
Result<json::Value> LocalDate(ToolCtx& ctx, std::optional<int64_t> t) {
  if (!t) return json::Value();
  auto d = QV_TRY(db::QueryOne<std::string>(ctx.Q, "SELECT strftime('%Y-%m-%d', ?1, 'unixepoch', 'localtime')", *t));
  return json::Value(std::move(d));
}

}  // namespace

Result<json::Value> GetContact(ToolCtx& ctx, int64_t id) {
  // The check comes before the record is loaded, and a contact it turns down answers as not found,
  // without a hint that it may exist but be hidden.
  if (!QV_TRY(ctx.ContactOk(id))) return Fail(apperr::NotFound("contact"));
  db::Contact c = QV_TRY(db::ContactsGet(ctx.Q, id));
  json::Value out = json::Value::MakeObject();
  out.Set("id", c.ID);
  out.Set("link", Link("contact", c.ID));
  out.Set("name", c.Name);
  out.Set("email", OrNull(c.Email));
  out.Set("phone", OrNull(c.Phone));
  out.Set("title", OrNull(c.Title));
  out.Set("company", CompanyRef(ctx, c.CompanyID));
  out.Set("lifecycle", c.Lifecycle);
  out.Set("source", OrNull(c.Source));
  out.Set("score", c.Score);
  // Tag names are sorted in the query, so the same set of tags gives the same answer each time.
  auto tags = QV_TRY(db::QueryCol<std::string>(
      ctx.Q,
      "SELECT t.name FROM contact_tags ct JOIN tags t ON t.id = ct.tag_id WHERE ct.contact_id = ?1 ORDER BY t.name",
      id));
  json::Value tv = json::Value::MakeArray();
  for (std::string& t : tags) tv.Push(std::move(t));
  out.Set("tags", std::move(tv));
  out.Set("last_contacted", QV_TRY(LocalDate(ctx, c.LastContactedAt)));
  // The key stays in the answer with a null value when notes are excluded. Company and deal notes
  // and the timeline text follow the same setting.
  out.Set("notes", ctx.Privacy.ExcludeNotes ? json::Value() : OrNull(c.Notes));
  out.Set("custom", c.Custom);
  // An error in this list or the ones below ends the whole call, so a caller doesn't take a failed
  // read for an empty list. Only the company reference tolerates failure, inside CompanyRef.
  out.Set("deals", QV_TRY(DealBrief(ctx, "d.contact_id = :id", id)));
  out.Set("open_followups", QV_TRY(FollowupsFor(ctx, "contact_id = :id", id)));
  out.Set("files", QV_TRY(FilesFor(ctx, "contact", id)));
  out.Set("recent_timeline", QV_TRY(ActivitiesFor(ctx, id, std::nullopt)));
  return OneResult(out);
}

Result<json::Value> GetCompany(ToolCtx& ctx, int64_t id) {
  // Same gate as in GetContact. It covers the company only, so the contacts and deals below are
  // filtered row by row in their own queries.
  if (!QV_TRY(ctx.CompanyOk(id))) return Fail(apperr::NotFound("company"));
  db::Company co = QV_TRY(db::CompaniesGet(ctx.Q, id));
  // The text is fixed after the first call and the company id is bound as :id. Deleted and hidden
  // contacts are dropped before the limit counts, so they take no places in the list.
  static const std::string contactsSql =
      "SELECT c.id, c.name, c.email, c.title FROM contacts c WHERE c.company_id = :id AND c.deleted_at IS NULL AND " +
      ContactVisibleSql("c") + " ORDER BY c.name LIMIT 51";
  auto q = QV_TRY(ctx.Q.Query(contactsSql, db::Named{":id", id}, ctx.XTag()));
  json::Value contacts = json::Value::MakeArray();
  while (q.Next()) {
    int64_t cid = 0;
    std::string name;
    std::optional<std::string> email, title;
    QV_TRY(q.row().Scan(cid, name, email, title));
    json::Value r = json::Value::MakeObject();
    r.Set("id", cid);
    r.Set("name", std::move(name));
    r.Set("email", OrNull(email));
    r.Set("title", OrNull(title));
    r.Set("link", Link("contact", cid));
    contacts.Push(std::move(r));
  }
  QV_TRY(q.Error());
  json::Value out = json::Value::MakeObject();
  out.Set("id", co.ID);
  out.Set("link", Link("company", co.ID));
  out.Set("name", co.Name);
  out.Set("website", OrNull(co.Website));
  out.Set("notes", ctx.Privacy.ExcludeNotes ? json::Value() : OrNull(co.Notes));
  out.Set("custom", co.Custom);
  out.Set("contacts", std::move(contacts));
  out.Set("deals", QV_TRY(DealBrief(ctx, "d.company_id = :id", id)));
  out.Set("files", QV_TRY(FilesFor(ctx, "company", id)));
  return OneResult(out);
}

Result<json::Value> GetDeal(ToolCtx& ctx, int64_t id) {
  // The deal is checked before anything about it is read, and the files, quotes and stage further
  // down are fetched on the strength of this check.
  if (!QV_TRY(ctx.DealOk(id))) return Fail(apperr::NotFound("deal"));
  db::Deal d = QV_TRY(db::DealsGet(ctx.Q, id));
  struct StageRow {
    std::string stage, kind, pipeline;
    int64_t probability = 0;
  };
  // The deal's own probability wins over that of the stage whenever it isn't NULL. An override of
  // 0 on a stage with 40 gives 0, and no override gives 40. Both joins are inner, so the stage and
  // its pipeline must exist for a row to come back.
  StageRow st = QV_TRY(db::QueryRow<StageRow>(
      ctx.Q,
      "SELECT s.name, s.kind, p.name, coalesce(?2, s.probability) FROM stages s JOIN pipelines p ON p.id = "
      "s.pipeline_id WHERE s.id = ?1",
      [](const db::Row& r) -> Result<StageRow> {
        StageRow o;
        QV_TRY(r.Scan(o.stage, o.kind, o.pipeline, o.probability));
        return o;
      },
      d.StageID, d.ProbabilityOverride));

  // Starts as null and stays so when the deal has no contact or the lookup fails. A missing
  // contact doesn't fail the deal.
  json::Value contact;
  if (d.ContactID) {
    if (auto c = db::ContactsGet(ctx.Q, *d.ContactID)) contact = Ref("contact", c->ID, c->Name);
  }
  json::Value quotes = json::Value::MakeArray();
  for (const db::Quote& x : QV_TRY(db::QuotesForDeal(ctx.Q, id))) {
    json::Value r = json::Value::MakeObject();
    r.Set("id", x.ID);
    r.Set("number", x.Number);
    r.Set("status", x.Status);
    r.Set("total", db::TemplatesMoney(x.Totals.TotalCents, x.Currency));
    quotes.Push(std::move(r));
  }
  // As with the contact, a failed lookup leaves the reason null and the deal is still returned.
  std::optional<std::string> lostReason;
  if (d.LostReasonID) {
    auto n = db::QueryOne<std::string>(ctx.Q, "SELECT name FROM lost_reasons WHERE id = ?1", *d.LostReasonID);
    if (n) lostReason = std::move(*n);
  }
  // Weighted value: the probability clamped to 0..100, halves rounded up.
  const int64_t p = std::clamp<int64_t>(st.probability, 0, 100);
  // The product is formed in 128 bits because up to 100 times ValueCents may not fit in 64. For 30
  // percent of 1005 cents it is 30150, plus 50 is 30200, and the division gives 302, where the
  // exact share is 301.5. With p at most 100 the result is no larger than the deal value, so the
  // later cast to int64_t fits.
  const __int128 weighted = (__int128(p) * d.ValueCents + 50) / 100;

  json::Value out = json::Value::MakeObject();
  out.Set("id", d.ID);
  out.Set("link", Link("deal", d.ID));
  out.Set("title", d.Title);
  out.Set("pipeline", std::move(st.pipeline));
  out.Set("stage", std::move(st.stage));
  out.Set("status", std::move(st.kind));
  out.Set("value", db::TemplatesMoney(d.ValueCents, d.Currency));
  out.Set("currency", d.Currency);
  // This is the probability as stored, before the clamp that the weighted value uses.
  out.Set("win_probability_percent", st.probability);
  out.Set("weighted", db::TemplatesMoney(int64_t(weighted), d.Currency));
  // The interval is shown only for a recurring deal that has one. An interval on a deal of another
  // kind is ignored and the answer is null.
  out.Set("billing",
          d.Kind == db::DealKind::Recurring && d.Interval ? json::Value(db::AsStr(*d.Interval)) : json::Value());
  out.Set("expected_close", QV_TRY(LocalDate(ctx, d.ExpectedCloseAt)));
  out.Set("closed", QV_TRY(LocalDate(ctx, d.ClosedAt)));
  out.Set("lost_reason", OrNull(lostReason));
  out.Set("lost_note", OrNull(d.LostNote));
  out.Set("notes", ctx.Privacy.ExcludeNotes ? json::Value() : OrNull(d.Notes));
  // A deal's custom data goes through Decode here, whereas contacts and companies hand over theirs
  // directly.
  out.Set("custom", Decode(d.Custom));
  out.Set("contact", std::move(contact));
  out.Set("company", CompanyRef(ctx, d.CompanyID));
  out.Set("quotes", std::move(quotes));
  out.Set("open_followups", QV_TRY(FollowupsFor(ctx, "deal_id = :id", id)));
  out.Set("files", QV_TRY(FilesFor(ctx, "deal", id)));
  out.Set("recent_timeline", QV_TRY(ActivitiesFor(ctx, std::nullopt, id)));
  return OneResult(out);
}

}  // namespace qv::crmtools::detail
