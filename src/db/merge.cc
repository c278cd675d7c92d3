#include "db/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "apperr/error.h"
#include "db/ids.h"
#include "json/bind.h"
#include "db/activities.h"
#include "db/companies.h"
#include "db/contacts.h"
#include "db/scoring.h"

namespace qv::db {

namespace {

using Snapshot = std::map<std::string, json::Value>;

// One snapshot column: how a choice copies it from the loser and how the undo writes it back.
// Column names only ever come from these tables, never from stored or supplied text.
struct Column {
  std::string_view name;
  const char* copy;     // ?1 survivor, ?2 loser; null for a column no choice can copy
  const char* restore;  // ?1 id, ?2 value
};

constexpr Column kContactColumns[] = {
    {"name", "UPDATE contacts SET name = (SELECT name FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET name = ?2 WHERE id = ?1"},
    {"email", "UPDATE contacts SET email = (SELECT email FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET email = ?2 WHERE id = ?1"},
    {"phone", "UPDATE contacts SET phone = (SELECT phone FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET phone = ?2 WHERE id = ?1"},
    {"title", "UPDATE contacts SET title = (SELECT title FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET title = ?2 WHERE id = ?1"},
    {"company_id", "UPDATE contacts SET company_id = (SELECT company_id FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET company_id = ?2 WHERE id = ?1"},
    {"notes", "UPDATE contacts SET notes = (SELECT notes FROM contacts WHERE id = ?2) WHERE id = ?1",
     "UPDATE contacts SET notes = ?2 WHERE id = ?1"},
    {"last_contacted_at", nullptr, "UPDATE contacts SET last_contacted_at = ?2 WHERE id = ?1"},
};

constexpr Column kCompanyColumns[] = {
    {"name", "UPDATE companies SET name = (SELECT name FROM companies WHERE id = ?2) WHERE id = ?1",
     "UPDATE companies SET name = ?2 WHERE id = ?1"},
    {"website", "UPDATE companies SET website = (SELECT website FROM companies WHERE id = ?2) WHERE id = ?1",
     "UPDATE companies SET website = ?2 WHERE id = ?1"},
    {"notes", "UPDATE companies SET notes = (SELECT notes FROM companies WHERE id = ?2) WHERE id = ?1",
     "UPDATE companies SET notes = ?2 WHERE id = ?1"},
};

struct Entity {
  std::string_view word;
  std::span<const Column> columns;
  const char* snapshotSQL;
};

constexpr Entity kContact{"contact", kContactColumns,
                          "SELECT company_id, email, last_contacted_at, name, notes, phone, title FROM contacts "
                          "WHERE id = ?1"};
constexpr Entity kCompany{"company", kCompanyColumns, "SELECT name, notes, website FROM companies WHERE id = ?1"};

constexpr std::string_view kLastContacted = "last_contacted_at";

const Column* FindColumn(const Entity& e, std::string_view name) {
  for (const Column& c : e.columns)
    if (c.name == name) return &c;
  return nullptr;
}

json::Value Cell(const Row& r, int i) {
  switch (r.Type(i)) {
    case 1:  // SQLITE_INTEGER
      return json::Value(r.Int(i));
    case 2:  // SQLITE_FLOAT
      return json::Value(r.Float(i));
    case 3:  // SQLITE_TEXT
      return json::Value(r.Text(i));
    default: return json::Value();
  }
}

// The stored form of a snapshot value: an integer text as an integer, another number as a real,
// a string as text, anything else NULL. Text is borrowed from v.
Arg ValueArg(const json::Value& v) {
  if (v.IsNumber()) {
    if (auto i = v.Int64()) return Arg(*i);
    return Arg(v.Double());
  }
  if (v.IsString()) return Arg(v.AsString());
  return Arg(nullptr);
}

// Equal as stored values (numbers by their text, so 2 and 2.0 read from a row agree).
bool Same(const json::Value& a, const json::Value& b) {
  if (a.IsNumber() && b.IsNumber()) return a.NumberText() == b.NumberText() || a.Double() == b.Double();
  return a == b;
}

// The later of two last-contacted values; null counts as never.
json::Value Later(const json::Value& a, const json::Value& b) {
  if (!b.IsNumber()) return a;
  if (!a.IsNumber()) return b;
  return b.Double() > a.Double() ? b : a;
}

const json::Value& Get(const Snapshot& s, std::string_view key) {
  static const json::Value kNull;
  auto it = s.find(std::string(key));
  return it == s.end() ? kNull : it->second;
}

// A stored snapshot; every key must be a snapshot column of the entity, since the undo writes
// the keys back as column names.
Result<Snapshot> ParseSnapshot(const Entity& e, std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(apperr::Internal("%s", v.error().Text()));
  Snapshot out;
  if (v->IsNull()) return out;
  if (!v->IsObject())
    return Fail(apperr::Internal("a merge snapshot must be an object, not %s", json::detail::Found(v->KindName())));
  for (const json::Member& m : v->Members()) {
    if (!FindColumn(e, m.key))
      return Fail(apperr::Internal("The merge snapshot names an unknown %s column %q", e.word, m.key));
    out[m.key] = m.value;
  }
  return out;
}

Result<MergeMoved> ParseMoved(std::string_view text) {
  MergeMoved m;
  auto st = json::Decode(text, m);
  if (!st) return Fail(apperr::Internal("%s", st.error().Text()));
  return m;
}

Result<std::string> EncodeChecked(const Snapshot& s) { return mergeJSON(s); }
Result<std::string> EncodeChecked(const MergeMoved& m) { return mergeJSON(m); }

std::string IdList(const std::vector<int64_t>& ids) { return IdsJSON(ids); }

// Drops from list the ids in gone; true when something was dropped.
bool Drop(std::vector<int64_t>& list, const std::unordered_set<int64_t>& gone) {
  auto n = list.size();
  std::erase_if(list, [&](int64_t id) { return gone.contains(id); });
  return list.size() != n;
}

Status MergeContacts(Q& q, int64_t survivor, int64_t loser, const std::string& loserName, int64_t now,
                     MergeMoved& moved) {
  // The later of the two times stays; only this survivor is touched.
  QV_TRY(
      q.Exec("UPDATE contacts SET last_contacted_at = max(coalesce(last_contacted_at, 0), "
             "coalesce((SELECT last_contacted_at FROM contacts WHERE id = ?2), 0)) WHERE id = ?1 AND "
             "(last_contacted_at IS NOT NULL OR (SELECT last_contacted_at FROM contacts WHERE id = ?2) IS NOT NULL)",
             survivor, loser));

  moved.TagsAdded = QV_TRY(QueryCol<int64_t>(q,
                                             "SELECT tag_id FROM contact_tags WHERE contact_id = ?1 AND tag_id NOT IN "
                                             "(SELECT tag_id FROM contact_tags WHERE contact_id = ?2) ORDER BY tag_id",
                                             loser, survivor));
  if (!moved.TagsAdded.empty()) {
    QV_TRY(q.Exec("INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) SELECT ?1, value FROM json_each(?2)",
                  survivor, IdList(moved.TagsAdded)));
  }

  moved.Deals = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM deals WHERE contact_id = ?1 ORDER BY id", loser));
  moved.Followups = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM followups WHERE contact_id = ?1 ORDER BY id", loser));
  moved.Activities = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM activities WHERE contact_id = ?1 ORDER BY id", loser));
  QV_TRY(q.Exec("UPDATE deals SET contact_id = ?1 WHERE contact_id = ?2", survivor, loser));
  QV_TRY(q.Exec("UPDATE followups SET contact_id = ?1 WHERE contact_id = ?2", survivor, loser));
  QV_TRY(q.Exec("UPDATE activities SET contact_id = ?1 WHERE contact_id = ?2", survivor, loser));

  std::string body = fmt::format("Merged {} into this contact", loserName);
  Activity a = QV_TRY(ActivitiesAdd(q, survivor, std::nullopt, "merge", body, std::nullopt));
  moved.MergeActivity = a.ID;

  QV_TRY(q.Exec("UPDATE contacts SET deleted_at = ?2, merged_into_id = ?3, updated_at = ?2 WHERE id = ?1", loser, now,
                survivor));
  QV_TRY(q.Exec("UPDATE contacts SET updated_at = ?2 WHERE id = ?1", survivor, now));
  QV_TRY(ContactsRefreshNorms(q, survivor));
  QV_TRY(ScoringRecomputeContact(q, survivor));
  return {};
}

Status MergeCompanies(Q& q, int64_t survivor, int64_t loser, int64_t now, MergeMoved& moved) {
  moved.Contacts = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM contacts WHERE company_id = ?1 ORDER BY id", loser));
  moved.CompanyDeals = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM deals WHERE company_id = ?1 ORDER BY id", loser));
  // The contacts' full-text rows take the survivor's name through the schema's update trigger.
  QV_TRY(q.Exec("UPDATE contacts SET company_id = ?1 WHERE company_id = ?2", survivor, loser));
  QV_TRY(q.Exec("UPDATE deals SET company_id = ?1 WHERE company_id = ?2", survivor, loser));
  QV_TRY(q.Exec("UPDATE companies SET deleted_at = ?2, merged_into_id = ?3, updated_at = ?2 WHERE id = ?1", loser, now,
                survivor));
  QV_TRY(q.Exec("UPDATE companies SET updated_at = ?2 WHERE id = ?1", survivor, now));
  QV_TRY(CompaniesRefreshNorms(q, survivor));
  return {};
}

// A merge made after the one being undone and still active.
struct LaterMerge {
  int64_t id = 0;
  int64_t survivor = 0;
  int64_t loser = 0;
  std::string beforeText;
  std::string movedText;
  Snapshot before;
  MergeMoved moved;
  bool beforeChanged = false;
  bool movedChanged = false;
};

// Undoing a merge while later merges into the same survivor are active: the survivor's values
// are replayed from the undone merge's snapshot through each later merge, as if the undone one
// had never happened. A later merge's change of a column (its choice, or an edit before the
// next merge) is kept; a value the undone merge brought is not. last_contacted_at takes the
// later of the replayed value, the later loser's time and any raise made since. Each later
// merge's snapshot becomes the replayed value before it, so its own undo still returns to the
// state before all of them. Returns the values to write back on the survivor.
Result<Snapshot> Replay(Q& q, const Entity& e, const Snapshot& before, int64_t survivor,
                        std::vector<LaterMerge*>& chain) {
  if (chain.empty()) return before;
  Snapshot current;
  {
    auto cur = mergeSnapshot(q, e.word, survivor);
    if (cur)
      current = std::move(*cur);
    else if (!cur.error().Is(Err::Kind::NoRows))
      return Fail(std::move(cur).error());
  }
  std::unordered_map<int64_t, json::Value> loserLast;
  if (e.word == kContact.word) {
    std::vector<int64_t> losers;
    for (auto* m : chain) losers.push_back(m->loser);
    const std::string ids = IdList(losers);  // bound text must outlive the cursor
    auto rows = QV_TRY(
        q.Query("SELECT id, last_contacted_at FROM contacts WHERE id IN (SELECT value FROM json_each(?1))", ids));
    while (rows.Next()) loserLast[rows.row().Int(0)] = Cell(rows.row(), 1);
    QV_TRY(rows.Error());
  }

  Snapshot out;
  for (const auto& [key, v0] : before) {
    const bool last = key == kLastContacted;
    json::Value w = v0;
    for (size_t j = 0; j < chain.size(); ++j) {
      LaterMerge& n = *chain[j];
      json::Value vj = Get(n.before, key);
      const json::Value& vNext = j + 1 < chain.size() ? Get(chain[j + 1]->before, key) : Get(current, key);
      if (!Same(vj, w)) {
        n.before[key] = w;
        n.beforeChanged = true;
      }
      if (last) {
        json::Value next = Later(w, loserLast[n.loser]);
        if (vNext.IsNumber() && (!vj.IsNumber() || vNext.Double() > vj.Double())) next = Later(next, vNext);
        w = std::move(next);
      } else if (!Same(vNext, vj)) {
        w = vNext;
      }
    }
    out[key] = std::move(w);
  }
  return out;
}

}  // namespace

Result<std::map<std::string, json::Value>> mergeSnapshot(Q& q, std::string_view entity, int64_t id) {
  const Entity& e = entity == kCompany.word ? kCompany : kContact;
  auto rows = QV_TRY(q.Query(e.snapshotSQL, id));
  if (!rows.Next()) {
    QV_TRY(rows.Error());
    return Fail(Err::NoRows());
  }
  Snapshot out;
  const Row& r = rows.row();
  for (int i = 0; i < r.ColumnCount(); ++i) out[std::string(r.ColumnName(i))] = Cell(r, i);
  return out;
}

Result<int64_t> MergeMerge(Q& q, std::string_view entity, int64_t survivorId, int64_t loserId,
                           const MergeChoices& choices) {
  if (survivorId == loserId) return Fail(apperr::Validation("Pick two different records"));
  const Entity* e = entity == kContact.word ? &kContact : entity == kCompany.word ? &kCompany : nullptr;
  if (!e) return Fail(apperr::Validation("Unknown record type %s", entity));

  std::string loserName;
  if (e == &kContact) {
    QV_TRY(ContactsGet(q, survivorId));
    loserName = QV_TRY(ContactsGet(q, loserId)).Name;
  } else {
    QV_TRY(CompaniesGet(q, survivorId));
    QV_TRY(CompaniesGet(q, loserId));
  }

  Snapshot before = QV_TRY(mergeSnapshot(q, e->word, survivorId));

  for (const Column& c : e->columns) {
    if (!c.copy) continue;
    auto it = choices.find(std::string(c.name));
    if (it != choices.end() && it->second == "loser") QV_TRY(q.Exec(c.copy, survivorId, loserId));
  }

  const int64_t now = q.Now();
  MergeMoved moved;
  if (e == &kContact)
    QV_TRY(MergeContacts(q, survivorId, loserId, loserName, now, moved));
  else
    QV_TRY(MergeCompanies(q, survivorId, loserId, now, moved));

  std::string movedText = QV_TRY(EncodeChecked(moved));
  std::string beforeText = QV_TRY(EncodeChecked(before));
  auto ins = QV_TRY(
      q.Exec("INSERT INTO merges (entity, survivor_id, loser_id, survivor_before, moved) VALUES (?1, ?2, ?3, ?4, ?5)",
             e->word, survivorId, loserId, beforeText, movedText));
  return ins.lastInsertId;
}

namespace {

// The contact half of an undo: the recorded deals, follow-ups and activities go back to the
// loser (and leave the later merges' records), the tags the merge added come off, the merge
// activity goes, and the scores of everyone who held the rows are recomputed.
Status UnmergeContact(Q& q, int64_t survivor, int64_t loser, const MergeMoved& moved, std::vector<LaterMerge>& later,
                      const std::vector<LaterMerge*>& chain) {
  std::unordered_set<int64_t> deals(moved.Deals.begin(), moved.Deals.end());
  std::unordered_set<int64_t> followups(moved.Followups.begin(), moved.Followups.end());
  std::unordered_set<int64_t> activities(moved.Activities.begin(), moved.Activities.end());
  if (moved.MergeActivity) activities.insert(*moved.MergeActivity);
  for (LaterMerge& l : later) {
    bool changed = Drop(l.moved.Deals, deals);
    changed = Drop(l.moved.Followups, followups) || changed;
    changed = Drop(l.moved.Activities, activities) || changed;
    l.movedChanged = l.movedChanged || changed;
  }

  // A tag this merge added stays when a later loser of the same survivor also brought it;
  // that merge's undo takes it off instead.
  std::vector<int64_t> dropTags = moved.TagsAdded;
  if (!chain.empty() && !dropTags.empty()) {
    std::vector<int64_t> losers;
    for (auto* l : chain) losers.push_back(l->loser);
    auto held = QV_TRY(QueryList<std::pair<int64_t, int64_t>>(
        q,
        "SELECT contact_id, tag_id FROM contact_tags WHERE contact_id IN (SELECT value FROM json_each(?1)) AND "
        "tag_id IN (SELECT value FROM json_each(?2))",
        [](const Row& r) -> Result<std::pair<int64_t, int64_t>> {
          return std::pair{r.Int(0), r.Int(1)};
        },
        IdList(losers), IdList(dropTags)));
    std::erase_if(dropTags, [&](int64_t tag) {
      for (LaterMerge* l : chain) {
        if (std::find(held.begin(), held.end(), std::pair{l->loser, tag}) == held.end()) continue;
        l->moved.TagsAdded.push_back(tag);
        l->movedChanged = true;
        return true;
      }
      return false;
    });
  }

  // A later merge may have moved this merge's deals on to another contact; that contact's
  // score loses them too.
  std::vector<int64_t> holders = QV_TRY(QueryCol<int64_t>(
      q,
      "SELECT DISTINCT contact_id FROM deals WHERE id IN (SELECT value FROM json_each(?1)) AND contact_id IS NOT "
      "NULL AND contact_id NOT IN (?2, ?3)",
      IdList(moved.Deals), survivor, loser));

  if (!dropTags.empty())
    QV_TRY(q.Exec("DELETE FROM contact_tags WHERE contact_id = ?1 AND tag_id IN (SELECT value FROM json_each(?2))",
                  survivor, IdList(dropTags)));
  QV_TRY(q.Exec("UPDATE deals SET contact_id = ?2 WHERE id IN (SELECT value FROM json_each(?1))", IdList(moved.Deals),
                loser));
  QV_TRY(q.Exec("UPDATE followups SET contact_id = ?2 WHERE id IN (SELECT value FROM json_each(?1))",
                IdList(moved.Followups), loser));
  QV_TRY(q.Exec("UPDATE activities SET contact_id = ?2 WHERE id IN (SELECT value FROM json_each(?1))",
                IdList(moved.Activities), loser));
  if (moved.MergeActivity) QV_TRY(q.Exec("DELETE FROM activities WHERE id = ?1", *moved.MergeActivity));
  QV_TRY(q.Exec("UPDATE contacts SET deleted_at = NULL, merged_into_id = NULL WHERE id = ?1", loser));
  QV_TRY(ContactsRefreshNorms(q, survivor));
  QV_TRY(ContactsRefreshNorms(q, loser));
  QV_TRY(ScoringRecomputeContact(q, survivor));
  QV_TRY(ScoringRecomputeContact(q, loser));
  for (int64_t id : holders) QV_TRY(ScoringRecomputeContact(q, id));
  return {};
}

// The company half of an undo: the recorded contacts and deals go back to the loser.
Status UnmergeCompany(Q& q, int64_t survivor, int64_t loser, const MergeMoved& moved, std::vector<LaterMerge>& later) {
  std::unordered_set<int64_t> contacts(moved.Contacts.begin(), moved.Contacts.end());
  std::unordered_set<int64_t> deals(moved.CompanyDeals.begin(), moved.CompanyDeals.end());
  for (LaterMerge& l : later) {
    bool changed = Drop(l.moved.Contacts, contacts);
    changed = Drop(l.moved.CompanyDeals, deals) || changed;
    l.movedChanged = l.movedChanged || changed;
  }
  QV_TRY(q.Exec("UPDATE contacts SET company_id = ?2 WHERE id IN (SELECT value FROM json_each(?1))",
                IdList(moved.Contacts), loser));
  QV_TRY(q.Exec("UPDATE deals SET company_id = ?2 WHERE id IN (SELECT value FROM json_each(?1))",
                IdList(moved.CompanyDeals), loser));
  QV_TRY(q.Exec("UPDATE companies SET deleted_at = NULL, merged_into_id = NULL WHERE id = ?1", loser));
  QV_TRY(CompaniesRefreshNorms(q, survivor));
  QV_TRY(CompaniesRefreshNorms(q, loser));
  return {};
}

}  // namespace

Result<MergeUndone> MergeUnmerge(Q& q, int64_t mergeId) {
  struct Stored {
    std::string entity;
    int64_t survivor = 0;
    int64_t loser = 0;
    std::string before;
    std::string moved;
    std::optional<int64_t> undoneAt;
  };
  auto got = QueryRow<Stored>(
      q, "SELECT entity, survivor_id, loser_id, survivor_before, moved, undone_at FROM merges WHERE id = ?1",
      [](const Row& r) -> Result<Stored> {
        Stored s;
        QV_TRY(r.Scan(s.entity, s.survivor, s.loser, s.before, s.moved, s.undoneAt));
        return s;
      },
      mergeId);
  if (!got) {
    if (got.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("merge"));
    return Fail(std::move(got).error());
  }
  const Stored& m = *got;
  if (m.undoneAt) return Fail(apperr::Conflict("This merge was already undone"));

  const Entity& e = m.entity == kCompany.word ? kCompany : kContact;
  const bool isContact = &e == &kContact;
  Snapshot before = QV_TRY(ParseSnapshot(e, m.before));
  MergeMoved moved = QV_TRY(ParseMoved(m.moved));

  // Later active merges may hold what this one recorded: rows it moved that a later merge moved
  // on (its survivor was a later loser), and values and tags of the same survivor.
  std::vector<LaterMerge> later = QV_TRY(QueryList<LaterMerge>(
      q,
      "SELECT id, survivor_id, loser_id, survivor_before, moved FROM merges WHERE entity = ?1 AND id > ?2 AND "
      "undone_at IS NULL ORDER BY id",
      [](const Row& r) -> Result<LaterMerge> {
        LaterMerge l;
        QV_TRY(r.Scan(l.id, l.survivor, l.loser, l.beforeText, l.movedText));
        return l;
      },
      e.word, mergeId));
  std::vector<LaterMerge*> chain;
  for (LaterMerge& l : later) {
    l.moved = QV_TRY(ParseMoved(l.movedText));
    if (l.survivor == m.survivor) {
      l.before = QV_TRY(ParseSnapshot(e, l.beforeText));
      chain.push_back(&l);
    }
  }

  Snapshot restore = QV_TRY(Replay(q, e, before, m.survivor, chain));
  for (const auto& [key, value] : restore) QV_TRY(q.Exec(FindColumn(e, key)->restore, m.survivor, ValueArg(value)));

  if (isContact)
    QV_TRY(UnmergeContact(q, m.survivor, m.loser, moved, later, chain));
  else
    QV_TRY(UnmergeCompany(q, m.survivor, m.loser, moved, later));

  for (const LaterMerge& l : later) {
    if (l.beforeChanged) {
      std::string text = QV_TRY(EncodeChecked(l.before));
      QV_TRY(q.Exec("UPDATE merges SET survivor_before = ?2 WHERE id = ?1", l.id, text));
    }
    if (l.movedChanged) {
      std::string text = QV_TRY(EncodeChecked(l.moved));
      QV_TRY(q.Exec("UPDATE merges SET moved = ?2 WHERE id = ?1", l.id, text));
    }
  }
  QV_TRY(q.Exec("UPDATE merges SET undone_at = ?2 WHERE id = ?1", mergeId, q.Now()));
  return MergeUndone{std::string(e.word), m.survivor, m.loser};
}

}  // namespace qv::db
