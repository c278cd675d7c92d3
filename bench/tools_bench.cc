// The read tools on 100k contacts (20k companies, 50k deals, 500k activities, 100k follow-ups),
// each beside its floor. search_records for a common
// prefix, a rare word and a pattern of wildcard characters only, beside its floor: the bare
// full-text query and the three bare LIKE queries, prepared once on the same connection.
// The second argument limits the search to one part (0 all, 1 contacts, 2 companies, 3 deals,
// 4 notes), so the parts can be weighed against each other and against their own floors.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "crmtools/read.h"
#include "db/db.h"
#include "db/dedupe.h"
#include "db/search.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;

// Generates all rows inside SQLite from counters and remainders, so row contents other than
// timestamps are the same on every run. Both name lists hold 60 entries, which the "% 60 + 1"
// lookups rely on. Deals are spread over the first four stages by id through an inner join, so
// with fewer than four stages some deals would be dropped. "Quokka" is planted once per searched
// part: company 777, contact 4242, deal 31337 and activity 123456, which is a note because 123456
// % 4 is 0. Changing a row count or one of these ids changes what the benchmarks below measure.
constexpr const char* kFill = R"(
CREATE TEMP TABLE firsts (i INTEGER PRIMARY KEY, n TEXT);
CREATE TEMP TABLE lasts (i INTEGER PRIMARY KEY, n TEXT);
INSERT INTO firsts (n) SELECT value FROM json_each('["Ann","Anna","Andrew","Amelia","Ben","Bella","Carl","Chloe",
  "Daniel","Dora","Eli","Emma","Finn","Freya","George","Grace","Hugo","Hannah","Ivan","Isla","Jack","Julia","Karl",
  "Kira","Liam","Lena","Mateo","Mia","Noah","Nora","Oscar","Olivia","Paul","Priya","Quinn","Rosa","Sam","Sofia",
  "Tom","Tara","Uma","Victor","Vera","Will","Wendy","Xavier","Yara","Zoe","Aaron","Bruno","Clara","Diego",
  "Elsa","Felix","Greta","Henrik","Ingrid","José","Lucía","Marta"]');
INSERT INTO lasts (n) SELECT value FROM json_each('["Lee","Smith","Jones","Brown","Garcia","Müller","Schmidt",
  "Rossi","Dubois","Novak","Kowalski","Silva","Santos","Kim","Park","Chen","Wang","Singh","Patel","Khan","Ivanova",
  "Larsen","Berg","Nilsen","Virtanen","Murphy","Kelly","Walsh","Stone","Fischer","Weber","Meyer","Wagner",
  "Becker","Hoffmann","Schulz","Koch","Richter","Klein","Wolf","Neumann","Schwarz","Braun","Hartmann",
  "Lange","Krause","Lehmann","Köhler","Herrmann","König","Walter","Mayer","Huber","Kaiser","Fuchs","Peters","Lang",
  "Scholz","Ortiz","Reyes"]');
INSERT INTO companies (id, name, website)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 20000)
  SELECT i, (SELECT n FROM lasts WHERE i = seq.i % 60 + 1) || ' ' ||
            CASE i % 4 WHEN 0 THEN 'Widgets' WHEN 1 THEN 'Consulting' WHEN 2 THEN 'Labs' ELSE 'Trading' END ||
            ' ' || i || CASE WHEN i = 777 THEN ' Quokka' ELSE '' END,
         CASE WHEN i % 2 = 0 THEN 'https://co' || i || '.example' END FROM seq;
UPDATE companies SET ai_excluded = 1 WHERE id % 500 = 0;
INSERT INTO tags (id, name) VALUES (1, 'private'), (2, 'vip');
INSERT INTO contacts (id, name, email, company_id, notes, lifecycle, deleted_at)
  WITH RECURSIVE seq(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM seq WHERE k < 100000)
  SELECT k, f.n || ' ' || l.n || CASE WHEN k = 4242 THEN ' Quokka' ELSE '' END,
         CASE WHEN k % 10 < 8 THEN lower(f.n) || '.' || k || '@example.com' END,
         CASE WHEN k % 3 <> 0 THEN k % 20000 + 1 END,
         CASE WHEN k % 3 = 0 THEN 'Met at the ' || CASE k % 5 WHEN 0 THEN 'trade fair' WHEN 1 THEN 'conference'
              ELSE 'office' END || ', follow up about order ' || k END,
         CASE k % 4 WHEN 0 THEN 'customer' WHEN 1 THEN 'qualified' ELSE 'lead' END,
         CASE WHEN k % 100 = 1 THEN unixepoch() END
  FROM seq
  JOIN firsts f ON f.i = (k * 7) % 60 + 1
  JOIN lasts l ON l.i = (k * 13 + k / 60) % 60 + 1;
