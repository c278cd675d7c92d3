// CSV export, import-file reading and the contact import, each beside the least the same work
// needs: the export's SELECT written raw with fwrite, a memchr line count over the same file
// with the same buffer size, and the import's rows inserted by one prepared INSERT.
//
// Memory: each run resets the process's peak resident size (/proc/self/clear_refs) and reports
// peak_growth_kb, the peak above the resident size at the start. Runs at two sizes show
// whether it depends on the number of rows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "csvio/export.h"
#include "csvio/import.h"
#include "csvio/reader.h"
#include "db/db.h"
#include "fixture.h"
#include "util.h"

namespace {

using namespace qv;
using qv::bench::Must;
namespace fs = std::filesystem;

// ---- memory -----------------------------------------------------------------------------

int64_t StatusKB(const char* key) {
  // A status line looks like "VmRSS:    5120 kB". The key is compared without its colon, n + 1
  // steps over the colon, and stoll skips the blanks and stops at the unit, giving 5120. A key
  // that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stoll(line.substr(n + 1));
  }
  return 0;
}

// The peak resident size from now on, above the resident size now.
class PeakGrowth {
 public:
  PeakGrowth() {
    // Writing 5 sets the kernel's peak mark (VmHWM) back to the current resident size. The stream
    // is a temporary, so it is flushed and closed at the semicolon, before the base is read below;
    // a named stream would still hold the byte in its buffer.
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = StatusKB("VmRSS");
  }
  // Reads the peak at the time of the call, so it must be called while the measured work is the
  // last thing that ran.
  int64_t KB() const { return StatusKB("VmHWM") - base_; }

 private:
  int64_t base_ = 0;
};

// ---- export -----------------------------------------------------------------------------

// ?1: the number of contacts; one statement each, since each binds its own ?1.
constexpr const char* kExportFill[] = {
    "INSERT INTO companies (id, name)"
    " WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?1 / 10)"
    " SELECT i, 'Company ' || i FROM s",
    "INSERT INTO tags (id, name) SELECT 1, 'vip' UNION ALL SELECT 2, 'lead' UNION ALL SELECT 3, 'partner'"
    " UNION ALL SELECT 4, 'cold' WHERE ?1 > 0",
    "INSERT INTO contacts (id, name, email, phone, title, company_id, notes, last_contacted_at, created_at)"
    " WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?1)"
    " SELECT i, 'Person ' || i, 'p' || i || '@example.com', '+1 555 ' || printf('%07d', i), 'Manager',"
    "  i % (?1 / 10) + 1, CASE WHEN i % 7 = 0 THEN 'met at the fair, wants a call' END,"
    "  1700000000 + i * 60, 1690000000 + i * 60"
    " FROM s",
    "INSERT INTO contact_tags (contact_id, tag_id) SELECT id, 1 + id % 4 FROM contacts WHERE id % 2 = 0 AND ?1 > 0",
    "INSERT INTO contact_tags (contact_id, tag_id) SELECT id, 1 + (id + 1) % 4 FROM contacts WHERE id % 3 = 0"
    " AND ?1 > 0",
};

bench::ScratchDB& ExportDB(int64_t n) {
  static std::map<int64_t, std::unique_ptr<bench::ScratchDB>> open;
  // A new size gets an empty slot here and is filled once. The library may call a benchmark
  // several times to settle its iteration count, and the export and its floor share the same
  // database. The map holds pointers, so references handed out stay valid when another size is
  // added.
  auto& f = open[n];
  if (!f) {
    f = std::make_unique<bench::ScratchDB>("csv-export-" + std::to_string(n));
    Must(f->db->Tx([&](db::Q& q) -> Status {
      // The order matters: contacts refer to companies, and contact_tags is selected from
      // contacts. For n = 10'000 there are 1'000 companies and company_id is i % 1000 + 1, so it
      // stays within 1..1000. Contact 6 matches both tag statements and gets tags 3 and 4; the two
      // formulas differ by one modulo 4, so they never produce the same pair twice.
      for (const char* sql : kExportFill) QV_TRY(q.Exec(sql, n));
      return {};
    }),
         "fill");
  }
  return *f;
}

