/*
 * Writes a small linked set of demo records and later deletes exactly those rows by id. The set is
 * built from parents to children: companies, then contacts that point to them, then deals and
 * follow-ups tied to contacts by array index. The collected ids are stored as JSON in a setting,
 * which is the only link between adding and removing. Removal goes the other way, children first,
 * because a company or tag is kept while something still refers to it.
 */
#include "db/sample.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/companies.h"
#include "db/contacts.h"
#include "db/settings.h"
#include "json/json.h"

namespace qv::db {

namespace {

constexpr std::string_view kTag = "sample";
constexpr int64_t kLastContactedAgo = 518400;  // 6 days
constexpr int64_t kSecondFollowupIn = 172800;  // 2 days

// The stored form of the setting. Reader and writer must use the same four keys, or a set added
// earlier can no longer be found.
struct SampleIDs {
  std::vector<int64_t> contacts, companies, deals, followups;
};
void JsonFields(json::Binder& b, SampleIDs& s) {
  b.Name("db.sampleIDs")
      .Field("contacts", s.contacts)
      .Field("companies", s.companies)
      .Field("deals", s.deals)
      .Field("followups", s.followups);
}
void JsonWrite(json::Writer& w, const SampleIDs& s) {
  w.BeginObject()
      .Member("contacts", s.contacts)
      .Member("companies", s.companies)
      .Member("deals", s.deals)
      .Member("followups", s.followups)
      .EndObject();
}

struct SampleContact {
  std::string_view name, email, title;
  std::optional<size_t> company;  // index into the sample companies
};
// The order matters: the contacts below refer to these entries as 0 and 1.
constexpr std::array<std::string_view, 2> kCompanies = {"Northwind Studio (sample)", "Bluebird Logistics (sample)"};
// Deals and follow-ups take contacts from the front by index, so there must be at least as many
// contacts as the longer of those two lists, now three.
constexpr std::array<SampleContact, 5> kContacts = {{
    {"Maya Lindqvist (sample)", "maya@northwind.example.com", "Founder", 0},
    {"Tomás Okafor (sample)", "tomas@northwind.example.com", "Head of Design", 0},
    {"Priya Raman (sample)", "priya@bluebird.example.org", "Operations", 1},
    {"Jonas Weber (sample)", "jonas@bluebird.example.org", "CEO", 1},
    {"Lena Park (sample)", "lena.park@example.net", "Freelance producer", std::nullopt},
}};
struct SampleDeal {
  std::string_view title;
  int64_t valueCents;
};
constexpr std::array<SampleDeal, 3> kDeals = {{
    {"Website redesign (sample)", 480000},
    {"Brand refresh (sample)", 220000},
    {"Quarterly retainer (sample)", 900000},
}};
struct SampleFollowup {
  std::string_view note;
  // Seconds from the moment of adding; 0 is due at once.
  int64_t dueIn;
};
constexpr std::array<SampleFollowup, 2> kFollowups = {{
    {"Send the proposal (sample)", 0},
    {"Check in after the workshop (sample)", kSecondFollowupIn},
}};

}  // namespace

Status AddSample(Q& q) {
  const int64_t now = q.Now();
  SampleIDs ids;
  QV_TRY(q.Exec("INSERT OR IGNORE INTO tags (name, color) VALUES (?1, NULL)", kTag));
  // Looked up by name because an ignored insert yields no new id when the tag already exists.
  int64_t tag = QV_TRY(QueryOne<int64_t>(q, "SELECT id FROM tags WHERE name = ?1", kTag));

  for (std::string_view name : kCompanies) {
    Company c = QV_TRY(CompaniesCreate(q, CompanyInput{.Name = std::string(name)}));
    // Appended in array order, so an index into kCompanies is also an index into these ids.
    ids.companies.push_back(c.ID);
  }
  for (const SampleContact& c : kContacts) {
    std::optional<int64_t> company;
    // A contact without an index keeps an empty company, stored as NULL.
    if (c.company) company = ids.companies[*c.company];
    auto r = QV_TRY(
        q.Exec("INSERT INTO contacts (name, email, title, company_id, last_contacted_at) VALUES (?1, ?2, ?3, ?4, ?5)",
               c.name, c.email, c.title, company, now - kLastContactedAgo));
    // Must follow the insert, since it works on the row by its id.
    QV_TRY(ContactsRefreshNorms(q, r.lastInsertId));
    QV_TRY(q.Exec("INSERT INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", r.lastInsertId, tag));
    ids.contacts.push_back(r.lastInsertId);
  }

  auto open = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM stages WHERE kind = 'open' ORDER BY position"));
  for (size_t k = 0; k < kDeals.size(); k++) {
    // Spreads the deals over the open stages in board order. With two open stages the third deal
    // (k = 2) goes back to the first; with none, stage 1 is used whatever its kind.
    int64_t stage = k < open.size() ? open[k] : !open.empty() ? open[0] : 1;
    // The currency is the user's setting when that row exists, otherwise USD. Positions 1000, 1001
    // and 1002 keep the deals in order when they share a stage.
    auto r = QV_TRY(q.Exec(
        "INSERT INTO deals (contact_id, stage_id, title, value_cents, currency, position) VALUES (?1, ?2, ?3, ?4, "
        "(SELECT value FROM settings WHERE key = 'currency' UNION ALL SELECT 'USD' LIMIT 1), ?5)",
        ids.contacts[k], stage, kDeals[k].title, kDeals[k].valueCents, double(1000 + k)));
    ids.deals.push_back(r.lastInsertId);
  }
  for (size_t k = 0; k < kFollowups.size(); k++) {
    auto r = QV_TRY(q.Exec("INSERT INTO followups (contact_id, due_at, note) VALUES (?1, ?2, ?3)", ids.contacts[k],
                           now + kFollowups[k].dueIn, kFollowups[k].note));
    ids.followups.push_back(r.lastInsertId);
  }
  // Stored last, once the ids are complete; an earlier failure returns before the previous value
  // is replaced.
  return SettingsSet(q, "sampleIds", json::Encode(ids));
}

Status RemoveSample(Q& q) {
  std::string text = QV_TRY(SettingsGet(q, "sampleIds"));
  SampleIDs ids;
  // A damaged record removes what it still names.
  if (!text.empty()) (void)json::Decode(text, ids);
  // An id the user has already deleted matches no row, which is not an error.
  for (int64_t id : ids.followups) QV_TRY(q.Exec("DELETE FROM followups WHERE id = ?1", id));
  for (int64_t id : ids.deals) {
    // Includes activities added to the deal after the set was created.
    QV_TRY(q.Exec("DELETE FROM activities WHERE deal_id = ?1", id));
    QV_TRY(q.Exec("DELETE FROM deals WHERE id = ?1", id));
  }
  for (int64_t id : ids.contacts) QV_TRY(q.Exec("DELETE FROM contacts WHERE id = ?1", id));
  for (int64_t id : ids.companies) {
    // A contact in the bin also keeps the company, since the check does not look at deletion.
    QV_TRY(q.Exec("DELETE FROM companies WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM contacts WHERE company_id = ?1)",
                  id));
  }
  // Comes after the contacts, whose own links would otherwise hold the tag. A tag the user put on
  // another contact stays.
  QV_TRY(q.Exec(
      "DELETE FROM tags WHERE name = ?1 AND NOT EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.tag_id = tags.id)",
      kTag));
  // Cleared so that a second removal has no ids to act on.
  return SettingsSet(q, "sampleIds", "");
}

}  // namespace qv::db
