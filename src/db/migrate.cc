/*
 * Turns the embedded SQL files into an ordered migration list and attaches to three of them a
 * function that fills in data SQL alone does not derive. The list is built once and shared; a
 * runner calls each `after` with the query handle of that file's transaction. The backfills read
 * their rows into memory first, then write row by row, and QV_TRY hands the first error back to
 * the caller. The stage backfill must set up its per-pipeline grouping before it rebuilds deal
 * histories, because both steps use it.
 */
#include "db/migrate.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/normalize.h"
#include "db/scoring.h"
#include "embed/embed.h"

extern const qv::EmbeddedFile kMigrationFiles[];
extern const size_t kMigrationFiles_count;

namespace qv::db {

std::vector<Migration> loadMigrations() {
  std::vector<const EmbeddedFile*> files;
  // Pointers are sorted because the embedded array is const and cannot be reordered in place.
  for (size_t i = 0; i < kMigrationFiles_count; i++) files.push_back(&kMigrationFiles[i]);
  std::sort(files.begin(), files.end(), [](const EmbeddedFile* a, const EmbeddedFile* b) {
    return std::string_view(a->name) < std::string_view(b->name);  // byte order
  });
  std::vector<Migration> list;
  for (const EmbeddedFile* f : files) {
    Migration m{f->name, f->data, nullptr};
    std::string_view prefix = std::string_view(f->name).substr(0, 4);
    if (prefix == "0002")
      m.after = migrateBackfillNorms;
    else if (prefix == "0003")
      m.after = migrateBackfillScores;
    else if (prefix == "0004")
      m.after = migrateBackfillIntelligence;
    list.push_back(std::move(m));
  }
  return list;
}

const std::vector<Migration>& BuiltinMigrations() {
  // A function-local static is initialised once even when threads race, and later calls return the
  // same object.
  static const std::vector<Migration> list = loadMigrations();
  return list;
}

int64_t DefaultProbability(std::string_view name, std::string_view kind, int64_t index, int64_t openCount) {
  // Kind is tested before name, so a won stage called "Lead" gets 100. Kind must match in exact
  // case.
  if (kind == "won") return 100;
  if (kind == "lost") return 0;
  // Case is folded but spaces are kept: " lead" is no known name and falls through to the spread.
  std::string lower = UnicodeLower(name);
  if (lower == "lead") return 10;
  if (lower == "contacted") return 20;
  if (lower == "proposal" || lower == "proposal sent") return 50;
  if (lower == "negotiation") return 75;
  // At least 1, so zero or one open stage never divides by zero. With four open stages d is 3, and
  // index 1 gives 70 / 3 + 10 = 33 in integer division.
  int64_t d = openCount >= 2 ? openCount - 1 : 1;
  // The clamp matters only for an index outside the open stages: 9 of 2 gives 640, cut to 90, and
  // -1 gives -60, raised to 5.
  return std::clamp<int64_t>(index * 70 / d + 10, 5, 90);
}

Status migrateBackfillNorms(Q& q) {
  struct Contact {
    int64_t id;
    std::optional<std::string> email, phone;
  };
  auto contacts =
      QV_TRY(QueryList<Contact>(q, "SELECT id, email, phone FROM contacts", [](const Row& r) -> Result<Contact> {
        Contact c;
        QV_TRY(r.Scan(c.id, c.email, c.phone));
        return c;
      }));
  for (const Contact& c : contacts) {
    QV_TRY(q.Exec("UPDATE contacts SET email_norm = ?2, phone_norm = ?3 WHERE id = ?1", c.id, NormalizeEmail(c.email),
                  NormalizePhone(c.phone)));
  }

  struct Company {
    int64_t id;
    std::string name;
    std::optional<std::string> website;
  };
  auto companies =
      QV_TRY(QueryList<Company>(q, "SELECT id, name, website FROM companies", [](const Row& r) -> Result<Company> {
        Company c;
        QV_TRY(r.Scan(c.id, c.name, c.website));
        return c;
      }));
  for (const Company& c : companies) {
    QV_TRY(q.Exec("UPDATE companies SET name_norm = ?2, domain_norm = ?3 WHERE id = ?1", c.id,
                  NormalizeCompanyName(c.name), NormalizeDomain(c.website)));
  }
  return {};
}

Status migrateBackfillScores(Q& q) {
  QV_TRY(ScoringRecomputeChanges(q));
  return {};
}

namespace {

struct Stage {
  int64_t id;
  std::optional<int64_t> pipelineId;
  std::string name;
  std::string kind;
};

// A recorded stage change "<title>: <from> → <to>", split into its two names.
std::optional<std::pair<std::string_view, std::string_view>> ParseStageChange(std::string_view body) {
  // The last ": " is used because a title may contain one itself: "A: B: Lead → Won" yields Lead
  // and Won. The results are views, so body must outlive them.
  size_t colon = body.rfind(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(colon + 2);
  static constexpr std::string_view kArrow = " \u2192 ";
  size_t arrow = rest.find(kArrow);
  if (arrow == std::string_view::npos) return std::nullopt;
  return std::pair{UnicodeTrim(rest.substr(0, arrow)), UnicodeTrim(rest.substr(arrow + kArrow.size()))};
}

}  // namespace

Status migrateBackfillIntelligence(Q& q) {
  auto stages =
      QV_TRY(QueryList<Stage>(q, "SELECT id, pipeline_id, name, kind FROM stages ORDER BY pipeline_id, position",
                              [](const Row& r) -> Result<Stage> {
                                Stage s;
                                QV_TRY(r.Scan(s.id, s.pipelineId, s.name, s.kind));
                                return s;
                              }));

  // Stages per pipeline in the order read (by position); a stage without a pipeline forms a
  // group of its own rather than failing the upgrade.
  std::map<std::optional<int64_t>, std::vector<const Stage*>> byPipeline;
  // The groups point into stages, which must not grow or move from here on.
  for (const Stage& s : stages) byPipeline[s.pipelineId].push_back(&s);

  for (const auto& [pipeline, list] : byPipeline) {
    std::vector<int64_t> open;
    for (const Stage* s : list) {
      if (s->kind == "open") open.push_back(s->id);
    }
    for (const Stage* s : list) {
      auto it = std::find(open.begin(), open.end(), s->id);
      // Won and lost stages are not in open and get 0, which DefaultProbability ignores for them.
      int64_t index = it == open.end() ? 0 : int64_t(it - open.begin());
      int64_t p = DefaultProbability(s->name, s->kind, index, int64_t(open.size()));
      QV_TRY(q.Exec("UPDATE stages SET probability = ?2 WHERE id = ?1", s->id, p));
    }
  }

  struct Deal {
    int64_t id, stageId;
    std::optional<int64_t> pipelineId;
    int64_t createdAt;
  };
  auto deals = QV_TRY(QueryList<Deal>(
      q, "SELECT d.id, d.stage_id, s.pipeline_id, d.created_at FROM deals d JOIN stages s ON s.id = d.stage_id",
      [](const Row& r) -> Result<Deal> {
        Deal d;
        QV_TRY(r.Scan(d.id, d.stageId, d.pipelineId, d.createdAt));
        return d;
      }));

  // Every stage change at once, grouped by deal in time order, instead of one query per deal.
  struct Change {
    std::optional<std::string> body;
    int64_t at;
  };
  std::unordered_map<int64_t, std::vector<Change>> changes;
  {
    auto rows = QV_TRY(
        q.Query("SELECT deal_id, body, created_at FROM activities WHERE kind = 'stage_change' AND deal_id IS NOT NULL "
                "ORDER BY deal_id, created_at, id"));
    while (rows.Next()) {
      int64_t dealId;
      Change c;
      QV_TRY(rows.row().Scan(dealId, c.body, c.at));
      changes[dealId].push_back(std::move(c));
    }
    // The loop also ends when a read fails; without this check a partial history would be taken as
    // complete.
    QV_TRY(rows.Error());
  }

  static constexpr std::string_view kInsert =
      "INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, ?2, ?3, ?4)";
  for (const Deal& d : deals) {
    // The key is present already, since the deal's pipeline was read from a stage that was grouped
    // above.
    const std::vector<const Stage*>& own = byPipeline[d.pipelineId];
    auto find = [&](std::string_view name) -> std::optional<int64_t> {
      for (const Stage* s : own) {
        if (s->name == name) return s->id;
      }
      return std::nullopt;
    };
    struct Move {
      std::optional<int64_t> from, to;
      int64_t at;
    };
    std::vector<Move> moves;
    if (auto it = changes.find(d.id); it != changes.end()) {
      for (const Change& c : it->second) {
        if (!c.body) continue;
        auto names = ParseStageChange(*c.body);
        if (!names) continue;
        moves.push_back({find(names->first), find(names->second), c.at});
      }
    }
    // The first readable change tells where the deal started. Without one, or when its source name
    // is unknown, the current stage stands in.
    int64_t initial = !moves.empty() && moves.front().from ? *moves.front().from : d.stageId;
    QV_TRY(q.Exec(kInsert, d.id, nullptr, initial, d.createdAt));
    for (const Move& m : moves) {
      // An unknown source is stored as NULL, but an event needs a target, so a move to an unknown
      // stage is dropped.
      if (m.to) QV_TRY(q.Exec(kInsert, d.id, m.from, *m.to, m.at));
    }
  }
  return {};
}

}  // namespace qv::db