void BM_ExportContacts(benchmark::State& st) {
  auto& f = ExportDB(st.range(0));
  const std::string out = (f.dir / "out.csv").string();
  int64_t rows = 0, peak = 0;
  for (auto _ : st) {
    // Created inside the timed loop, so reading /proc is part of the measured time, here and in
    // the floor alike.
    PeakGrowth g;
    auto r =
        db::ReadV(*f.db, [&](db::Q& q) { return csvio::ExportFile(q, csvio::Entity::Contacts, std::nullopt, out); });
    // The next line reads *r, so this relies on Must not returning when it is given a failure.
    if (!r) Must(Fail(r.error()), "export");
    rows = *r;
    // Memory the allocator kept from an earlier pass is already in the base of a later one, so
    // later passes can show less growth. The largest value is the one to report.
    peak = std::max(peak, g.KB());
  }
  st.counters["rows"] = double(rows);
  st.counters["peak_growth_kb"] = double(peak);
  st.counters["bytes"] = double(fs::file_size(out));
}
BENCHMARK(BM_ExportContacts)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Floor: the same SELECT stepped on the same connection, each row's columns written raw with
// one fwrite, no quoting and no guard.
void BM_ExportContactsFloor(benchmark::State& st) {
  auto& f = ExportDB(st.range(0));
  const std::string out = (f.dir / "floor.csv").string();
  int64_t peak = 0;
  for (auto _ : st) {
    PeakGrowth g;
    Must(f.db->Read([&](db::Q& q) -> Status {
      // The export's own text, so the plan is the same.
      const char* sql =
          "SELECT c.id, c.name, c.email, c.phone, c.title, co.name,"
          " (SELECT group_concat(t.name, ', ') FROM contact_tags ct JOIN tags t ON t.id = ct.tag_id"
          "   WHERE ct.contact_id = c.id),"
          " c.notes, strftime('%Y-%m-%d %H:%M', c.last_contacted_at, 'unixepoch', 'localtime'),"
          " strftime('%Y-%m-%d %H:%M', c.created_at, 'unixepoch', 'localtime')"
          " FROM contacts c LEFT JOIN companies co ON co.id = c.company_id"
          " WHERE c.deleted_at IS NULL AND (?1 IS NULL OR c.id IN (SELECT value FROM json_each(?1)))"
          " ORDER BY c.name COLLATE NOCASE";
      // Nothing is bound to ?1, so it is NULL and the filter lets through every contact that is
      // not deleted.
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(q.Raw(), sql, -1, &s, nullptr) != SQLITE_OK)
        return Fail(Err::Plain(sqlite3_errmsg(q.Raw())));
      FILE* fp = std::fopen(out.c_str(), "w");
      // The buffer has to be set before the first write to the stream. With a null pointer the C
      // library provides the buffer itself.
      std::setvbuf(fp, nullptr, _IOFBF, 4096);
      std::string line;
      while (sqlite3_step(s) == SQLITE_ROW) {
        // clear() keeps the capacity, so once the longest row has been built no further row
        // allocates.
        line.clear();
        // Column 0 is the id, which is selected but not written. Columns 1 to 8 are followed by a
        // comma and column 9 by the line end. A NULL column comes back as a null pointer and
        // leaves an empty field: contact 1 has no tags and no notes, so its row contains
        // "Manager,Company 2,,," before the first date.
        for (int i = 1; i < 10; i++) {
          if (auto* t = sqlite3_column_text(s, i)) line.append(reinterpret_cast<const char*>(t));
          line += i < 9 ? ',' : '\n';
        }
        std::fwrite(line.data(), 1, line.size(), fp);
      }
      // Closing flushes the last partly filled buffer, so that write is timed too.
      std::fclose(fp);
      sqlite3_finalize(s);
      return {};
    }),
         "floor");
    peak = std::max(peak, g.KB());
  }
  st.counters["peak_growth_kb"] = double(peak);
}
BENCHMARK(BM_ExportContactsFloor)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// ---- import files -----------------------------------------------------------------------

// A CSV file of rows x 12 columns (2 custom, 1 tags); every 10th note is quoted and holds a
// line break; wide adds an unmapped column of that many bytes to every row.
std::string MakeCsv(const fs::path& dir, int64_t rows, size_t wide = 0) {
  fs::create_directories(dir);
  // Both parameters are in the name, as in import-100000-450.csv, and they alone determine the
  // content. A file already written for one benchmark can therefore be reused by another.
  std::string path = (dir / ("import-" + std::to_string(rows) + "-" + std::to_string(wide) + ".csv")).string();
  if (fs::exists(path)) return path;
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("Name,Email,Phone,Title,Company,Tags,Notes,Seats,Since,City,Country,Source", f);
  if (wide) std::fputs(",Blob", f);
  std::fputs("\n", f);
  const std::string blob(wide, 'z');
  for (int64_t i = 0; i < rows; i++) {
    // The tags field is quoted because it contains a comma; unquoted it would split in two and
    // shift every later column. Companies repeat after 5'000 rows and the lead tags after 20.
    std::fprintf(f, "Person %lld,p%lld@example.com,+1 555 %07lld,Manager,Company %lld,\"vip, lead%lld\",", (long long)i,
                 (long long)i, (long long)i, (long long)(i % 5000), (long long)(i % 20));
    // Doubled quotes stand for one quote inside a quoted field, and the last of the three closes
    // it. The field reads back as two lines, the second ending in "quotes" with its quote marks.
    if (i % 10 == 0)
      std::fprintf(f, "\"first line\nsecond line, with \"\"quotes\"\"\"");
    else
      std::fprintf(f, "plain note %lld", (long long)i);
    // The day stays within 1..28, so the date exists in every month. Row 27 gives 27 seats and
    // 2024-04-28.
    std::fprintf(f, ",%lld,2024-%02lld-%02lld,Springfield,US,fair", (long long)(i % 50), (long long)(i % 12 + 1),
                 (long long)(i % 28 + 1));
    if (wide) std::fprintf(f, ",%s", blob.c_str());
    std::fputs("\n", f);
  }
  std::fclose(f);
  return path;
}

