#pragma once
// The data sets of the scale benchmarks: the sample-data generator at n contacts (n / 25
// companies, n / 5 history deals with their stage events, n / 2 activities, custom values),
// plus 2n more activities and n / 4 more follow-ups so timelines and the follow-up list have
// realistic sizes, and five pinned saved views on the generated custom fields beside the
// built-in ones.
//
// Each size is built once and kept in a cache folder ($QV_BENCH_CACHE, else qv-bench-cache
// in the temp folder), keyed by size, fixture version and schema version; later runs reuse it
// (rebuilt when older than a day, since its times are offsets from when it was built). Each
// process works on its own copy, so benchmarks that write never change the cached file.
//
// kSizeL names the "L" data set wherever a size is taken: the 100k one grown to 10k companies,
// 100k deals (about 18k open on the board), 50k follow-ups and 500k activities.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::bench {

constexpr int64_t kSizeL = -100'000;

// The number of contacts of a size (kSizeL holds 100k).
constexpr int64_t Contacts(int64_t size) { return size == kSizeL ? 100'000 : size; }

struct Dataset {
  int64_t n = 0;               // contacts
  std::filesystem::path path;  // this process's working copy
  std::unique_ptr<db::DB> db;
};

// The data set of n contacts (or kSizeL), opened once per process (built first when not cached).
// Setup failures end the process with a message: a benchmark cannot run without its data.
Dataset& DatasetGet(int64_t n);

// The folder of the cached data sets.
std::filesystem::path CacheDir();

// Ends the process with the failure's text when st failed (setup outside timed regions).
void Must(const Status& st, const char* what);

}  // namespace qv::bench