INSERT INTO contact_tags (contact_id, tag_id)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 100000)
  SELECT i, CASE WHEN i % 200 = 0 THEN 1 ELSE 2 END FROM seq WHERE i % 5 = 0;
INSERT INTO deals (id, contact_id, company_id, stage_id, title, value_cents, currency, position, updated_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 50000)
  SELECT i, CASE WHEN i % 10 <> 0 THEN i * 2 END, CASE WHEN i % 3 = 0 THEN i % 20000 + 1 END,
         st.id,
         CASE i % 3 WHEN 0 THEN 'Annual plan ' WHEN 1 THEN 'Website rebuild ' ELSE 'Support retainer ' END || i ||
           CASE WHEN i = 31337 THEN ' Quokka' ELSE '' END,
         (i % 97) * 10000, CASE WHEN i % 5 = 0 THEN 'EUR' ELSE 'USD' END, i, unixepoch() - i * 60
  FROM seq JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS rn FROM stages) st ON st.rn = seq.i % 4;
UPDATE deals SET ai_excluded = 1 WHERE id % 1000 = 0;
INSERT INTO activities (contact_id, deal_id, kind, body, created_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 500000)
  SELECT i % 100000 + 1, CASE WHEN i % 5 = 0 THEN i % 50000 + 1 END,
         CASE i % 4 WHEN 0 THEN 'note' WHEN 1 THEN 'call' WHEN 2 THEN 'email' ELSE 'meeting' END,
         CASE i % 4 WHEN 0 THEN 'Talked about pricing and the next order ' WHEN 1 THEN 'Left a voicemail '
              WHEN 2 THEN 'Sent the proposal ' ELSE 'Met for coffee ' END || i ||
           CASE WHEN i = 123456 THEN ' quokka' ELSE '' END,
         unixepoch() - i * 30
  FROM seq;
INSERT INTO activities (contact_id, deal_id, kind, body, created_at)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 10000)
  SELECT 84, 42, 'note', 'Busy deal note ' || i, unixepoch() - i * 45 FROM seq;
UPDATE contacts SET email_norm = 'dup' || ((id + 1) / 2) || '@example.com' WHERE id <= 6000;
INSERT INTO followups (contact_id, deal_id, due_at, note, kind)
  WITH RECURSIVE seq(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM seq WHERE i < 100000)
  SELECT i % 100000 + 1, CASE WHEN i % 4 = 0 THEN i % 50000 + 1 END, unixepoch() + (i % 2000 - 1000) * 3600,
         'Follow up ' || i, 'task'
  FROM seq;
)";

// Fills a scratch database in one transaction while it is being constructed, so whoever holds a
// Fixture sees the complete data.
struct Fixture : bench::ScratchDB {
  Fixture() : ScratchDB("tools") {
    Must(db->Tx([](db::Q& q) -> Status {
      QV_TRY(q.Exec(kFill));
      // Has to follow the fill: the statistics it stores for the query planner describe the rows
      // present at that moment, and taken earlier they would not know about the 10,000 activities
      // crowded onto one deal.
      QV_TRY(q.Exec("ANALYZE"));
      return {};
    }),
         "fill");
  }
};

// Built on the first call and then shared by the benchmarks of this process that use it. They call
// it before their timed loop, so the fill is never measured. Because the rows are shared, a
// benchmark that alters them has to undo that, as BM_FindDuplicatesAllHidden does by rolling back.
Fixture& F() {
  static Fixture f;
  return f;
}

// Indexed by the first benchmark argument. The floor treats index 2 specially, so the wildcard
// entry has to stay in that place.
const char* const kQueries[] = {"a", "quokka", "%%"};
// Indexed by the second benchmark argument. The null at 0 means no kind is sent and the search
// covers all parts; entries 1 to 4 are in the same order as the floor's statements.
const char* const kKinds[] = {nullptr, "contact", "company", "deal", "note"};