fs::path FilesDir() {
  static const fs::path dir = fs::temp_directory_path() / ("qv-csv-files-bench-" + std::to_string(::getpid()));
  // Declared after dir, so it is destroyed before it and can still use the path at exit. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  return dir;
}

void BM_ReadCsv(benchmark::State& st) {
  const std::string path = MakeCsv(FilesDir(), st.range(0));
  int64_t rows = 0;
  for (auto _ : st) {
    // A new reader for each pass, so that every pass starts at the top of the file.
    auto t = csvio::TableReader::Open(path);
    if (!t) Must(Fail(t.error()), "open");
    std::vector<std::string> row;
    rows = 0;
    for (;;) {
      // The result has two layers: an error means the read failed, while a value of false means
      // the file has ended.
      auto more = (*t)->Next(row);
      if (!more) Must(Fail(more.error()), "read");
      if (!*more) break;
      rows++;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(fs::file_size(path)));
  st.counters["rows"] = double(rows);
}
BENCHMARK(BM_ReadCsv)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Floor: the same file read with the same buffer size, only counting line ends.
void BM_ReadCsvFloor(benchmark::State& st) {
  const std::string path = MakeCsv(FilesDir(), st.range(0));
  // Plain new leaves the bytes unset, where make_unique would zero them. The buffer is allocated
  // once, outside the timed loop.
  std::unique_ptr<char[]> buf(new char[csvio::FileReader::kReadBuffer]);
  int64_t lines = 0;
  for (auto _ : st) {
    int fd = ::open(path.c_str(), O_RDONLY);
    lines = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), csvio::FileReader::kReadBuffer);
      if (n <= 0) break;
      // Each hit moves p to a line end, and p++ steps past it. For "a\nb\n" the hits are at
      // offsets 1 and 3; the next search has length 0 and returns null, which ends the loop. A
      // line split across two reads is still counted once, since only its final byte matters.
      for (const char *p = buf.get(), *end = p + n;
           (p = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)))); p++)
        lines++;
    }
    ::close(fd);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(fs::file_size(path)));
  // For 100'000 rows this is 110'001: the header, one line per row, and one more for each of the
  // 10'000 notes with a line break inside.
  st.counters["lines"] = double(lines);
}
BENCHMARK(BM_ReadCsvFloor)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The preview reads a file to its end; its peak memory beside the file's size.
void BM_Preview(benchmark::State& st) {
  const std::string path = MakeCsv(FilesDir(), st.range(0), size_t(st.range(1)));
  int64_t peak = 0, total = 0;
  for (auto _ : st) {
    PeakGrowth g;
    auto p = csvio::ImportPreview(path);
    if (!p) Must(Fail(p.error()), "preview");
    total = p->Total;
    peak = std::max(peak, g.KB());
  }
  st.counters["total"] = double(total);
  st.counters["file_kb"] = double(fs::file_size(path) / 1024);
  st.counters["peak_growth_kb"] = double(peak);
}
// Both runs have the same number of rows, but the second file is about 45 MB larger (451 bytes
// more per row). Comparing their peaks shows whether memory follows the file's size.
BENCHMARK(BM_Preview)->Args({100'000, 0})->Args({100'000, 450})->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- import -----------------------------------------------------------------------------

constexpr const char* kImportFields =
    "INSERT INTO field_defs (entity, key, label, type, position) VALUES"
    " ('contact', 'seats', 'Seats', 'number', 1), ('contact', 'since', 'Since', 'date', 2)";

// The numbers are zero-based positions in the header MakeCsv writes, and the custom keys must
// match those in kImportFields. Columns 9 and up, City to Source and the optional Blob, are left
// unmapped.
const csvio::Mapping kImportMapping{.Name = 0,
                                    .Email = 1,
                                    .Phone = 2,
                                    .Title = 3,
                                    .Company = 4,
                                    .Tags = 5,
                                    .Notes = 6,
                                    .Custom = {{"seats", 7}, {"since", 8}}};

