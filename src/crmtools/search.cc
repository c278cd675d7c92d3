// search_records: contacts through the full-text index, companies, deals and activity texts
// through a LIKE pattern, each part capped at 51 rows.
#include <string>
#include <vector>

#include "apperr/utf8.h"
#include "crmtools/read.h"
#include "db/ids.h"
#include "db/normalize.h"
#include "db/perfindexes.h"
#include "db/search.h"
#include "db/templates.h"

namespace qv::crmtools {

namespace {

json::Value Link(std::string_view entity, int64_t id) {
  return json::Value("quorvane://" + std::string(entity) + "/" + std::to_string(id));
}

template <class T>
json::Value OrNull(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

// The first candidates of a part in result order, as the bare query takes them (its scan keeps
// only the batch), then their visible rows in the same order (json_each keeps the order; CROSS
// JOIN keeps it the outer loop). The batch grows until 51 rows are visible or the candidates
// run out, so hidden records never shorten a list, and visibility is judged only for records
// that can be answered instead of for every match of a common word.
template <class Candidates, class Scan, class... Extra>
Status Batched(ToolCtx& ctx, std::vector<json::Value>& rows, Candidates&& candidates, const std::string& visible,
               Scan&& scan, const Extra&... extra) {
  for (int64_t n = 64;; n *= 8) {
    std::vector<int64_t> ids = QV_TRY(candidates(n));
    const std::string list = db::IdsJSON(ids);
    auto q = QV_TRY(ctx.Q.Query(visible, db::Named{":ids", list}, extra..., ctx.XTag()));
    std::vector<json::Value> got;
    while (q.Next()) got.push_back(QV_TRY(scan(q.row())));
    QV_TRY(q.Error());
    if (got.size() >= 51 || int64_t(ids.size()) < n) {
      for (json::Value& r : got) rows.push_back(std::move(r));
      return {};
    }
  }
}

// Up to this many trigram matches the matched rows are read by id; a word matching more is
// common enough that the ordered pass reaches its rows first.
constexpr int64_t kTrigramMost = 2000;

// The LIKE text of a search as a trigram phrase, when the trigram index can pre-filter it: at
// least three characters (shorter texts have no trigram) of well-formed UTF-8. The index folds
// case for every script and LIKE only for ASCII, so its matches are a superset of LIKE's and
// LIKE decides.
std::optional<std::string> TrigramPhrase(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.ok) return std::nullopt;
    i += r.len;
    ++chars;
  }
  if (chars < 3) return std::nullopt;
  std::string phrase = "\"";
  for (char ch : text) {
    phrase += ch;
    if (ch == '"') phrase += '"';
  }
  return phrase + "\"";
}

// The candidate ids of a LIKE part in result order. The pass reads the table in its own order
// (a walk of a time index would look up every body of a text that matches nothing). With a trigram phrase and an index
// that has it (a file the writing program has not opened since the index came in has none), a rare text is looked up by
// id; otherwise, or for a common text, the part's own ordered pass. Both statements apply the same LIKE, so the ids are
// the same.
struct LikePart {
  db::PerfTextIndex index;
  std::string scan;     // :q the pattern, :n the limit; the table in its own order
  std::string common;   // the same, free to walk a time index for a text the index calls common
  std::string byIndex;  // the same, limited to the ids matching :fts
};

Result<std::vector<int64_t>> LikeCandidates(ToolCtx& ctx, const LikePart& part, const std::string& pattern,
                                            const std::optional<std::string>& phrase, int64_t n,
                                            std::optional<bool>& rare, std::optional<bool>& common) {
  if (!rare) {
    rare = false;
    common = false;
    if (phrase) {
      if (QV_TRY(db::PerfTextIndexReady(ctx.Q, part.index))) {
        const std::string name(part.index.Name);
        const int64_t matches = QV_TRY(db::QueryOne<int64_t>(
            ctx.Q, "SELECT count(*) FROM (SELECT 1 FROM " + name + " WHERE " + name + " MATCH ?1 LIMIT ?2)", *phrase,
            kTrigramMost));
        rare = matches < kTrigramMost;
        common = !*rare;
      }
    }
  }
  if (*rare) {
    return db::QueryCol<int64_t>(ctx.Q, part.byIndex, db::Named{":q", pattern}, db::Named{":fts", *phrase},
                                 db::Named{":n", n});
  }
  return db::QueryCol<int64_t>(ctx.Q, *common ? part.common : part.scan, db::Named{":q", pattern}, db::Named{":n", n});
}

// The index holds the company's name and the contact's notes beside the contact's own
// columns. The company column is searched only for a contact whose company is visible, and
// notes not at all while they are hidden, so neither leaks through a match.
const std::string& ContactSql() {
  static const std::string sql =
      "SELECT c.id, c.name, c.email, CASE WHEN co.ai_excluded = 0 THEN co.name END, c.lifecycle "
      "FROM json_each(:ids) j CROSS JOIN contacts c ON c.id = j.value "
      "LEFT JOIN companies co ON co.id = c.company_id "
      "WHERE " +
      ContactVisibleSql("c") +
      " AND (co.id IS NULL OR (co.deleted_at IS NULL AND co.ai_excluded = 0) OR EXISTS (SELECT 1 FROM contacts_fts "
      "own WHERE own.rowid = c.id AND own.contacts_fts MATCH :own)) "
      "ORDER BY j.key LIMIT 51";
  return sql;
}

const std::string& DealSql() {
  static const std::string sql =
      "SELECT d.id, d.title, s.name, d.value_cents, d.currency FROM json_each(:ids) j "
      "CROSS JOIN deals d ON d.id = j.value JOIN stages s ON s.id = d.stage_id LEFT JOIN contacts c ON c.id = "
      "d.contact_id "
      "WHERE (c.id IS NULL OR " +
      ContactVisibleSql("c") + ") ORDER BY j.key LIMIT 51";
  return sql;
}

const std::string& NoteSql() {
  static const std::string sql =
      "SELECT a.id, a.kind, a.body, a.contact_id, a.deal_id, "
      "strftime('%Y-%m-%d %H:%M', a.created_at, 'unixepoch', 'localtime') FROM json_each(:ids) j "
      "CROSS JOIN activities a ON a.id = j.value "
      "LEFT JOIN contacts c ON c.id = a.contact_id LEFT JOIN deals d ON d.id = a.deal_id "
      "LEFT JOIN contacts dc ON dc.id = d.contact_id "
      "WHERE (c.id IS NULL OR " +
      ContactVisibleSql("c") + ") AND (d.id IS NULL OR (d.ai_excluded = 0 AND (dc.id IS NULL OR " +
      ContactVisibleSql("dc") + "))) ORDER BY j.key LIMIT 51";
  return sql;
}

Status Contacts(ToolCtx& ctx, std::string_view query, std::vector<json::Value>& rows) {
  const std::optional<std::string> fts = db::ContactsFtsQuery(query);
  if (!fts) return {};
  const std::string_view notes = ctx.Privacy.ExcludeNotes ? "" : " notes";
  std::string all = "{name email phone company custom";
  all += notes;
  all += "} : (" + *fts + ")";
  std::string own = "{name email phone custom";
  own += notes;
  own += "} : (" + *fts + ")";
  static const std::string candidates =
      "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH :q ORDER BY rank LIMIT :n";
  return Batched(
      ctx, rows,
      [&](int64_t n) {
        return db::QueryCol<int64_t>(ctx.Q, candidates, db::Named{":q", all}, db::Named{":n", n});
      },
      ContactSql(),
      [](const db::Row& row) -> Result<json::Value> {
        int64_t id = 0;
        std::string name;
        std::optional<std::string> email, company;
        std::string lifecycle;
        QV_TRY(row.Scan(id, name, email, company, lifecycle));
        json::Value r = json::Value::MakeObject();
        r.Set("kind", "contact");
        r.Set("id", id);
        r.Set("name", std::move(name));
        r.Set("email", OrNull(email));
        r.Set("company", OrNull(company));
        r.Set("lifecycle", std::move(lifecycle));
        r.Set("link", Link("contact", id));
        return r;
      },
      db::Named{":own", own});
}

Status Companies(ToolCtx& ctx, const std::string& pattern, std::vector<json::Value>& rows) {
  auto q = QV_TRY(ctx.Q.Query(
      "SELECT id, name, website FROM companies WHERE deleted_at IS NULL AND ai_excluded = 0 AND name LIKE :q "
      "ORDER BY name LIMIT 51",
      db::Named{":q", pattern}));
  while (q.Next()) {
    int64_t id = 0;
    std::string name;
    std::optional<std::string> website;
    QV_TRY(q.row().Scan(id, name, website));
    json::Value r = json::Value::MakeObject();
    r.Set("kind", "company");
    r.Set("id", id);
    r.Set("name", std::move(name));
    r.Set("website", OrNull(website));
    r.Set("link", Link("company", id));
    rows.push_back(std::move(r));
  }
  return q.Error();
}

Status Deals(ToolCtx& ctx, const std::string& pattern, const std::optional<std::string>& phrase,
             std::vector<json::Value>& rows) {
  static const LikePart part{
      {"deals_title_fts", "deals", "title"},
      "SELECT id FROM deals WHERE deleted_at IS NULL AND ai_excluded = 0 AND title LIKE :q "
      "ORDER BY updated_at DESC, id DESC LIMIT :n",
      "SELECT id FROM deals WHERE deleted_at IS NULL AND ai_excluded = 0 AND title LIKE :q "
      "ORDER BY updated_at DESC, id DESC LIMIT :n",
      "SELECT id FROM deals WHERE id IN (SELECT rowid FROM deals_title_fts WHERE deals_title_fts MATCH :fts) "
      "AND deleted_at IS NULL AND ai_excluded = 0 AND title LIKE :q ORDER BY updated_at DESC, id DESC LIMIT :n"};
  std::optional<bool> rare, common;
  return Batched(
      ctx, rows, [&](int64_t n) { return LikeCandidates(ctx, part, pattern, phrase, n, rare, common); }, DealSql(),
      [](const db::Row& row) -> Result<json::Value> {
        int64_t id = 0, cents = 0;
        std::string title, stage, currency;
        QV_TRY(row.Scan(id, title, stage, cents, currency));
        json::Value r = json::Value::MakeObject();
        r.Set("kind", "deal");
        r.Set("id", id);
        r.Set("title", std::move(title));
        r.Set("stage", std::move(stage));
        r.Set("value", db::TemplatesMoney(cents, currency));
        r.Set("link", Link("deal", id));
        return r;
      });
}

Status Notes(ToolCtx& ctx, const std::string& pattern, const std::optional<std::string>& phrase,
             std::vector<json::Value>& rows) {
  static const LikePart part{
      {"activities_body_fts", "activities", "body"},
      "SELECT id FROM activities NOT INDEXED WHERE body LIKE :q ORDER BY created_at DESC, id DESC LIMIT :n",
      "SELECT id FROM activities WHERE body LIKE :q ORDER BY created_at DESC, id DESC LIMIT :n",
      "SELECT id FROM activities WHERE id IN (SELECT rowid FROM activities_body_fts WHERE activities_body_fts MATCH "
      ":fts) "
      "AND body LIKE :q ORDER BY created_at DESC, id DESC LIMIT :n"};
  std::optional<bool> rare, common;
  return Batched(
      ctx, rows, [&](int64_t n) { return LikeCandidates(ctx, part, pattern, phrase, n, rare, common); }, NoteSql(),
      [](const db::Row& row) -> Result<json::Value> {
        int64_t id = 0;
        std::string kind, body, at;
        std::optional<int64_t> contact, deal;
        QV_TRY(row.Scan(id, kind, body, contact, deal, at));
        json::Value r = json::Value::MakeObject();
        r.Set("kind", "note");
        r.Set("activity_kind", std::move(kind));
        r.Set("text", std::move(body));
        r.Set("at", std::move(at));
        r.Set("contact_id", OrNull(contact));
        r.Set("deal_id", OrNull(deal));
        r.Set("link", contact ? Link("contact", *contact) : deal ? Link("deal", *deal) : json::Value());
        return r;
      });
}

}  // namespace