// Builds the tool's JSON arguments by plain concatenation: Args(1, 3) gives
// {"query":"quokka","kind":"deal"}, and Args(1, 0) leaves the kind out. Nothing is escaped, so
// entries in the two tables must not contain a quote or a backslash.
std::string Args(int query, int kind) {
  std::string a = std::string(R"({"query":")") + kQueries[query] + "\"";
  if (kKinds[kind]) a += std::string(R"(,"kind":")") + kKinds[kind] + "\"";
  return a + "}";
}

// Registers 3 x 5 = 15 cases. The bounds repeat the lengths of kQueries and kKinds by hand, so an
// entry added to either table is not run until its bound is raised too.
void Grid(benchmark::internal::Benchmark* b) {
  for (int q = 0; q < 3; q++) {
    for (int k = 0; k < 5; k++) b->Args({q, k});
  }
}

// The whole call as the assistant makes it: a fresh context in a read scope, then Run.
void BM_SearchRecords(benchmark::State& state) {
  // Fetched ahead of the loop because the first call fills the database.
  auto& f = F();
  const std::string args = Args(int(state.range(0)), int(state.range(1)));
  bench::Latencies lat;
  int64_t total = 0;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      // The second argument is the attachment directory, which a search does without;
      // BM_AttachmentTextHuge passes a real one.
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      json::Value r = QV_TRY(crmtools::Run(ctx, "search_records", args));
      // Keeps the last call's total for the label; a result with no integer total shows as -1.
      total = r.Get("total").Int64().value_or(-1);
      return {};
    }),
         "search");
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(args + ": " + std::to_string(total) + " rows");
}
BENCHMARK(BM_SearchRecords)->Apply(Grid)->Unit(benchmark::kMicrosecond);

// Floor: the bare statements of the parts asked for, each stepped to its end.
void BM_SearchRecordsFloor(benchmark::State& state) {
  auto& f = F();
  const int query = int(state.range(0)), kind = int(state.range(1));
  // For the wildcard query the middle is left empty, giving "%%", which LIKE matches against every
  // non-null text. That case therefore measures unfiltered reads with their sort. The other two
  // become "%a%" and "%quokka%".
  const std::string pattern = std::string("%") + (query == 2 ? "" : kQueries[query]) + "%";
  // Empty when the text yields no full-text query; the contacts statement is then left out. Like
  // pattern, it lives outside the read because the statements keep pointers to it.
  const std::optional<std::string> fts = db::ContactsFtsQuery(kQueries[query]);
  Must(f.db->Read([&](db::Q& q) -> Status {
    sqlite3* raw = q.Raw();
    // One statement with the text bound to its ?1. A null arg marks a part that cannot run for
    // this query.
    struct Part {
      const char* sql;
      const std::string* arg;
    };
    // The order is tied to kKinds: the statement at index i serves kind i + 1.
    const Part parts[] = {
        {"SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 ORDER BY rank LIMIT 51", fts ? &*fts : nullptr},
        {"SELECT id, name, website FROM companies WHERE name LIKE ?1 ORDER BY name LIMIT 51", &pattern},
        {"SELECT id, title, value_cents, currency FROM deals WHERE title LIKE ?1 ORDER BY updated_at DESC LIMIT 51",
         &pattern},
        {"SELECT id, kind, body FROM activities WHERE body LIKE ?1 ORDER BY created_at DESC LIMIT 51", &pattern},
    };
    // The statements chosen for this case, each beside its argument. They are prepared before the
    // loop, so the time to compile the SQL stays out of the figures, and this list owns them until
    // they are finalized below.
    std::vector<std::pair<sqlite3_stmt*, const std::string*>> run;
    for (int i = 0; i < 4; i++) {
      // Kind 0 keeps all four parts; kind 3, for instance, keeps just i = 2, the deals.
      if (kind != 0 && kind != i + 1) continue;
      if (!parts[i].arg) continue;
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(raw, parts[i].sql, -1, &st, nullptr);
      run.emplace_back(st, parts[i].arg);
    }
    bench::Latencies lat;
    for (auto _ : state) {
      lat.Start();
      int64_t n = 0;
      for (auto& [st, arg] : run) {
        // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so pattern and
        // fts must stay alive and unchanged until the statements are finalized. The bind is
        // repeated each round and counts towards the measured time.
        sqlite3_bind_text(st, 1, arg->data(), int(arg->size()), SQLITE_STATIC);
        while (sqlite3_step(st) == SQLITE_ROW) n++;
        // Needed before the next round: sqlite3_bind_text answers SQLITE_MISUSE on a statement
        // that has been stepped since its last reset.
        sqlite3_reset(st);
      }
      lat.Stop();
      benchmark::DoNotOptimize(n);
    }
    lat.Report(state);
    // Done while the read still holds the connection, so no statement outlives the scope it was
    // prepared in.
    for (auto& [st, arg] : run) sqlite3_finalize(st);
    return {};
  }),
       "floor");
}
BENCHMARK(BM_SearchRecordsFloor)->Apply(Grid)->Unit(benchmark::kMicrosecond);