void BM_Import(benchmark::State& st) {
  const std::string path = MakeCsv(FilesDir(), st.range(0), size_t(st.range(1)));
  int64_t peak = 0;
  csvio::ImportResult res;
  for (auto _ : st) {
    st.PauseTiming();
    {
      // Each pass needs an empty database: with the Skip policy, contacts left from an earlier
      // pass would count as duplicates. Creating it and adding the field definitions are not
      // timed.
      bench::ScratchDB scratch("csv-import");
      Must(scratch.db->Tx([](db::Q& q) -> Status {
        QV_TRY(q.Exec(kImportFields));
        return {};
      }),
           "fields");
      st.ResumeTiming();
      PeakGrowth g;
      auto t = csvio::TableReader::Open(path);
      if (!t) Must(Fail(t.error()), "open");
      // Import takes the total before it pulls the first row, so the count comes first and is part
      // of the measured time. The same reader then supplies the rows.
      auto total = (*t)->Count();
      if (!total) Must(Fail(total.error()), "count");
      // Import pulls rows through this one at a time, so the benchmark itself never holds the
      // whole file. It captures t by reference and must not outlive this block.
      auto next = [&](std::vector<std::string>& row) { return (*t)->Next(row); };
      auto r = db::TxV(*scratch.db, [&](db::Q& q) {
        return csvio::Import(q, next, *total, csvio::DuplicatePolicy::Skip, nullptr, kImportMapping);
      });
      if (!r) Must(Fail(r.error()), "import");
      // Copied out because r ends with this block, while the counters are set after the loop.
      res = *r;
      peak = std::max(peak, g.KB());
      // Paused before the closing brace, so destroying the reader and the scratch database is not
      // timed.
      st.PauseTiming();
    }
    st.ResumeTiming();
  }
  st.counters["created"] = double(res.Created);
  st.counters["file_kb"] = double(fs::file_size(path) / 1024);
  st.counters["peak_growth_kb"] = double(peak);
}
BENCHMARK(BM_Import)->Args({10'000, 0})->Args({100'000, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
// About 200 MB of unmapped data on top of the same 100'000 rows, to show whether skipped columns
// cost memory.
BENCHMARK(BM_Import)->Args({100'000, 2000})->Unit(benchmark::kMillisecond)->Iterations(1);

// Floor: the same rows (already split, read from memory) inserted into contacts by one
// prepared INSERT in one transaction.
void BM_ImportFloor(benchmark::State& st) {
  const int64_t n = st.range(0);
  int64_t peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    {
      bench::ScratchDB scratch("csv-import-floor");
      // The scratch database's own connection is closed first, and the file is reopened by path
      // with a raw one. raw is declared after scratch, so it is destroyed before it.
      scratch.db.reset();
      bench::RawDB raw(scratch.path, SQLITE_OPEN_READWRITE, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
      sqlite3_stmt* ins = raw.Prepare(
          "INSERT INTO contacts (name, email, phone, title, notes, source) VALUES (?1, ?2, ?3, ?4, ?5, 'import')");
      st.ResumeTiming();
      PeakGrowth g;
      sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      // Each buffer has room for its text with a 19-digit number; the tightest is note, with 11 +
      // 19 characters and the terminator, 31 of 32.
      char name[32], email[48], phone[32], note[32];
      for (int64_t i = 0; i < n; i++) {
        std::snprintf(name, sizeof name, "Person %lld", (long long)i);
        std::snprintf(email, sizeof email, "p%lld@example.com", (long long)i);
        std::snprintf(phone, sizeof phone, "+1 555 %07lld", (long long)i);
        std::snprintf(note, sizeof note, "plain note %lld", (long long)i);
        // SQLITE_STATIC makes SQLite read the buffer in place instead of copying it, so the text
        // must stay unchanged until the step below has finished.
        sqlite3_bind_text(ins, 1, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, email, -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, phone, -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 4, "Manager", -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 5, note, -1, SQLITE_STATIC);
        sqlite3_step(ins);
        // The statement has to be reset before it can be bound again in the next round.
        sqlite3_reset(ins);
      }
      sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
      peak = std::max(peak, g.KB());
      st.PauseTiming();
      // Finalized before raw goes out of scope, since sqlite3_close refuses to close a connection
      // with open statements.
      sqlite3_finalize(ins);
    }
    st.ResumeTiming();
  }
  st.counters["peak_growth_kb"] = double(peak);
}
// The second argument is not read here; it gives the runs the same argument pairs as BM_Import, so
// the results line up by name.
BENCHMARK(BM_ImportFloor)->Args({10'000, 0})->Args({100'000, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
