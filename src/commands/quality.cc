// Duplicate commands: the cached counts, scans, merges and their undo, dismissals, and the
// duplicate check of an import file.
#include <cstdint>
#include <map>
#include <string>

#include "commands/background.h"
#include "commands/core.h"
#include "commands/families.h"
#include "csvio/import.h"
#include "csvio/reader.h"
#include "db/dedupe.h"
#include "db/merge.h"

namespace qv::commands {

namespace {

struct EntityArg {
  db::DedupeEntity entity = db::DedupeEntity::Contact;
};
void JsonFields(json::Binder& b, EntityArg& a) { b.Name("commands.entityArg").Field("entity", a.entity); }

// Names the pair to merge: survivorId stays and loserId is folded into it. The two ids must
// differ, and the db layer refuses a pair such as 1 and 1 with an error.
struct MergeArg {
  db::DedupeEntity entity = db::DedupeEntity::Contact;
  int64_t survivorId = 0;
  int64_t loserId = 0;
  // Maps a field name to the side whose value is kept. With {"name":"loser"}, merging loser 2
  // "Annie" into survivor 1 "Ann" leaves record 1 named "Annie".
  std::map<std::string, std::string> fieldChoices;
};
void JsonFields(json::Binder& b, MergeArg& a) {
  b.Name("commands.mergeArg")
      .Field("entity", a.entity)
      .Field("survivorId", a.survivorId)
      .Field("loserId", a.loserId)
      .Field("fieldChoices", a.fieldChoices);
}

struct UnmergeArg {
  int64_t mergeId = 0;
};
void JsonFields(json::Binder& b, UnmergeArg& a) { b.Name("commands.unmergeArg").Field("mergeId", a.mergeId); }

struct DismissArg {
  db::DedupeEntity entity = db::DedupeEntity::Contact;
  int64_t aId = 0;
  int64_t bId = 0;
};
void JsonFields(json::Binder& b, DismissArg& a) {
  b.Name("commands.dismissArg").Field("entity", a.entity).Field("aId", a.aId).Field("bId", a.bId);
}

struct ImportDuplicatesArg {
  std::string path;
  csvio::Mapping mapping;
};
void JsonFields(json::Binder& b, ImportDuplicatesArg& a) {
  b.Name("commands.importDuplicatesArg").Field("path", a.path).Field("mapping", a.mapping);
}

}  // namespace

void RegisterQuality() {
  Register("duplicates_counts", Bind0([](Ctx& c) -> Result<DuplicateCounts> { return DuplicateCountsGet(c.S); }));

  Register("duplicates_scan", Bind<EntityArg>([](Ctx& c, EntityArg& a) -> Result<std::vector<db::DuplicatePair>> {
             auto pairs = QV_TRY(db::ReadV(*c.S.DB, [&](db::Q& q) { return db::DedupeScan(q, db::AsStr(a.entity)); }));
             // A scan covers one entity, so the other count is carried over from the cache. With 7
             // contacts cached, a company scan that finds 2 pairs stores and announces 7 and 2.
             DuplicateCounts n = DuplicateCountsGet(c.S);
             (a.entity == db::DedupeEntity::Contact ? n.Contacts : n.Companies) = int64_t(pairs.size());
             DuplicateCountsSet(c.S, n);
             // The shell can be absent; then the event is skipped, but the counts are already
             // stored and the pairs are still returned.
             if (auto shell = c.S.Shell.Get()) shell->Emit("duplicates:changed", json::Encode(n));
             return pairs;
           }));

  Register("duplicates_merge", Bind<MergeArg>([](Ctx& c, MergeArg& a) -> Result<int64_t> {
             // A refused merge returns from here, before Rescan, so it neither refreshes the
             // counts nor sends an event.
             int64_t id = QV_TRY(WriteS(c.S, [&](db::Q& q) {
               return db::MergeMerge(q, db::AsStr(a.entity), a.survivorId, a.loserId, a.fieldChoices);
             }));
             Rescan(c.S);
             return id;
           }));

  Register("duplicates_unmerge", Bind<UnmergeArg>([](Ctx& c, UnmergeArg& a) -> Status {
             // The inner lambda reduces the result to a plain Status, which is why a successful
             // undo answers null.
             QV_TRY(WriteS(c.S, [&](db::Q& q) -> Status {
               QV_TRY(db::MergeUnmerge(q, a.mergeId));
               return {};
             }));
             Rescan(c.S);
             return {};
           }));

  Register("duplicates_dismiss", Bind<DismissArg>([](Ctx& c, DismissArg& a) -> Status {
             QV_TRY(WriteS(c.S, [&](db::Q& q) { return db::DedupeDismiss(q, db::AsStr(a.entity), a.aId, a.bId); }));
             // A dismissed pair no longer counts, so the cached numbers are stale until this
             // rescan has run.
             Rescan(c.S);
             return {};
           }));

  Register("import_csv_duplicates",
           Bind<ImportDuplicatesArg>([](Ctx& c, ImportDuplicatesArg& a) -> Result<csvio::DuplicateReport> {
             // Opened outside the scope: a file that cannot be read answers before a reader is taken.
             auto table = QV_TRY(csvio::TableReader::Open(a.path));
             // FindDuplicates pulls rows one at a time through this callback. It holds table by
             // reference, so table has to outlive the read below.
             auto next = [&](std::vector<std::string>& row) { return table->Next(row); };
             return db::ReadV(*c.S.DB, [&](db::Q& q) { return csvio::FindDuplicates(q, next, a.mapping); });
           }));
}

}  // namespace qv::commands
