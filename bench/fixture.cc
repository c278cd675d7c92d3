/*
 * Builds benchmark databases on disk and hands out opened working copies. DatasetGet is the way
 * in: it looks for a cached file, has Build or BuildL make one when none is fresh, copies it into
 * a folder named after the process id and opens the copy. Both builders fill a temporary file in
 * one transaction, close it and rename it into place, so a cache name stands only for a finished
 * database. The opened sets live in a static Open behind a mutex, and its destructor deletes the
 * working folder at exit.
 */
#include "fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "db/migrate.h"
#include "db/scoring.h"
#include "db/seed.h"
#include "db/views.h"

namespace qv::bench {

namespace fs = std::filesystem;

namespace {

// Bump when the generator or the extras below change, so old cached files are not reused.
constexpr int kFixtureVersion = 3;
constexpr auto kMaxAge = std::chrono::hours(24);

// Activities two per contact (kinds in turn, every fifth on one of the contact's deals when it
// has one, up to a year back) and follow-ups on every fourth contact (a month back to two
// months ahead, a third of them done).
constexpr const char* kExtras = R"(
INSERT INTO activities (contact_id, deal_id, kind, body, created_at)
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 2 * :n - 1),
  latest(contact_id, deal) AS MATERIALIZED (
    SELECT contact_id, max(id) FROM deals WHERE contact_id IS NOT NULL GROUP BY contact_id)
  SELECT c.id,
         CASE WHEN k.i % 5 = 0 THEN l.deal END,
         CASE k.i % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' ELSE 'meeting' END,
         CASE k.i % 3 WHEN 0 THEN 'Talked through the proposal and next steps'
                      WHEN 1 THEN 'Sent the revised quote'
                      ELSE 'Asked about onboarding dates' END,
         :now - (k.i * 7919) % (365 * 86400)
  FROM k JOIN contacts c ON c.id = :lo + k.i % :n LEFT JOIN latest l ON l.contact_id = c.id;
INSERT INTO followups (contact_id, due_at, note, done_at)
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < :n / 4 - 1)
  SELECT :lo + (k.i * 4) % :n,
         :now - 30 * 86400 + (k.i * 104729) % (90 * 86400),
         CASE k.i % 3 WHEN 0 THEN 'Call back' WHEN 1 THEN 'Send the contract' ELSE 'Check the pilot' END,
         CASE WHEN k.i % 3 = 0 THEN :now - (k.i % 30) * 86400 END
  FROM k;
)";

// What the "L" data set adds to the 100k one: 6k companies, 80k deals on live contacts (15k
// open spread over the four open stages, the rest won or lost a while back), 25k follow-ups
// and 250k activities. Twelve pinned views as before.
constexpr const char* kExtrasL = R"(
INSERT INTO companies (name, website)
  WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 6000)
  SELECT 'Extra Holdings ' || i, 'https://extra' || i || '.example.com' FROM k;
INSERT INTO deals (contact_id, company_id, stage_id, title, value_cents, position, closed_at, created_at)
  WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 80000)
  SELECT c.id, c.company_id,
         CASE WHEN k.i <= 15000 THEN 1 + k.i % 4 WHEN k.i % 2 = 0 THEN 5 ELSE 6 END,
         'Extra deal ' || k.i, (k.i * 7919) % 5000000,
         100000 + k.i,
         CASE WHEN k.i > 15000 THEN :now - (k.i * 104729) % (720 * 86400) END,
         :now - (k.i * 15485863) % (720 * 86400)
  FROM k JOIN contacts c ON c.id = :lo + (k.i * 37) % 100000;
INSERT INTO followups (contact_id, due_at, note, done_at)
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 24999)
  SELECT :lo + (k.i * 4 + 2) % 100000,
         :now - 30 * 86400 + (k.i * 7919) % (90 * 86400),
         'Follow up on the quote',
         CASE WHEN k.i % 3 = 1 THEN :now - (k.i % 30) * 86400 END
  FROM k;
