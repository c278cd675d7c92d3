/*
 * Fills a database with invented CRM rows through plain SQL on the caller's connection. The base
 * rows come first, because the history picks from the contact ids it finds and the custom values
 * are set on whatever rows exist by then; scores are computed again at the end. SeedSeed and
 * SeedSeedHistory each start their own generator at the fixed seed, so the order of the draws is
 * part of the result: adding, dropping or swapping one changes the values drawn after it. Errors
 * pass straight up through QV_TRY, leaving the rollback to the caller.
 */
#include "db/seed.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "db/fields.h"
#include "db/normalize.h"
#include "db/scoring.h"

namespace qv::db {

namespace {

// Every statement below is constant text, so the connection prepares each once and reuses it
// for every row of the step.

constexpr std::array<std::string_view, 26> kFirstNames = {
    "Amara", "Bastian", "Chiara", "Dmitri", "Elif",  "Farah",  "Goran", "Hana",    "Ilse",
    "Jonas", "Kenji",   "Leila",  "Mateo",  "Nadia", "Oskar",  "Priya", "Quentin", "Rosa",
    "Sven",  "Tamar",   "Umar",   "Vera",   "Wen",   "Ximena", "Yusuf", "Zofia",
};
// Names are picked by a draw modulo the table size, so changing a table's length or order changes
// the names for the same seed. The size is spelled out, and too few entries would leave empty
// names at the end.
constexpr std::array<std::string_view, 24> kFamilyNames = {
    "Abernathy", "Brennan",   "Castellano", "Dubrovsky", "Eriksen",  "Fontaine", "Haddad",    "Ivanova",
    "Jovanovic", "Kowalczyk", "Lindqvist",  "Moreau",    "Nakamura", "Okafor",   "Petrakis",  "Quispe",
    "Rahman",    "Sorensen",  "Takahashi",  "Ueda",      "Vasquez",  "Whitlock", "Zielinski", "Marchetti",
};
constexpr std::array<std::string_view, 10> kCompanyFirst = {
    "Blue", "Silver", "Granite", "Harbor", "Maple", "Summit", "Copper", "Lumen", "Cedar", "Orbit",
};
constexpr std::array<std::string_view, 10> kCompanySecond = {
    "Labs", "Works", "Systems", "Studio", "Partners", "Foods", "Logistics", "Dynamics", "Supply", "Media",
};
constexpr std::array<std::string_view, 6> kTags = {"lead", "client", "partner", "vip", "referral", "cold"};
constexpr std::array<std::string_view, 6> kTitles = {"CEO", "Founder", "Designer", "CTO", "Ops lead", "Buyer"};
constexpr std::array<std::string_view, 6> kDealWords = {"Website", "Retainer",  "Audit",
                                                        "Brand",   "Migration", "Workshop"};
// Indexed with the low two bits of a draw (& 3), so this table and kActivityKinds must keep
// exactly four entries.
constexpr std::array<std::string_view, 4> kFollowupNotes = {"Send proposal", "Check in", "Share invoice",
                                                            "Book a call"};
constexpr std::array<std::string_view, 4> kActivityKinds = {"call", "email", "meeting", "note"};

// Seconds in a day; the times written here are Unix seconds.
constexpr int64_t kDay = 86400;

std::string seedLower(std::string_view s) { return ascii::ToLower(s); }

// Names and e-mails are ASCII, so lower-casing and removing blanks byte by byte is enough.
std::string seedWebsite(std::string_view name) {
  std::string host;
  for (char c : seedLower(name)) {
    if (c != ' ') host += c;
  }
  return "https://" + host + ".example";
}

}  // namespace

Result<int64_t> SeedSeedFull(Q& q, int64_t n) {
  // Nothing to seed: the tags and fields alone would only make every later seed fail.
  if (n < 1) return n;
  QV_TRY(SeedSeed(q, n));
  // Integer division: n = 10 gives 2 deals and 5 activities, n = 1 gives none of either.
  QV_TRY(SeedSeedHistory(q, n / 5, n / 2));
  // After the history, so that the closed deals get custom values too.
  QV_TRY(SeedSeedCustomFields(q));
  // The history's open deals and calls change the facts SeedSeed scored; rescore so stored
  // scores match their explanation without waiting for the next start.
  QV_TRY(ScoringRecomputeChanges(q));
  return n;
}

Result<int64_t> SeedSeed(Q& q, int64_t count) {
  const int64_t now = q.Now();
  // Starts at the fixed seed on each call, so the draws don't depend on what ran before.
  SeedRng rng;

  // Tags: the six names (kept when present), then every tag id, the user's own included. In id
  // order: unordered, SQLite reads them from the index on the random uids.
  for (std::string_view t : kTags) QV_TRY(q.Exec("INSERT OR IGNORE INTO tags (name) VALUES (?1)", t));
  const auto tagIds = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM tags ORDER BY id"));

  // Companies.
  const int64_t companies = std::max<int64_t>(count / 25, 1);
  // There is at least one company even for a small count (10 / 25 is 0, raised to 1). So the loop
  // below always sets this id, and the modulo over companies further down never divides by zero.
  int64_t firstCompany = 0;
  for (int64_t i = 0; i < companies; i++) {
    std::string_view a = kCompanyFirst[rng.Mod(kCompanyFirst.size())];
    std::string_view b = kCompanySecond[rng.Mod(kCompanySecond.size())];
    // The running number keeps names unique although there are only 100 pairs of words.
    std::string name = fmt::format("{} {} {}", a, b, i + 1);
    std::string website = seedWebsite(name);
    auto res =
        QV_TRY(q.Exec("INSERT INTO companies (name, website, name_norm, domain_norm, uid) VALUES (?1, ?2, ?3, ?4, ?5)",
                      name, website, NormalizeCompanyName(name), NormalizeDomain(website), NewUID()));
    // Contacts pick a company as this id plus an offset, which relies on the loop's inserts
    // getting consecutive ids.
    if (i == 0) firstCompany = res.lastInsertId;
  }

  // Contacts, a third of them with one tag.
  for (int64_t j = 0; j < count; j++) {
    std::string_view first = kFirstNames[rng.Mod(kFirstNames.size())];
    std::string_view family = kFamilyNames[rng.Mod(kFamilyNames.size())];
    std::string name = fmt::format("{} {}", first, family);
    // The row number j goes in before the @, so two contacts with the same name still get
    // different addresses.
    std::string email = fmt::format("{}.{}{}@example.com", seedLower(first), seedLower(family), j);
    // Drawn into variables first: the order in which function arguments are evaluated is
    // unspecified, and with both draws inside the format call the two numbers could change places.
    // Zero padding then keeps the width fixed, so 7 and 42 become 007 and 0042.
    const uint64_t p1 = rng.Mod(1000);
    const uint64_t p2 = rng.Mod(10000);
    std::string phone = fmt::format("+1 555 {:03d} {:04d}", p1, p2);
    std::optional<int64_t> companyId;
    // One contact in five has no company. The second draw happens only for the others, so contacts
    // use up different numbers of draws.
    if (rng.Mod(5) != 0) companyId = firstCompany + int64_t(rng.Mod(uint64_t(companies)));
    std::optional<int64_t> lastContacted;
    // One contact in three was never contacted; the rest were within the last 180 days.
    if (rng.Mod(3) != 0) lastContacted = now - int64_t(rng.Mod(180 * kDay));
    const int64_t created = now - int64_t(rng.Mod(720 * kDay));
    std::string_view title = kTitles[rng.Mod(kTitles.size())];
    // ?7 is used twice, so updated_at starts equal to created_at. SQLite's lower() changes only
    // ASCII letters, which is enough for these e-mails.
    auto res = QV_TRY(q.Exec(
        "INSERT INTO contacts (name, email, phone, title, company_id, last_contacted_at, created_at, updated_at, "
        "email_norm, phone_norm, uid) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, lower(?2), ?8, ?9)",
        name, email, phone, title, companyId, lastContacted, created, NormalizePhone(phone), NewUID()));
    // The draw stands before the empty check, so it is taken either way; the check keeps the
    // modulo below from dividing by zero. The list includes tags the user made.
    if (rng.Mod(3) == 0 && !tagIds.empty()) {
      QV_TRY(q.Exec("INSERT OR IGNORE INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", res.lastInsertId,
                    tagIds[rng.Mod(tagIds.size())]));
    }
  }

  // Board deals across every stage of every pipeline.
  const auto stages = QV_TRY(QueryCol<int64_t>(q, "SELECT id FROM stages ORDER BY position"));
  // The lowest id of all contacts, the user's own included. Deals and follow-ups address contacts
  // as this id plus an offset, which counts on the ids running on without gaps.
  const int64_t minContact = QV_TRY(QueryOne<int64_t>(q, "SELECT min(id) FROM contacts"));
  const int64_t boardDeals = std::min<int64_t>(count, 60);
  // Without a stage the j % S and j / S below would divide by zero, so this ends with a readable
  // error instead.
  if (boardDeals > 0 && stages.empty()) {
    return Fail(apperr::Validation("Sample data needs at least one pipeline stage"));
  }
  const int64_t S = int64_t(stages.size());
  for (int64_t j = 0; j < boardDeals; j++) {
    std::string title = fmt::format("{} project", kDealWords[rng.Mod(kDealWords.size())]);
    // From 50000 to 2000000 cents in steps of 50000.
    const int64_t value = int64_t(rng.Mod(40)) * 50000 + 50000;
    const int64_t expected = now + int64_t(rng.Mod(60 * kDay));
    // Drawn for open deals too, which keeps the number of draws per deal constant; the insert
    // drops it when the stage is open.
    const int64_t closed = now - int64_t(rng.Mod(20 * kDay));
    // Selecting from stages lets the insert read the stage's kind and decide about closed_at.
    // Deals go round the stages in turn: with six stages, j = 13 lands in the second stage (13 % 6
    // = 1) at position 3 (13 / 6 + 1). With at most 60 deals, positions stay far below the 1000
    // where the history deals begin.
    QV_TRY(
        q.Exec("INSERT INTO deals (contact_id, stage_id, title, value_cents, currency, position, expected_close_at, "
               "closed_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, CASE WHEN s.kind = 'open' THEN NULL ELSE ?8 END "
               "FROM stages s WHERE s.id = ?2",
               minContact + j, stages[size_t(j % S)], title, value, j % 7 == 0 ? "EUR" : "USD", double(j / S + 1),
               expected, closed));
  }

  // Sources by id for every contact without one.
  QV_TRY(q.Exec(
      "UPDATE contacts SET source = CASE id % 6 WHEN 0 THEN 'referral' WHEN 1 THEN 'website' WHEN 2 THEN 'event' "
      "WHEN 3 THEN 'cold outreach' WHEN 4 THEN 'import' ELSE NULL END WHERE source IS NULL"));

  // Follow-ups from five days back to nine days ahead.
  const int64_t followups = std::min<int64_t>(count, 40);
  for (int64_t k = 0; k < followups; k++) {
    const int64_t due = now + int64_t(rng.Mod(14 * kDay)) - 5 * kDay;
    std::string_view note = kFollowupNotes[rng.Next() & 3];
    // Steps through the contacts by threes and wraps at count: with 100 contacts, k = 33 gives
    // offset 99 and k = 34 gives 102 % 100 = 2.
    QV_TRY(q.Exec("INSERT INTO followups (contact_id, due_at, note) VALUES (?1, ?2, ?3)", minContact + (k * 3) % count,
                  due, note));
  }

  QV_TRY(ScoringRecomputeChanges(q));
  return count;
}

// Gives each deal a creation time, a depth in the open stages, an outcome and a pace, then writes
// the deal and the stage events that lead to it. Contacts must exist already: ids are drawn from
// the whole range between the lowest and the highest.
Status SeedSeedHistory(Q& q, int64_t deals, int64_t activities) {
  const int64_t now = q.Now();
  SeedRng rng;

  struct StageRow {
    int64_t id;
    std::string kind;
  };
  const auto stages = QV_TRY(QueryList<StageRow>(
      q, "SELECT id, kind FROM stages WHERE pipeline_id = 1 ORDER BY position", [](const Row& r) -> Result<StageRow> {
        StageRow s;
        QV_TRY(r.Scan(s.id, s.kind));
        return s;
      }));
  // The first won and the first lost stage by position are used, with ids 5 and 6 when the
  // pipeline has none. The open stages are all kept, in position order, because the events walk
  // through them in that order.
  std::optional<int64_t> wonStage, lostStage;
  std::vector<int64_t> open;
  for (const auto& s : stages) {
    if (s.kind == "won" && !wonStage) wonStage = s.id;
    if (s.kind == "lost" && !lostStage) lostStage = s.id;
    if (s.kind == "open") open.push_back(s.id);
  }
  const int64_t won = wonStage.value_or(5), lost = lostStage.value_or(6);
  const int64_t O = int64_t(open.size());

  int64_t lo = 0, hi = 0;
  // The values leave through the captured lo and hi; the returned bool only satisfies the row
  // callback's type.
  QV_TRY(QueryRow<bool>(q, "SELECT min(id), max(id) FROM contacts", [&](const Row& r) -> Result<bool> {
    QV_TRY(r.Scan(lo, hi));
    return true;
  }));
  // Both ends count: ids 1 to 100 give a span of 100, and lo plus a draw of 0 to 99 reaches each
  // of them.
  const uint64_t span = uint64_t(hi - lo + 1);
  // Lost deals draw among the reasons the user has now (edited ones included), none when there are none.
  const auto reasons = QV_TRY(QueryList<int64_t>(q, "SELECT id FROM lost_reasons ORDER BY id",
                                                 [](const Row& r) -> Result<int64_t> { return r.Int(0); }));

  enum class Outcome { Open, Won, Lost };
  for (int64_t j = 0; j < deals; j++) {
    const int64_t created = now - int64_t(rng.Mod(540 * kDay));
    // With no open stage the modulo is 1 instead of 0, so idx is 0 and nothing divides by zero.
    const int64_t idx = int64_t(rng.Mod(uint64_t(std::max<int64_t>(O, 1))));
    const uint64_t roll = rng.Mod(100);
    // Rolls 0 to 14 are open, 15 to 54 won and 55 to 99 lost, so about 15, 40 and 45 percent.
    const Outcome outcome = roll < 15 ? Outcome::Open : roll < 55 ? Outcome::Won : Outcome::Lost;
    // The time spent in each stage: 3 days up to just under 23.
    const int64_t step = int64_t(rng.Mod(20 * kDay)) + 3 * kDay;
    const int64_t passed = idx + 1;
    std::optional<int64_t> closedAt;
    // A deal closes one step after entering its last open stage, but never in the future. With 3
    // stages passed at 10 days each, one created 100 days ago closed 70 days ago, while one
    // created 20 days ago is capped at now.
    if (outcome != Outcome::Open) closedAt = std::min(now, created + passed * step);
    const int64_t contact = lo + int64_t(rng.Mod(span));
    std::string title = fmt::format("{} {}", kDealWords[rng.Mod(kDealWords.size())], j);
    const int64_t value = int64_t(rng.Mod(80)) * 25000 + 25000;
    std::optional<int64_t> lostReason;
    if (outcome == Outcome::Lost && !reasons.empty()) lostReason = reasons[size_t(rng.Mod(reasons.size()))];

    int64_t stage = outcome == Outcome::Won ? won : lost;
    if (outcome == Outcome::Open) {
      // Only an open deal needs an open stage, so this can fail just when one is rolled; won and
      // lost deals get by without.
      if (O == 0) return Fail(apperr::Validation("Sample data needs an open stage in the default pipeline"));
      stage = open[size_t(idx)];
    }
    // Positions from 1000 up set these deals apart from the board deals. The expected close is 60
    // days after creation, and ?9 serves both created_at and updated_at.
    auto res = QV_TRY(
        q.Exec("INSERT INTO deals (contact_id, stage_id, title, value_cents, currency, position, expected_close_at, "
               "closed_at, created_at, updated_at, lost_reason_id, uid) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11)",
               contact, stage, title, value, j % 9 == 0 ? "EUR" : "USD", double(j + 1000), created + 60 * kDay,
               closedAt, created, lostReason, NewUID()));
    const int64_t deal = res.lastInsertId;

    // Absent for the first event, which marks the deal's entry into the pipeline.
    std::optional<int64_t> prev;
    // Event k enters open stage k at created + k steps, capped at now, so times never run
    // backwards. An open deal's last event thus enters the stage it was stored with. The k < O
    // test matters when there is no open stage, because passed is then still 1.
    for (int64_t k = 0; k < passed && k < O; k++) {
      QV_TRY(q.Exec("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, ?2, ?3, ?4)",
                    deal, prev, open[size_t(k)], std::min(now, created + step * k)));
      prev = open[size_t(k)];
    }
    // A closed deal gets one more event, from its last open stage into won or lost, at the same
    // time as its closed_at.
    if (outcome != Outcome::Open) {
      QV_TRY(q.Exec("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, ?2, ?3, ?4)",
                    deal, prev, stage, closedAt));
    }
  }

  // Activities, drawing on from where the deals stopped.
  for (int64_t i = 0; i < activities; i++) {
    // The generator carries on from the deal loop, so a different number of deals shifts these
    // draws as well.
    std::string_view kind = kActivityKinds[rng.Next() & 3];
    const int64_t contact = lo + int64_t(rng.Mod(span));
    const int64_t created = now - int64_t(rng.Mod(120 * kDay));
    QV_TRY(q.Exec("INSERT INTO activities (contact_id, kind, body, created_at, uid) VALUES (?1, ?2, ?3, ?4, ?5)",
                  contact, kind, "Seeded", created, NewUID()));
  }
  return {};
}

// Saves the definitions through FieldsSave, then writes the values with plain SQL. The JSON keys
// in that SQL are typed by hand and must match the keys the labels turn into, such as "Renewal
// date" and renewal_date. Values follow from the row id: contact 10 gets seats 10 * 7919 % 5000 =
// 4190. The newsletter value goes through json() so that it is stored as a true boolean and not as
// text.
Status SeedSeedCustomFields(Q& q) {
  // The base for renewal dates: contact 10 gets now plus ten days.
  const int64_t now = q.Now();
  struct Def {
    FieldsEntity entity;
    std::string_view label;
    FieldType type;
    std::vector<std::string> options;
  };
  // The order here sets each field's position within its entity and matches the key order of the
  // JSON objects below.
  const Def defs[] = {
      {FieldsEntity::Contact, "Seats", FieldType::Number, {}},
      {FieldsEntity::Contact, "Industry", FieldType::Text, {}},
      {FieldsEntity::Contact, "Tier", FieldType::SingleSelect, {"Gold", "Silver", "Bronze"}},
      {FieldsEntity::Contact, "Interests", FieldType::MultiSelect, {"Design", "Hosting", "SEO", "Support"}},
      {FieldsEntity::Contact, "Newsletter", FieldType::Checkbox, {}},
      {FieldsEntity::Contact, "Renewal date", FieldType::Date, {}},
      {FieldsEntity::Contact, "LinkedIn", FieldType::Url, {}},
      {FieldsEntity::Deal, "Budget", FieldType::Currency, {}},
      {FieldsEntity::Deal, "Decision maker", FieldType::Text, {}},
      {FieldsEntity::Company, "Employees", FieldType::Number, {}},
  };
  for (size_t i = 0; i < std::size(defs); i++) {
    FieldDef d;
    d.Entity = defs[i].entity;
    d.Label = std::string(defs[i].label);
    d.Kind = defs[i].type;
    d.Options = defs[i].options;
    // The first three, Seats, Industry and Tier, appear as list columns.
    d.ShowInList = i < 3;
    // A label already in use is refused, so a second run stops at "Seats", before any custom value
    // is touched.
    QV_TRY(FieldsSave(q, d));
  }

  // Whole custom objects, keys in definition order; the contact update refreshes full-text rows.
  QV_TRY(q.Exec(
      "UPDATE contacts SET custom = json_object("
      "'seats', (id * 7919) % 5000, "
      "'industry', CASE id % 4 WHEN 0 THEN 'Retail' WHEN 1 THEN 'Health' WHEN 2 THEN 'Software' ELSE 'Energy' END, "
      "'tier', CASE id % 3 WHEN 0 THEN 'Gold' WHEN 1 THEN 'Silver' ELSE 'Bronze' END, "
      "'interests', json_array(CASE WHEN id % 2 = 0 THEN 'Design' ELSE 'SEO' END, 'Support'), "
      "'newsletter', json(CASE WHEN id % 5 = 0 THEN 'true' ELSE 'false' END), "
      "'renewal_date', ?1 + (id % 365) * 86400, "
      "'linkedin', 'https://linkedin.example/in/c' || id);"
      "UPDATE deals SET custom = json_object('budget', ((id * 37) % 200 + 1) * 10000, "
      "'decision_maker', 'Owner ' || (id % 50));"
      "UPDATE companies SET custom = json_object('employees', (id * 13) % 900 + 1);",
      now));
  return {};
}

}  // namespace qv::db
