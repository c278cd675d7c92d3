// Contact search, create and update on a database of 100k contacts, each beside raw SQLite
// doing the least the same work needs (the same FTS statements; one INSERT; one UPDATE).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/contacts.h"
#include "db/db.h"
#include "db/search.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using namespace qv::db;
using qv::bench::Must;

// Bound to :contacts in kFill and used again as the modulus in the update benchmarks, so the ids
// they pick always lie within the filled rows 1 to kContacts.
constexpr int64_t kContacts = 100'000;

// Names drawn from 60 first and 60 last names, so one full name matches a few dozen contacts and
// short prefixes match thousands; 2k companies, notes on a third, 1% binned, two tags each.
constexpr const char* kFill = R"(
CREATE TEMP TABLE firsts (i INTEGER PRIMARY KEY, n TEXT);
CREATE TEMP TABLE lasts (i INTEGER PRIMARY KEY, n TEXT);
INSERT INTO firsts (n) SELECT value FROM json_each('["Ann","Anna","Andrew","Amelia","Ben","Bella","Carl","Chloe",
  "Daniel","Dora","Eli","Emma","Finn","Freya","George","Grace","Hugo","Hannah","Ivan","Isla","Jack","Julia","Karl",
  "Kira","Liam","Lena","Mateo","Mia","Noah","Nora","Oscar","Olivia","Paul","Priya","Quinn","Rosa","Sam","Sofia",
  "Tom","Tara","Uma","Victor","Vera","Will","Wendy","Xavier","Yara","Zoe","Zoë","Aaron","Bruno","Clara","Diego",
  "Elsa","Felix","Greta","Henrik","Ingrid","José","Lucía"]');
INSERT INTO lasts (n) SELECT value FROM json_each('["Lee","Smith","Jones","Brown","Garcia","Müller","Schmidt",
  "Rossi","Dubois","Novak","Kowalski","Silva","Santos","Kim","Park","Chen","Wang","Singh","Patel","Khan","Ivanova",
  "Larsen","Berg","Nilsen","Virtanen","Murphy","Kelly","Walsh","O''Brien","Stone","Fischer","Weber","Meyer","Wagner",
  "Becker","Hoffmann","Schulz","Koch","Richter","Klein","Wolf","Neumann","Schwarz","Zimmermann","Braun","Hartmann",
  "Lange","Krause","Lehmann","Köhler","Herrmann","König","Walter","Mayer","Huber","Kaiser","Fuchs","Peters","Lang",
  "Scholz"]');
INSERT INTO companies (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 2000)
  SELECT i, (SELECT n FROM lasts WHERE i = seq.i % 60 + 1) || ' ' ||
            CASE i % 4 WHEN 0 THEN 'Widgets' WHEN 1 THEN 'Consulting' WHEN 2 THEN 'Labs' ELSE 'Trading' END ||
            ' ' || i FROM seq;
INSERT INTO tags (id, name)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 40)
  SELECT i, 'tag ' || i FROM seq;
INSERT INTO contacts (id, name, email, phone, company_id, notes, source, deleted_at)
  WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < :contacts)
  SELECT k, f.n || ' ' || l.n,
         CASE WHEN k % 10 < 8 THEN lower(f.n) || '.' || k || '@example.com' END,
         CASE WHEN k % 2 = 0 THEN '+1 555 ' || printf('%07d', k) END,
         CASE WHEN k % 3 <> 0 THEN k % 2000 + 1 END,
         CASE WHEN k % 3 = 0 THEN 'Met at the ' || CASE k % 5 WHEN 0 THEN 'trade fair' WHEN 1 THEN 'conference'
              ELSE 'office' END || ', follow up about order ' || k END,
         CASE k % 4 WHEN 0 THEN 'referral' WHEN 1 THEN 'website' END,
         CASE WHEN k % 100 = 1 THEN unixepoch() END
  FROM seq
  JOIN firsts f ON f.i = (k * 7) % 60 + 1
  JOIN lasts l ON l.i = (k * 13 + k / 60) % 60 + 1;
INSERT INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < :contacts)
  SELECT i, i % 40 + 1 FROM seq UNION ALL SELECT i, (i + 7) % 40 + 1 FROM seq WHERE i % 2 = 0;
)";

struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("contacts") {
    Must(db->Tx([](Q& q) -> Status {
      QV_TRY(q.Exec(kFill, Named{":contacts", kContacts}));
      // Runs after the inserts so that the planner's statistics describe the filled tables; before
      // them it would have recorded next to nothing.
      QV_TRY(q.Exec("ANALYZE"));
      return {};
    }),
         "fill");
  }
};

// The database is built on first use and shared by all benchmarks here, which means later ones see
// the rows that earlier ones wrote. Each calls F() ahead of its loop, so the fill is not measured.
Fixture& F() {
  static Fixture f;
  return f;
}

// ---- search -------------------------------------------------------------------------------

const char* const kTexts[] = {"a", "an", "Ann Lee"};