// list_deals with stale_days 30 as the assistant calls it (privacy context, visibility, shaping),
// beside the same deal query run bare on a prepared statement.
void BM_ListDealsStale(benchmark::State& state) {
  auto& f = F();
  bench::Latencies lat;
  int64_t total = 0;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      json::Value r = QV_TRY(crmtools::Run(ctx, "list_deals", R"({"stale_days":30})"));
      total = r.Get("total").Int64().value_or(-1);
      return {};
    }),
         "list_deals");
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::to_string(total) + " rows");
}
BENCHMARK(BM_ListDealsStale)->Unit(benchmark::kMicrosecond);

// Takes the age limit and the row limit as constants in the SQL, so there is nothing to bind and
// each round is just steps and a reset.
void BM_ListDealsStaleFloor(benchmark::State& state) {
  auto& f = F();
  Must(f.db->Read([&](db::Q& q) -> Status {
    sqlite3_stmt* st = nullptr;
    // The newest activity is looked up twice, once as an output column and once in the filter. The
    // coalesce matters: SQLite's two-argument max() is NULL if either side is NULL, so without it
    // a deal with no activity would fail the comparison and vanish, whereas now its created_at
    // decides. The limit of 30 * 86400 = 2,592,000 seconds corresponds to the tool's stale_days of
    // 30.
    sqlite3_prepare_v2(q.Raw(),
                       "SELECT d.id, d.title, s.name, d.value_cents, d.currency, "
                       "(SELECT max(created_at) FROM activities WHERE deal_id = d.id) FROM deals d "
                       "JOIN stages s ON s.id = d.stage_id WHERE d.deleted_at IS NULL AND s.kind = 'open' AND "
                       "max(coalesce((SELECT max(created_at) FROM activities WHERE deal_id = d.id), 0), d.created_at) "
                       "<= unixepoch() - 30 * 86400 ORDER BY d.value_cents DESC LIMIT 201",
                       -1, &st, nullptr);
    bench::Latencies lat;
    for (auto _ : state) {
      lat.Start();
      int64_t n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) n++;
      sqlite3_reset(st);
      lat.Stop();
      benchmark::DoNotOptimize(n);
    }
    lat.Report(state);
    sqlite3_finalize(st);
    return {};
  }),
       "floor");
}
BENCHMARK(BM_ListDealsStaleFloor)->Unit(benchmark::kMicrosecond);

// get_deal of the deal that carries 10,000 activities, as the assistant calls it, beside the
// bare statements it stands on: the deal row, its stage, its follow-ups, files, quotes and the
// 20 newest activities, each prepared once and stepped to its end.
void BM_GetDealBusy(benchmark::State& state) {
  auto& f = F();
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      // Deal 42 is the one given 10,000 notes by the fill. The general activities add none to it:
      // they link a deal when i % 5 is 0, to i % 50000 + 1, so they reach ids such as 1, 6 and 41
      // but not 42.
      json::Value r = QV_TRY(crmtools::Run(ctx, "get_deal", R"({"id":42})"));
      benchmark::DoNotOptimize(r);
      return {};
    }),
         "get_deal");
    lat.Stop();
  }
  lat.Report(state);
}
BENCHMARK(BM_GetDealBusy)->Unit(benchmark::kMicrosecond);

