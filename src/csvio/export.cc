/*
 * Turns records of one entity into CSV text. The entity picks a query and a header list, the id
 * list goes to SQLite as a single JSON parameter, and result rows pass straight from the cursor to
 * the writer, cell by cell. The file variant runs the same export through a file sink and cleans
 * up after a failure. The remaining functions map an entity to and from its text name.
 */
#include "csvio/export.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <span>

#include "apperr/error.h"
#include "json/json.h"

namespace qv::csvio {

namespace {

// ?1 is the id list as a JSON array, or NULL for every record. Each query selects the record
// id first; it is never written.
#define QV_DATE(col) "strftime('%Y-%m-%d %H:%M', " col ", 'unixepoch', 'localtime')"

// Result column i goes under header i-1, so a change here needs the same change in
// kContactsHeader. The join does not test co.deleted_at, so a deleted company still gives its
// name. A null date or a contact without tags yields NULL, written as an empty cell.
constexpr std::string_view kContactsSQL =
    "SELECT c.id, c.name, c.email, c.phone, c.title, co.name,"
    " (SELECT group_concat(t.name, ', ') FROM contact_tags ct JOIN tags t ON t.id = ct.tag_id"
    "   WHERE ct.contact_id = c.id),"
    " c.notes, " QV_DATE("c.last_contacted_at") ", " QV_DATE("c.created_at")
    " FROM contacts c LEFT JOIN companies co ON co.id = c.company_id"
    " WHERE c.deleted_at IS NULL AND (?1 IS NULL OR c.id IN (SELECT value FROM json_each(?1)))"
    " ORDER BY c.name COLLATE NOCASE";

constexpr std::string_view kCompaniesSQL =
    "SELECT co.id, co.name, co.website, co.notes,"
    " (SELECT count(*) FROM contacts c WHERE c.company_id = co.id AND c.deleted_at IS NULL),"
    " " QV_DATE("co.created_at")
    " FROM companies co"
    " WHERE co.deleted_at IS NULL AND (?1 IS NULL OR co.id IN (SELECT value FROM json_each(?1)))"
    " ORDER BY co.name COLLATE NOCASE";

// printf makes the amount text, so it goes through the guarded text cell: -1250 cents becomes
// -12.50 and is written as '-12.50. Stages use an inner join, so a deal without a stage row is
// left out, while a missing contact or company just leaves its cell empty.
constexpr std::string_view kDealsSQL =
    "SELECT d.id, d.title, s.name, printf('%.2f', d.value_cents / 100.0), d.currency, c.name, co.name,"
    " " QV_DATE("d.expected_close_at") ", " QV_DATE("d.closed_at") ", " QV_DATE("d.created_at")
    " FROM deals d JOIN stages s ON s.id = d.stage_id"
    " LEFT JOIN contacts c ON c.id = d.contact_id LEFT JOIN companies co ON co.id = d.company_id"
    " WHERE d.deleted_at IS NULL AND (?1 IS NULL OR d.id IN (SELECT value FROM json_each(?1)))"
    " ORDER BY s.position, d.position";

constexpr std::string_view kFollowupsSQL =
    "SELECT f.id, f.note, " QV_DATE("f.due_at") ", " QV_DATE("f.done_at") ", c.name, d.title"
    " FROM followups f LEFT JOIN contacts c ON c.id = f.contact_id LEFT JOIN deals d ON d.id = f.deal_id"
    " WHERE f.deleted_at IS NULL AND (?1 IS NULL OR f.id IN (SELECT value FROM json_each(?1)))"
    " ORDER BY f.due_at";

#undef QV_DATE

constexpr std::string_view kContactsHeader[] = {"Name", "Email", "Phone",          "Title",  "Company",
                                                "Tags", "Notes", "Last contacted", "Created"};
constexpr std::string_view kCompaniesHeader[] = {"Name", "Website", "Notes", "Contacts", "Created"};
constexpr std::string_view kDealsHeader[] = {"Title",   "Stage",          "Value",  "Currency", "Contact",
                                             "Company", "Expected close", "Closed", "Created"};
constexpr std::string_view kFollowupsHeader[] = {"Note", "Due", "Done", "Contact", "Deal"};

struct Shape {
  std::string_view sql;
  std::span<const std::string_view> header;
};

Shape ShapeOf(Entity e) {
  switch (e) {
    case Entity::Contacts: return {kContactsSQL, kContactsHeader};
    case Entity::Companies: return {kCompaniesSQL, kCompaniesHeader};
    case Entity::Deals: return {kDealsSQL, kDealsHeader};
    case Entity::Followups: return {kFollowupsSQL, kFollowupsHeader};
  }
  // Reached with a number outside the enum; Export tests for the empty sql.
  return {};
}

// Goes by the type SQLite reports for this value, not by the column. NULL and blobs both end as an
// empty cell.
Status Cell(CsvWriter& w, const db::Row& r, int i) {
  switch (r.Type(i)) {
    case SQLITE_INTEGER: return w.Int(r.Int(i));
    case SQLITE_FLOAT: return w.Real(r.Float(i));
    case SQLITE_TEXT: return w.Text(r.TextView(i));
    default: return w.Empty();
  }
}

}  // namespace

std::string_view AsStr(Entity e) {
  switch (e) {
    case Entity::Contacts: return "contacts";
    case Entity::Companies: return "companies";
    case Entity::Deals: return "deals";
    case Entity::Followups: return "followups";
  }
  return "";
}

Result<Entity> EntityParse(std::string_view s) {
  for (Entity e : {Entity::Contacts, Entity::Companies, Entity::Deals, Entity::Followups}) {
    if (s == AsStr(e)) return e;
  }
  return Fail(apperr::Validation("unknown variant `%s`, expected one of `contacts`, `companies`, `deals`, `followups`",
                                 std::string(s)));
}

Status JsonDecode(const json::Value& v, Entity& e) {
  // A value that is no string is parsed by the name of its kind, so the error names that kind.
  e = QV_TRY(EntityParse(v.IsString() ? std::string_view(v.AsString()) : v.KindName()));
  return {};
}

void JsonWrite(json::Writer& w, Entity e) { w.String(AsStr(e)); }

Result<int64_t> Export(db::Q& q, Entity entity, const std::optional<std::vector<int64_t>>& ids, Sink& out) {
  const Shape shape = ShapeOf(entity);
  if (shape.sql.empty()) return Fail(apperr::Validation("unknown export %d", int(entity)));
  std::optional<std::string> idList;
  // An empty list encodes as [], which is not NULL and so matches no id.
  if (ids) idList = json::Encode(*ids);

  if (Status st = out.Write("\xEF\xBB\xBF"); !st) return Fail(apperr::IO(st.error().Text()));
  CsvWriter w(out);
  for (std::string_view h : shape.header) QV_TRY(w.Field(h));
  QV_TRY(w.EndRow());

  auto rows = QV_TRY(q.Query(shape.sql, idList));
  int64_t n = 0;
  while (rows.Next()) {
    const db::Row& r = rows.row();
    for (int i = 1; i < r.ColumnCount(); i++) QV_TRY(Cell(w, r, i));
    QV_TRY(w.EndRow());
    n++;
  }
  // Next also ends the loop on a failed step; without this check a cut-off export would count as
  // complete.
  QV_TRY(rows.Error());
  return n;
}

Result<int64_t> ExportFile(db::Q& q, Entity entity, const std::optional<std::vector<int64_t>>& ids,
                           const std::string& path) {
  FileSink f = QV_TRY(FileSink::Create(path));
  // Flush and Close belong to the run, since buffered bytes can still fail to be written after
  // Export has returned.
  auto run = [&]() -> Result<int64_t> {
    int64_t n = QV_TRY(Export(q, entity, ids, f));
    QV_TRY(f.Flush());
    QV_TRY(f.Close());
    return n;
  };
  Result<int64_t> r = run();
  if (!r) {
    (void)f.Close();
    // The test keeps the unlink away from a path that is no regular file, such as a device.
    if (f.Regular()) ::unlink(path.c_str());
  }
  return r;
}

}  // namespace qv::csvio