INSERT INTO activities (contact_id, kind, body, created_at)
  WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 249999)
  SELECT :lo + (k.i * 3) % 100000,
         CASE k.i % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' ELSE 'meeting' END,
         'Checked in about the renewal', :now - (k.i * 6007) % (365 * 86400)
  FROM k;
)";

// Saved views on the generated custom fields, beside the built-in ones, saved through
// ViewsSave so their expression indexes exist as they would for a user.
struct SavedView {
  db::FieldsEntity entity;
  const char* name;
  const char* filters;
};
const SavedView kViews[] = {
    {db::FieldsEntity::Contact, "Gold tier", R"([{"field":"tier","op":"is","value":"Gold"}])"},
    {db::FieldsEntity::Contact, "Large accounts", R"([{"field":"seats","op":"gt","value":4000}])"},
    {db::FieldsEntity::Contact, "Renewing this month",
     R"([{"field":"renewal_date","op":"after","value":"start_of_month"},)"
     R"({"field":"renewal_date","op":"before","value":"end_of_month"}])"},
    {db::FieldsEntity::Contact, "Newsletter",
     R"([{"field":"newsletter","op":"is","value":true},{"field":"lifecycle","op":"is","value":"lead"}])"},
    {db::FieldsEntity::Deal, "Big budgets",
     R"([{"field":"status","op":"is","value":"open"},{"field":"budget","op":"gt","value":1500000}])"},
};

// The migration count is part of the name, so a new migration leads to a new file instead of one
// with the old schema. Size 100000 at fixture version 3 gives "seed-100000-v3-s" plus that count;
// kSizeL is negative and is spelled "L".
fs::path CachedFile(int64_t n) {
  return CacheDir() / ("seed-" + (n == kSizeL ? std::string("L") : std::to_string(n)) + "-v" +
                       std::to_string(kFixtureVersion) + "-s" + std::to_string(db::BuiltinMigrations().size()) + ".db");
}

// A missing file sets ec and counts as stale, so the first run and an expired cache take the same
// path.
bool Fresh(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  return !ec && fs::file_time_type::clock::now() - t < kMaxAge;
}

// Declared early because Build and BuildL call each other. The recursion ends there, since BuildL
// only asks for the 100'000 size.
void Build(int64_t n, const fs::path& dest);

