/*
 * Brings rows of a contact file into the database in three stages that share a column mapping: a
 * preview that guesses it, a duplicate check that writes nothing, and the import itself. The last
 * two pull rows through a function that fills a reused vector and answers false at the end. Import
 * loads lookups of emails, companies and tags once and adds to them as it inserts, so it
 * recognises repeats within the same run. Custom values and tags are attached once the contact row
 * exists, and scores are recomputed after the last row.
 */
#include "csvio/import.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "csvio/reader.h"
#include "db/fields.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/scoring.h"
#include "json/json.h"

namespace qv::csvio {

namespace {

// The trimmed cell at a mapped index; none when unmapped, outside the row or empty.
std::optional<std::string> Cell(const std::vector<std::string>& row, const std::optional<int64_t>& idx) {
  // The cell is trimmed before the empty test below, so one that holds just spaces counts as
  // absent.
  if (!idx || *idx < 0 || size_t(*idx) >= row.size()) return std::nullopt;
  std::string_view t = db::UnicodeTrim(row[size_t(*idx)]);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// One row read through the mapping.
struct Rec {
  std::string name;
  std::optional<std::string> email, phone, title, company, notes;
  std::vector<std::string> tags;
};

// Commas and semicolons split first, then ::: inside a piece. Leading # signs go, and parts that
// are empty or start with * are dropped: "* myContacts ::: #vip;hot" gives vip and hot.
void SplitTags(std::string_view cell, std::vector<std::string>& out) {
  auto part = [&](std::string_view p) {
    std::string_view t = db::UnicodeTrim(p);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    if (t.empty() || t.front() == '*') return;
    out.emplace_back(t);
  };
  size_t start = 0;
  // Runs one step past the end, so the last piece is handled like those closed by a separator.
  for (size_t i = 0; i <= cell.size(); i++) {
    if (i < cell.size() && cell[i] != ',' && cell[i] != ';') continue;
    std::string_view piece = cell.substr(start, i - start);
    for (;;) {
      size_t sep = piece.find(":::");
      if (sep == std::string_view::npos) break;
      part(piece.substr(0, sep));
      piece.remove_prefix(sep + 3);
    }
    part(piece);
    start = i + 1;
  }
}

std::optional<Rec> ToRec(const std::vector<std::string>& row, const Mapping& m) {
  Rec r;
  if (auto e = Cell(row, m.Email)) r.email = ascii::ToLower(*e);
  if (auto n = Cell(row, m.Name)) {
    r.name = std::move(*n);
  } else {
    auto first = Cell(row, m.FirstName), last = Cell(row, m.LastName);
    if (first) r.name = *first;
    if (last) r.name += (first ? " " : "") + *last;
  }
  if (r.name.empty()) {
    if (!r.email) return std::nullopt;
    r.name = r.email->substr(0, r.email->find('@'));
    if (r.name.empty()) r.name = *r.email;  // "@host" alone: no part to take
  }
  r.phone = Cell(row, m.Phone);
  r.title = Cell(row, m.Title);
  r.company = Cell(row, m.Company);
  r.notes = Cell(row, m.Notes);
  if (auto t = Cell(row, m.Tags)) SplitTags(*t, r.tags);
  return r;
}

struct CustomCol {
  db::FieldDef def;
  int64_t col = 0;
};

using Lookup = std::unordered_map<std::string, int64_t>;

// Reads (id, key) pairs; the first row for a key wins unless lastWins.
Status Load(db::Q& q, std::string_view sql, Lookup& out, bool lastWins) {
  auto rows = QV_TRY(q.Query(sql));
  while (rows.Next()) {
    const db::Row& r = rows.row();
    std::string key(r.TextView(1));
    if (lastWins)
      out[std::move(key)] = r.Int(0);
    else
      out.try_emplace(std::move(key), r.Int(0));
  }
  // Next answers false on failure as well as at the end; Error tells the two apart.
  return rows.Error();
}

// The run's statements: constant texts, so the connection prepares each once for the run.
constexpr std::string_view kInsertCompany = "INSERT INTO companies (name, name_norm, uid) VALUES (?1, ?2, ?3)";
constexpr std::string_view kInsertTag = "INSERT INTO tags (name, uid) VALUES (?1, ?2)";
constexpr std::string_view kInsertContact =
    "INSERT INTO contacts (name, email, phone, title, company_id, notes, email_norm, phone_norm, source, uid)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'import', ?9)";
// A new phone brings its own key, even an absent one, so the stored key never describes a phone
// the contact no longer has.
constexpr std::string_view kUpdateContact =
    "UPDATE contacts SET name = ?2, phone = coalesce(?3, phone), title = coalesce(?4, title),"
    " company_id = coalesce(?5, company_id), notes = coalesce(?6, notes), updated_at = ?7,"
    " phone_norm = CASE WHEN ?3 IS NULL THEN phone_norm ELSE ?8 END WHERE id = ?1";
// OR IGNORE drops a link that breaks a uniqueness rule instead of failing the run.
constexpr std::string_view kLinkTag = "INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)";
// json_patch merges: keys in ?2 replace the stored ones and the other keys stay.
constexpr std::string_view kMergeCustom = "UPDATE contacts SET custom = json_patch(custom, ?2) WHERE id = ?1";

}  // namespace

// ---- preview ------------------------------------------------------------------------

void JsonWrite(json::Writer& w, const Preview& p) {
  w.BeginObject().Key("headers").BeginArray();
  for (const auto& h : p.Headers) w.String(h);
  w.EndArray().Key("rows").BeginArray();
  for (const auto& row : p.Rows) {
    w.BeginArray();
    for (const auto& c : row) w.String(c);
    w.EndArray();
  }
  w.EndArray().Member("total", p.Total).Member("mapping", p.Guess).Member("preset", p.Preset).EndObject();
}

// Reads to the end even after the sample is full, because Total counts all data rows. row is one
// reused buffer, so the kept rows are copies.
Result<Preview> ImportPreview(const std::string& path) {
  auto t = QV_TRY(TableReader::Open(path));
  Preview p;
  p.Headers = t->Headers();
  p.Preset = t->VCard() ? std::optional<std::string>("Apple Contacts") : DetectPreset(p.Headers);
  p.Guess = GuessMapping(p.Headers);
  std::vector<std::string> row;
  for (;;) {
    bool more = QV_TRY(t->Next(row));
    if (!more) break;
    if (p.Rows.size() < kPreviewRows) p.Rows.push_back(row);
    p.Total++;
  }
  return p;
}

// ---- import -------------------------------------------------------------------------

Result<DuplicatePolicy> DuplicatePolicyParse(std::string_view s) {
  // Import tests for skip and update only, so under Unset a known email gets a second contact,
  // just as with create.
  if (s.empty()) return DuplicatePolicy::Unset;
  if (s == "skip") return DuplicatePolicy::Skip;
  if (s == "update") return DuplicatePolicy::Update;
  if (s == "create") return DuplicatePolicy::Create;
  return Fail(apperr::Validation("unknown variant `%s`, expected one of `skip`, `update`, `create`", std::string(s)));
}

Status JsonDecode(const json::Value& v, DuplicatePolicy& p) {
  // A null leaves p as the caller set it.
  if (v.IsNull()) return {};
  p = QV_TRY(DuplicatePolicyParse(v.IsString() ? std::string_view(v.AsString()) : v.KindName()));
  return {};
}

void JsonWrite(json::Writer& w, const ImportResult& r) {
  w.BeginObject()
      .Member("created", r.Created)
      .Member("updated", r.Updated)
      .Member("skipped", r.Skipped)
      .Member("customSkipped", r.CustomSkipped)
      .EndObject();
}

// rows is held by reference and must outlive the source. The position lives inside the closure, so
// a second pass over the rows needs a new call.
RowSource RowsOf(const std::vector<std::vector<std::string>>& rows) {
  return [&rows, i = size_t(0)](std::vector<std::string>& row) mutable -> Result<bool> {
    if (i == rows.size()) return false;
    row = rows[i++];
    return true;
  };
}

Result<ImportResult> Import(db::Q& q, const RowSource& next, int64_t total, DuplicatePolicy policy,
                            const Progress& progress, const Mapping& m) {
  if (!m.Name && !m.FirstName && !m.LastName && !m.Email)
    return Fail(apperr::Validation("Map a name or email column first"));

  std::vector<CustomCol> custom;
  // Custom fields are checked before the first row is read, so an unknown, archived or calculated
  // one stops the import with nothing written.
  for (const auto& [key, col] : m.Custom) {  // ascending keys
    auto def = QV_TRY(db::FieldsByKey(q, db::FieldsEntity::Contact, key));
    if (!def || def->ArchivedAt || def->Kind == db::FieldType::Calculated) return Fail(apperr::NotFound("field"));
    custom.push_back({std::move(*def), col});
  }
  // Describes the source side for FieldsConvert: a cell starts out as text.
  db::FieldDef textDef;
  textDef.Kind = db::FieldType::Text;

  // Keys are lowercased by SQL here and by ascii::ToLower below; both must fold the same letters
  // or existing records are missed. For a repeated key the first email or company row read wins,
  // but the last tag row.
  Lookup byEmail, companies, tags;
  QV_TRY(
      Load(q, "SELECT id, lower(email) FROM contacts WHERE deleted_at IS NULL AND email IS NOT NULL", byEmail, false));
  QV_TRY(Load(q, "SELECT id, lower(name) FROM companies WHERE deleted_at IS NULL", companies, false));
  QV_TRY(Load(q, "SELECT id, lower(name) FROM tags", tags, true));

  // Taken once, so the contacts updated in this run carry the same updated_at.
  const int64_t now = q.Now();
  auto report = [&](int64_t done) {
    if (progress) progress(done, total);
  };

  ImportResult res;
  std::vector<std::string> row;
  std::string customJSON;
  for (int64_t k = 0;; k++) {
    bool more = QV_TRY(next(row));
    if (!more) break;
    // k is the number of rows already finished, skipped ones included, so the first call reports
    // 0.
    if (k % kProgressEvery == 0) report(k);

    std::optional<Rec> r = ToRec(row, m);
    if (!r) {
      res.Skipped++;
      continue;
    }

    std::optional<int64_t> companyId;
    if (r->company) {
      // The key is folded but the insert keeps the spelling of the cell: Acme creates the company,
      // and a later ACME finds it through the new map entry.
      std::string key = ascii::ToLower(*r->company);
      if (auto it = companies.find(key); it != companies.end()) {
        companyId = it->second;
      } else {
        auto ins = QV_TRY(q.Exec(kInsertCompany, *r->company, db::NormalizeCompanyName(*r->company), db::NewUID()));
        companyId = ins.lastInsertId;
        companies.emplace(std::move(key), *companyId);
      }
    }

    std::optional<int64_t> existing;
    // byEmail also holds contacts created earlier in this run, so an address repeated in the file
    // falls under the same policy as one already stored.
    if (r->email) {
      if (auto it = byEmail.find(*r->email); it != byEmail.end()) existing = it->second;
    }
    int64_t contactId = 0;
    if (existing && policy == DuplicatePolicy::Skip) {
      res.Skipped++;
      continue;
    }
    if (existing && policy == DuplicatePolicy::Update) {
      // Absent cells arrive as NULL and keep what is stored. The email is left alone, since it is
      // what matched.
      QV_TRY(q.Exec(kUpdateContact, *existing, r->name, r->phone, r->title, companyId, r->notes, now,
                    db::NormalizePhone(r->phone)));
      res.Updated++;
      contactId = *existing;
    } else {
      auto ins = QV_TRY(q.Exec(kInsertContact, r->name, r->email, r->phone, r->title, companyId, r->notes,
                               db::NormalizeEmail(r->email), db::NormalizePhone(r->phone), db::NewUID()));
      contactId = ins.lastInsertId;
      // try_emplace keeps the first contact for an address, so under create later rows with the
      // same email do not move the entry.
      if (r->email) byEmail.try_emplace(*r->email, contactId);
      res.Created++;
    }

    if (!custom.empty()) {
      json::Writer w(json::Options::Tool());
      w.BeginObject();
      bool any = false;
      for (const auto& c : custom) {
        if (c.col < 0 || size_t(c.col) >= row.size()) continue;
        std::string_view text = db::UnicodeTrim(row[size_t(c.col)]);
        // A blank cell leaves the stored value as it is and does not count as skipped.
        if (text.empty()) continue;
        std::optional<json::Value> v;
        if (c.def.Kind == db::FieldType::Date) {
          if (auto secs = db::FieldsParseDate(text)) v = json::Value(*secs);
        } else {
          v = db::FieldsConvert(json::Value(text), textDef, c.def);
        }
        // Counted by cell, not by row: two cells that cannot be converted add 2, and the contact
        // itself stays.
        if (!v) {
          res.CustomSkipped++;
          continue;
        }
        w.Key(c.def.Key).Value(*v);
        any = true;
      }
      w.EndObject();
      if (any) {
        customJSON = w.Take();
        QV_TRY(q.Exec(kMergeCustom, contactId, customJSON));
      }
    }

    // Tags are added to those the contact already has; an update removes none. vip and VIP share
    // one tag, stored in the spelling that came first.
    for (const auto& tag : r->tags) {
      std::string key = ascii::ToLower(tag);
      int64_t tagId = 0;
      if (auto it = tags.find(key); it != tags.end()) {
        tagId = it->second;
      } else {
        tagId = QV_TRY(q.Exec(kInsertTag, tag, db::NewUID())).lastInsertId;
        tags.emplace(std::move(key), tagId);
      }
      QV_TRY(q.Exec(kLinkTag, contactId, tagId));
    }
  }
  report(total);
  // Runs after the loop, when contacts, custom values and tags are all in place.
  QV_TRY(db::ScoringRecomputeChanges(q));
  return res;
}

// ---- duplicate check ----------------------------------------------------------------

void JsonWrite(json::Writer& w, const DuplicateRow& r) {
  w.BeginObject().Member("row", r.Row).Member("reason", r.Reason).Member("existing", r.Existing).EndObject();
}

void JsonWrite(json::Writer& w, const DuplicateReport& r) {
  w.BeginObject()
      .Member("existingEmail", r.ExistingEmail)
      .Member("existingPhone", r.ExistingPhone)
      .Member("inFile", r.InFile)
      .Key("samples")
      .BeginArray();
  for (const auto& s : r.Samples) JsonWrite(w, s);
  w.EndArray().EndObject();
}

// Counts a row at most once, testing stored email, then stored phone, then earlier rows of the
// file. It compares normalized emails and phones, whereas Import looks up the lowercased email
// alone, so the two can differ on what is a duplicate.
Result<DuplicateReport> FindDuplicates(db::Q& q, const RowSource& next, const Mapping& m) {
  std::unordered_map<std::string, std::string> byEmail, byPhone;
  {
    auto rows =
        QV_TRY(q.Query("SELECT name, email_norm, phone_norm FROM contacts"
                       " WHERE deleted_at IS NULL AND (email_norm IS NOT NULL OR phone_norm IS NOT NULL)"));
    while (rows.Next()) {
      const db::Row& r = rows.row();
      // When several contacts share a key, the first one read supplies the name shown in the
      // sample.
      if (!r.IsNull(1)) byEmail.try_emplace(r.Text(1), r.Text(0));
      if (!r.IsNull(2)) byPhone.try_emplace(r.Text(2), r.Text(0));
    }
    QV_TRY(rows.Error());
  }

  DuplicateReport rep;
  std::unordered_set<std::string> seenEmails, seenPhones;
  std::vector<std::string> row;
  for (int64_t i = 0;; i++) {
    bool more = QV_TRY(next(row));
    if (!more) break;
    std::optional<std::string> e = db::NormalizeEmail(Cell(row, m.Email));
    std::optional<std::string> p = db::NormalizePhone(Cell(row, m.Phone));
    std::optional<DuplicateRow> hit;
    // A row without this key gets end() in place of a lookup and so falls through to the next
    // test.
    if (auto it = e ? byEmail.find(*e) : byEmail.end(); it != byEmail.end()) {
      rep.ExistingEmail++;
      hit = DuplicateRow{i, "email", it->second};
    } else if (auto jt = p ? byPhone.find(*p) : byPhone.end(); jt != byPhone.end()) {
      rep.ExistingPhone++;
      hit = DuplicateRow{i, "phone", jt->second};
    } else if ((e && seenEmails.contains(*e)) || (p && seenPhones.contains(*p))) {
      rep.InFile++;
      hit = DuplicateRow{i, "in file", std::nullopt};
    }
    // The counters go on after the sample list is full, so they cover the whole file.
    if (hit && rep.Samples.size() < kDuplicateSamples) rep.Samples.push_back(std::move(*hit));
    // Added after the tests, so a row cannot match itself. A new phone in rows 0, 1 and 2 with no
    // other match makes InFile 2.
    if (e) seenEmails.insert(std::move(*e));
    if (p) seenPhones.insert(std::move(*p));
  }
  return rep;
}

}  // namespace qv::csvio