void BM_GetDealBusyFloor(benchmark::State& state) {
  auto& f = F();
  // The ids are written out and follow from the fill: deal 42 belongs to contact 42 * 2 = 84. If
  // the busy deal moves, these statements, the fill and the tool's argument in BM_GetDealBusy have
  // to change together.
  static const char* const sqls[] = {
      "SELECT * FROM deals WHERE id = 42",
      "SELECT s.name, s.kind, p.name, s.probability FROM stages s JOIN pipelines p ON p.id = s.pipeline_id "
      "WHERE s.id = (SELECT stage_id FROM deals WHERE id = 42)",
      "SELECT id, name FROM contacts WHERE id = 84",
      "SELECT id, note, due_at FROM followups WHERE deal_id = 42 AND done_at IS NULL AND deleted_at IS NULL "
      "ORDER BY due_at LIMIT 20",
      "SELECT id, name, mime, size_bytes FROM attachments WHERE entity = 'deal' AND record_id = 42 AND "
      "deleted_at IS NULL ORDER BY added_at DESC LIMIT 20",
      "SELECT id, number, status FROM quotes WHERE deal_id = 42",
      "SELECT kind, body, direction, created_at FROM activities WHERE deal_id = 42 "
      "ORDER BY created_at DESC, id DESC LIMIT 20",
  };
  Must(f.db->Read([&](db::Q& q) -> Status {
    std::vector<sqlite3_stmt*> sts;
    for (const char* sql : sqls) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(q.Raw(), sql, -1, &st, nullptr);
      sts.push_back(st);
    }
    bench::Latencies lat;
    for (auto _ : state) {
      lat.Start();
      int64_t n = 0;
      // All seven statements run within one sample, since together they stand for a single
      // get_deal call.
      for (sqlite3_stmt* st : sts) {
        while (sqlite3_step(st) == SQLITE_ROW) n++;
        sqlite3_reset(st);
      }
      lat.Stop();
      benchmark::DoNotOptimize(n);
    }
    lat.Report(state);
    for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
    return {};
  }),
       "floor");
}
BENCHMARK(BM_GetDealBusyFloor)->Unit(benchmark::kMicrosecond);

// find_duplicates when every contact is hidden (each pair is judged and dropped), beside the
// duplicate scan alone. The hiding is rolled back afterwards.
void BM_FindDuplicatesAllHidden(benchmark::State& state) {
  auto& f = F();
  int64_t total = 0;
  bench::Latencies lat;
  // The loop runs inside the write transaction, so the tool sees the uncommitted flags through the
  // same q. The update comes before the loop and is not timed.
  auto st = f.db->Tx([&](db::Q& q) -> Status {
    QV_TRY(q.Exec("UPDATE contacts SET ai_excluded = 1"));
    for (auto _ : state) {
      lat.Start();
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      json::Value r = QV_TRY(crmtools::Run(ctx, "find_duplicates", "{}"));
      total = r.Get("total").Int64().value_or(-1);
      // Confirms that the case measured is the intended one: if a pair were listed, the hiding did
      // not take effect and the time would describe different work.
      if (r.Get("items").size() != 0) return Fail(Err::Plain("hidden pairs were listed"));
      lat.Stop();
    }
    // The transaction is ended with an error on purpose, so that the hidden flags are not kept and
    // later benchmarks find the contacts as the fill left them.
    return Fail(Err::Plain("rollback"));
  });
  // The error with the text "rollback" is the expected end; another error, such as a failed tool
  // call, is passed on to Must.
  if (st || st.error().Text() != "rollback") Must(st, "find_duplicates");
  lat.Report(state);
  state.SetLabel(std::to_string(total) + " pairs");
}
BENCHMARK(BM_FindDuplicatesAllHidden)->Unit(benchmark::kMillisecond);

void BM_FindDuplicatesAllHiddenFloor(benchmark::State& state) {
  auto& f = F();
  bench::Latencies lat;
  size_t pairs = 0;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      auto p = QV_TRY(db::DedupeScan(q, "contact"));
      pairs = p.size();
      return {};
    }),
         "scan");
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::to_string(pairs) + " pairs");
}
BENCHMARK(BM_FindDuplicatesAllHiddenFloor)->Unit(benchmark::kMillisecond);