Result<json::Value> SearchRecords(ToolCtx& ctx, std::string_view query, const std::optional<std::string>& kind) {
  const std::string_view trimmed = db::UnicodeTrim(query);
  if (trimmed.empty()) return Fail(apperr::Validation("search_records needs a query"));
  // The user's own % and _ never act as wildcards.
  std::string text;
  for (char ch : trimmed) {
    if (ch != '%' && ch != '_') text += ch;
  }
  const std::string pattern = "%" + text + "%";
  const std::optional<std::string> phrase = TrigramPhrase(text);
  auto wants = [&](std::string_view k) { return !kind || *kind == k; };

  std::vector<json::Value> rows;
  if (wants("contact")) QV_TRY(Contacts(ctx, trimmed, rows));
  if (wants("company")) QV_TRY(Companies(ctx, pattern, rows));
  if (wants("deal")) QV_TRY(Deals(ctx, pattern, phrase, rows));
  if (wants("note") && !ctx.Privacy.ExcludeNotes) QV_TRY(Notes(ctx, pattern, phrase, rows));
  const int64_t total = int64_t(rows.size());
  if (rows.size() > kRowsCap) rows.resize(kRowsCap);
  for (json::Value& r : rows) r = Norm(r);
  return RowsResultTrees(std::move(rows), total, size_t(total));
}

}  // namespace qv::crmtools