void BM_Search(benchmark::State& state) {
  auto& f = F();
  // Built once outside the loop. The limit matches the LIMIT 50 in BM_SearchRawFloor, so both
  // fetch pages of the same size.
  SearchQuery s{.Query = kTexts[state.range(0)], .Limit = 50};
  int64_t total = 0;
  for (auto _ : state) {
    Must(f.db->Read([&](Q& q) -> Status {
      auto r = QV_TRY(ContactsSearch(q, s));
      total = r.Total;
      benchmark::DoNotOptimize(r.IDs.data());
      return {};
    }),
         "search");
  }
  // The match count goes into the label because the time depends on it: every match is counted,
  // though at most 50 ids are fetched.
  state.SetLabel(std::string(kTexts[state.range(0)]) + ": " + std::to_string(total) + " matches");
}
// One run per entry of kTexts, so the range has to follow the array's length. By default
// benchmarks run in the order they are registered; the searches come before the writes, which add
// and rename contacts in the same database.
BENCHMARK(BM_Search)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The same two statements ContactsSearch runs, prepared once on a raw connection.
void BM_SearchRawFloor(benchmark::State& state) {
  auto& f = F();
  // The MATCH expression is made before the loop and so is not measured, while BM_Search hands
  // ContactsSearch the plain text each time. The string has to outlive the loop, since it is bound
  // by pointer.
  auto fts = ContactsFtsQuery(kTexts[state.range(0)]).value();
  // One read scope spans the whole loop here; BM_Search takes a new one per iteration, so that
  // cost is part of the difference.
  Must(f.db->Read([&](Q& q) -> Status {
    sqlite3* raw = q.Raw();
    sqlite3_stmt *count = nullptr, *page = nullptr, *ranked = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH ?1", -1, &count, nullptr);
    sqlite3_prepare_v2(raw, "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 LIMIT 50", -1, &page, nullptr);
    sqlite3_prepare_v2(raw, "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 ORDER BY rank LIMIT 50", -1,
                       &ranked, nullptr);
    for (auto _ : state) {
      sqlite3_bind_text(count, 1, fts.data(), int(fts.size()), SQLITE_STATIC);
      sqlite3_step(count);
      int64_t total = sqlite3_column_int64(count, 0);
      // A statement has to be reset before it can be bound again, and until then it may keep its
      // read open.
      sqlite3_reset(count);
      // Ordering by rank has to score every match, so it is used only up to the limit, the limit
      // itself included; above it the page takes the first 50 rows unranked. The choice must stay
      // the same as in ContactsSearch, or the two benchmarks measure different work.
      sqlite3_stmt* ids = total <= kContactsRankLimit ? ranked : page;
      sqlite3_bind_text(ids, 1, fts.data(), int(fts.size()), SQLITE_STATIC);
      int64_t sum = 0;
      while (sqlite3_step(ids) == SQLITE_ROW) sum += sqlite3_column_int64(ids, 0);
      sqlite3_reset(ids);
      benchmark::DoNotOptimize(sum);
    }
    // The statements belong to the lent connection, so they are finalised before the scope gives
    // it back.
    sqlite3_finalize(count);
    sqlite3_finalize(page);
    sqlite3_finalize(ranked);
    return {};
  }),
       "raw search");
}
BENCHMARK(BM_SearchRawFloor)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Text with a filter: the joined statement, ordered by rank.
void BM_SearchWithTag(benchmark::State& state) {
  auto& f = F();
  // As filled, tag 1 is on 2,500 contacts: i % 40 + 1 is 1 for the multiples of 40. The second
  // link would need i % 40 = 33, which is odd, and only even ids get one. No binned contact is
  // among them, as those ids end in 01.
  SearchQuery s{.Query = kTexts[state.range(0)], .TagID = 1, .Limit = 50};
  int64_t total = 0;
  for (auto _ : state) {
    Must(f.db->Read([&](Q& q) -> Status {
      auto r = QV_TRY(ContactsSearch(q, s));
      total = r.Total;
      return {};
    }),
         "search");
  }
  state.SetLabel(std::string(kTexts[state.range(0)]) + " + tag: " + std::to_string(total) + " matches");
}
BENCHMARK(BM_SearchWithTag)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// ---- writes -------------------------------------------------------------------------------

void BM_ContactCreate(benchmark::State& state) {
  auto& f = F();
  int64_t n = 0;
  for (auto _ : state) {
    ContactInput in{.Name = "Bench Person " + std::to_string(n++),
                    .Email = "bench" + std::to_string(n) + "@example.com",
                    .Phone = "+1 555 0100",
                    .CompanyID = 7,
                    .TagIDs = {3, 9},
                    .Source = "referral"};
    Must(f.db->Tx([&](Q& q) -> Status {
      QV_TRY(ContactsCreate(q, in));
      return {};
    }),
         "create");
  }
}
// The new rows stay, so the table grows past kContacts while this runs. The update benchmarks are
// not affected in their choice of ids.
BENCHMARK(BM_ContactCreate)->Unit(benchmark::kMicrosecond);