// get_attachment_text of a 1 GiB text file (text at its head, the rest sparse, so the disk
// holds almost none of it) beside a bare open and 16 KiB read of the same file.
struct BigFile {
  // Creates the file and then the attachment row that refers to it. The process id in the
  // directory name keeps two runs at the same time from overwriting or deleting each other's file.
  BigFile() : dir(std::filesystem::temp_directory_path() / ("qv-bench-files-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir);
    // The file name is the same 64 characters as the row's hash below, and the two must stay equal
    // for the row to refer to this file.
    path = (dir / std::string(64, 'a')).string();
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // Each line carries the offset at which it starts (0, then 23, and so on), so the text does
    // not simply repeat. The head ends at or just past 32 KiB, twice what the floor reads.
    std::string head;
    while (head.size() < 32768) head += "Meeting notes, line " + std::to_string(head.size()) + ".\n";
    // The checks short-circuit, so nothing is written to a failed descriptor, and a partial write
    // counts as failure. The file is extended after the write: ftruncate to 1 << 30 =
    // 1,073,741,824 bytes leaves a hole behind the text that reads as zeros.
    if (fd < 0 || ::write(fd, head.data(), head.size()) != ssize_t(head.size()) ||
        ::ftruncate(fd, int64_t(1) << 30) != 0) {
      Must(Fail(Errorf("cannot make %s", path)), "big file");
    }
    ::close(fd);
    // Calls F(), so the fixture is filled first if no benchmark has needed it yet. The row is
    // committed and stays; Big() constructs a single BigFile per process, so the fixed id 900001
    // is inserted once.
    Must(F().db->Tx([&](db::Q& q) -> Status {
      QV_TRY(
          q.Exec("INSERT INTO attachments (id, entity, record_id, name, hash, size_bytes, mime, added_at) "
                 "VALUES (900001, 'contact', 2, 'huge.txt', ?1, ?2, 'text/plain', 1)",
                 std::string(64, 'a'), int64_t(1) << 30));
      return {};
    }),
         "attachment row");
  }
  ~BigFile() {
    // The overload taking an error_code reports a failed removal there instead of throwing, which
    // would end the process from inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::string path;
};

// Made on first use, so a run that leaves out both attachment benchmarks creates neither the file
// nor its row.
BigFile& Big() {
  static BigFile b;
  return b;
}

void BM_AttachmentTextHuge(benchmark::State& state) {
  auto& f = F();
  // Asking for the directory also creates the file and the attachment row on the first call, so
  // this has to come before the loop reads id 900001.
  const std::string store = Big().dir.string();
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    Must(f.db->Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, store));
      json::Value r = QV_TRY(crmtools::Run(ctx, "get_attachment_text", R"({"id":900001})"));
      benchmark::DoNotOptimize(r);
      return {};
    }),
         "get_attachment_text");
    lat.Stop();
  }
  lat.Report(state);
}
BENCHMARK(BM_AttachmentTextHuge)->Unit(benchmark::kMicrosecond);

void BM_AttachmentTextHugeFloor(benchmark::State& state) {
  const std::string path = Big().path;
  // A 16 KiB read from the start stays within the written text and never reaches the hole.
  std::string buf(16384, '\0');
  bench::Latencies lat;
  for (auto _ : state) {
    lat.Start();
    // Opened anew each round, so the floor includes the cost of open and close as well as the
    // read.
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    lat.Stop();
    benchmark::DoNotOptimize(n);
  }
  lat.Report(state);
}
BENCHMARK(BM_AttachmentTextHugeFloor)->Unit(benchmark::kMicrosecond);

// ---- the read tools on the "L" data set ----------------------------------------------------
// search_records for a common word, a rare one and one found nowhere; list_deals stale for 30
// days; pipeline_summary; get_company of the company with the most contacts; the other report
// tools. Beside them, the floor of search: the bare contacts full-text query.