// The L set starts from a copy of the 100k one.
void BuildL(const fs::path& dest) {
  fs::path base = CachedFile(100'000);
  if (!Fresh(base)) Build(100'000, base);
  // The process id keeps two processes building the same set off each other's file. The temporary
  // file sits beside dest so that the rename stays within one file system.
  fs::path tmp = dest;
  tmp += ".tmp-" + std::to_string(::getpid());
  fs::copy_file(base, tmp, fs::copy_options::overwrite_existing);
  std::fprintf(stderr, "building the L data set in %s ...\n", dest.c_str());
  auto started = std::chrono::steady_clock::now();
  {
    auto r = db::DB::Open(tmp.string());
    if (!r) Must(Fail(r.error()), "open");
    db::DB& d = **r;
    Must(d.Tx([&](db::Q& q) -> Status {
      // kExtrasL reaches contacts by offset from the lowest id: deal 3000 goes to lo + (3000 * 37)
      // % 100000 = lo + 11000. Its follow-ups and activities use the computed id without a join,
      // so they count on ids running without gaps from lo.
      int64_t lo = QV_TRY(db::QueryOne<int64_t>(q, "SELECT min(id) FROM contacts"));
      QV_TRY(q.Exec(kExtrasL, db::Named{":lo", lo}, db::Named{":now", db::SystemNow()}));
      QV_TRY(db::ScoringRecomputeChanges(q));
      return {};
    }),
         "seed L");
    Must(d.Close(), "close");
  }
  // SQLite finds these side files by the database's name, so they would be orphaned by the rename.
  // They may go only after Close, because committed pages can still sit in the -wal file while the
  // database is open.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(tmp.string() + suffix));
  fs::rename(tmp, dest);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "built in %.1f s\n", secs);
}

void Build(int64_t n, const fs::path& dest) {
  // kSizeL is a negative marker, so it has to branch off before n reaches the generator or the SQL
  // as a count.
  if (n == kSizeL) return BuildL(dest);
  fs::create_directories(dest.parent_path());
  fs::path tmp = dest;
  tmp += ".tmp-" + std::to_string(::getpid());
  // A leftover from an earlier process with the same id would otherwise be opened and seeded a
  // second time.
  fs::remove(tmp);
  std::fprintf(stderr, "building the %lld-contact data set in %s ...\n", (long long)n, dest.c_str());
  auto started = std::chrono::steady_clock::now();
  {
    auto r = db::DB::Open(tmp.string());
    if (!r) Must(Fail(r.error()), "open");
    db::DB& d = **r;
    Must(d.Tx([&](db::Q& q) -> Status {
      QV_TRY(db::SeedSeedFull(q, n));
      int64_t lo = QV_TRY(db::QueryOne<int64_t>(q, "SELECT min(id) FROM contacts"));
      // Needs the seeded contacts, as rows are placed at lo + i % n. With n = 1000, rows 5 and
      // 1005 both land on contact lo + 5, which gives each contact its two activities.
      QV_TRY(q.Exec(kExtras, db::Named{":n", n}, db::Named{":lo", lo}, db::Named{":now", db::SystemNow()}));
      QV_TRY(db::ScoringRecomputeChanges(q));  // the extra calls and meetings move recency
      for (const SavedView& sv : kViews) {
        db::View v;
        v.Entity = sv.entity;
        v.Name = sv.name;
        v.Filters = sv.filters;
        QV_TRY(db::ViewsSave(q, v));
      }
      return {};
    }),
         "seed");
    Must(d.Close(), "close");
  }
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(tmp.string() + suffix));
  fs::rename(tmp, dest);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "built in %.1f s\n", secs);
}

// Owns the working folder and the databases opened in it. They are closed before the folder is
// removed, and the error_code overload keeps a failed removal from throwing out of a destructor.
// An empty dir means no set was requested.
struct Open {
  fs::path dir;
  std::map<int64_t, Dataset> sets;
  ~Open() {
    for (auto& [n, s] : sets) s.db.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

fs::path CacheDir() {
  const char* env = std::getenv("QV_BENCH_CACHE");
  if (env && *env) return fs::path(env);
  return fs::temp_directory_path() / "qv-bench-cache";
}

void Must(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().Text().c_str());
    // std::exit still runs static destructors, so the working folder is cleaned up after a failure
    // too.
    std::exit(1);
  }
}

Dataset& DatasetGet(int64_t n) {
  static std::mutex mu;
  static Open open;
  // Held through build and copy, so a second caller waits instead of building the same set. The
  // returned reference stays valid as sets are added, because std::map does not move its elements.
  std::lock_guard lock(mu);
  auto it = open.sets.find(n);
  if (it != open.sets.end()) return it->second;

  fs::path cached = CachedFile(n);
  if (!Fresh(cached)) Build(n, cached);
  if (open.dir.empty()) {
    open.dir = fs::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()));
    fs::remove_all(open.dir);
    fs::create_directories(open.dir);
  }
  Dataset& s = open.sets[n];
  // The map key stays -100'000 for kSizeL, while n holds the real count of 100'000.
  s.n = Contacts(n);
  s.path = open.dir / ("crm-" + (n == kSizeL ? std::string("L") : std::to_string(n)) + ".db");
  // Copying the one file is enough, since the builders closed the database and removed its side
  // files before the rename.
  fs::copy_file(cached, s.path, fs::copy_options::overwrite_existing);
  auto r = db::DB::Open(s.path.string());
  if (!r) Must(Fail(r.error()), "open");
  s.db = std::move(*r);
  return s;
}

}  // namespace qv::bench