// One INSERT of the row and its two tag links in one transaction.
void BM_ContactCreateRawFloor(benchmark::State& state) {
  auto& f = F();
  int64_t n = 0;
  // The write connection is held for the whole loop, so taking it is not measured. Each iteration
  // still commits once, as BM_ContactCreate does with its Tx.
  Must(f.db->Write([&](Conn& c) -> Status {
    sqlite3* raw = c.Raw();
    sqlite3_stmt *ins = nullptr, *tag = nullptr;
    // email_norm, phone_norm and score are given as ready values, so nothing is computed for them
    // here. One bind of ?2 fills both email columns.
    sqlite3_prepare_v2(raw,
                       "INSERT INTO contacts (name, email, phone, company_id, source, email_norm, phone_norm, score) "
                       "VALUES (?1, ?2, '+1 555 0100', 7, 'referral', ?2, '15550100', 55)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(raw, "INSERT INTO contact_tags (contact_id, tag_id) VALUES (?1, ?2)", -1, &tag, nullptr);
    for (auto _ : state) {
      std::string name = "Raw Person " + std::to_string(n++);
      std::string email = "raw" + std::to_string(n) + "@example.com";
      sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so name and email must live
      // until the step. Both are bound anew before the next one.
      sqlite3_bind_text(ins, 1, name.data(), int(name.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, email.data(), int(email.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      // Read before the tag inserts, which could replace the connection's last rowid.
      int64_t id = sqlite3_last_insert_rowid(raw);
      for (int t : {3, 9}) {
        sqlite3_bind_int64(tag, 1, id);
        sqlite3_bind_int(tag, 2, t);
        sqlite3_step(tag);
        sqlite3_reset(tag);
      }
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(tag);
    return {};
  }),
       "raw create");
}
BENCHMARK(BM_ContactCreateRawFloor)->Unit(benchmark::kMicrosecond);

// A form save: every text field, the company and the tag set sent back.
void BM_ContactUpdate(benchmark::State& state) {
  auto& f = F();
  int64_t n = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so 100,000 values of n in a row reach each id once, in
    // scattered order: n = 0, 1, 2 give 1, 7920, 15839.
    int64_t id = (n * 7919) % kContacts + 1;
    // The fill bins the ids with k % 100 = 1, so the next one is taken: n = 0 gives 1 and becomes
    // 2, n = 100 gives 91901 and becomes 91902. The highest such id is 99901, so the step stays in
    // range.
    if (id % 100 == 1) id++;  // binned
    ContactPatch p;
    p.Name = "Updated Person " + std::to_string(n++);
    p.Email = json::Opt<std::string>::Of("updated" + std::to_string(n) + "@example.com");
    p.Phone = json::Opt<std::string>::Of("+1 555 0199");
    p.Title = json::Opt<std::string>::Of("Buyer");
    p.Notes = json::Opt<std::string>::Of("Called about the order");
    p.CompanyID = json::Opt<int64_t>::Of(11);
    p.TagIDs = std::vector<int64_t>{3, 9};
    p.Source = json::Opt<std::string>::Of("website");
    Must(f.db->Tx([&](Q& q) -> Status {
      QV_TRY(ContactsUpdate(q, id, p));
      return {};
    }),
         "update");
  }
}
BENCHMARK(BM_ContactUpdate)->Unit(benchmark::kMicrosecond);

// One UPDATE of every column in one transaction.
void BM_ContactUpdateRawFloor(benchmark::State& state) {
  auto& f = F();
  int64_t n = 0;
  Must(f.db->Write([&](Conn& c) -> Status {
    sqlite3* raw = c.Raw();
    sqlite3_stmt* up = nullptr;
    // Writes the contacts row alone. BM_ContactUpdate also sends a tag set, so its work on the tag
    // links is part of the difference.
    sqlite3_prepare_v2(raw,
                       "UPDATE contacts SET name = ?2, email = ?3, phone = '+1 555 0199', title = 'Buyer', "
                       "notes = 'Called about the order', company_id = 11, source = 'website', email_norm = ?3, "
                       "phone_norm = '15550199', updated_at = unixepoch() WHERE id = ?1",
                       -1, &up, nullptr);
    for (auto _ : state) {
      // Binned ids are not skipped here: the UPDATE selects by id alone and changes a binned row
      // like any other.
      int64_t id = (n * 7919) % kContacts + 1;
      std::string name = "Raw Updated " + std::to_string(n++);
      std::string email = "rawup" + std::to_string(n) + "@example.com";
      sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_bind_int64(up, 1, id);
      sqlite3_bind_text(up, 2, name.data(), int(name.size()), SQLITE_STATIC);
      sqlite3_bind_text(up, 3, email.data(), int(email.size()), SQLITE_STATIC);
      sqlite3_step(up);
      sqlite3_reset(up);
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(up);
    return {};
  }),
       "raw update");
}
BENCHMARK(BM_ContactUpdateRawFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