struct LTool {
  // The label and the tool name point at string literals; args is a std::string because one entry
  // is put together at run time.
  const char* label;
  const char* tool;
  std::string args;
};
// Lists the calls in the order BM_LTool's argument selects them. The company id is looked up in
// the data, since it depends on how the contacts were generated.
std::vector<LTool> LTools(db::DB& d) {
  int64_t biggest = 0;
  Must(d.Read([&](db::Q& q) -> Status {
    // Counts live contacts with a company and takes the largest group; if several companies tie,
    // SQLite is free to return whichever comes first.
    biggest = QV_TRY(
        db::QueryOne<int64_t>(q,
                              "SELECT company_id FROM contacts WHERE company_id IS NOT NULL AND deleted_at IS NULL "
                              "GROUP BY company_id ORDER BY count(*) DESC LIMIT 1"));
    return {};
  }),
       "biggest company");
  return {
      {"search common", "search_records", R"({"query":"renewal"})"},
      {"search rare", "search_records", R"({"query":"deal 12345"})"},
      {"search absent", "search_records", R"({"query":"zqxv"})"},
      {"search 2 chars", "search_records", R"({"query":"qz"})"},
      {"list_deals", "list_deals", R"({})"},
      {"list_deals stale 30", "list_deals", R"({"stale_days":30})"},
      {"list_deals won", "list_deals", R"({"status":"won"})"},
      {"list_deals closing 30", "list_deals", R"({"closing_within_days":30})"},
      {"pipeline_summary", "pipeline_summary", R"({})"},
      {"forecast", "forecast", R"({})"},
      {"run_report win_rate", "run_report", R"({"report":"win_rate"})"},
      {"run_report lost_reasons", "run_report", R"({"report":"lost_reasons"})"},
      {"list_followups overdue", "list_followups", R"({"range":"overdue"})"},
      {"get_company biggest", "get_company", "{\"id\":" + std::to_string(biggest) + "}"},
  };
}

void BM_LTool(benchmark::State& state) {
  db::DB& d = *bench::DatasetGet(bench::kSizeL).db;
  // Initialized on the first call and reused for every later case, so the grouping query runs once
  // and outside the timing. It can be kept because each call asks for the same data set.
  static const std::vector<LTool> tools = LTools(d);
  const LTool& t = tools[size_t(state.range(0))];
  bench::Latencies lat;
  int64_t total = 0;
  for (auto _ : state) {
    lat.Start();
    Must(d.Read([&](db::Q& q) -> Status {
      crmtools::ToolCtx ctx = QV_TRY(crmtools::NewCtx(q, std::nullopt));
      json::Value r = QV_TRY(crmtools::Run(ctx, t.tool, t.args));
      // Results without an integer total are labelled -1 rows, which here does not mean that the
      // call failed.
      total = r.Get("total").Int64().value_or(-1);
      return {};
    }),
         t.tool);
    lat.Stop();
  }
  lat.Report(state);
  state.SetLabel(std::string(t.label) + ": " + std::to_string(total) + " rows");
}
// DenseRange includes both ends, so 0 to 13 covers the 14 entries of LTools. The index is not
// checked against the list: a new entry needs a higher end, and a removed one a lower end.
BENCHMARK(BM_LTool)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

void BM_LSearchFloor(benchmark::State& state) {
  db::DB& d = *bench::DatasetGet(bench::kSizeL).db;
  // Uses the word of the "search common" entry, case 0 of BM_LTool, which is the one to compare it
  // with. The optional is dereferenced directly, so the word has to be one that yields a full-text
  // query.
  const std::string fts = *db::ContactsFtsQuery("renewal");
  Must(d.Read([&](db::Q& q) -> Status {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(q.Raw(), "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 ORDER BY rank LIMIT 51", -1,
                       &st, nullptr);
    bench::Latencies lat;
    for (auto _ : state) {
      lat.Start();
      // The text is bound without a copy; fts is declared outside the read and so outlives the
      // statement.
      sqlite3_bind_text(st, 1, fts.data(), int(fts.size()), SQLITE_STATIC);
      int64_t n = 0;
      while (sqlite3_step(st) == SQLITE_ROW) n++;
      sqlite3_reset(st);
      lat.Stop();
      benchmark::DoNotOptimize(n);
    }
    lat.Report(state);
    sqlite3_finalize(st);
    return {};
  }),
       "floor");
}
BENCHMARK(BM_LSearchFloor)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the registered benchmarks that the command-line filter selects. The
// data sets are made on first use, so a filtered run does not build those it never touches.
BENCHMARK_MAIN();
