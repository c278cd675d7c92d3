/*
 * Keeps the pipelines table and fills the stages table when a pipeline is created. The functions
 * run on the Q they are given and open no transaction of their own, so a caller that needs their
 * several statements to stand together supplies one. Saving and restoring end with a fresh read
 * through PipelinesGet, so the answer is the stored row. Saving and archiving move the default
 * flag through the same helper.
 */
#include "db/pipelines.h"

#include <algorithm>

#include "apperr/error.h"
#include "db/migrate.h"
#include "db/normalize.h"

namespace qv::db {

namespace {

struct PipelineTemplateStage {
  std::string_view Name;
  StageKind Kind;
};
// A new pipeline's stages in board order: open stages, then won, then lost.
struct PipelineTemplate {
  std::string_view Name;
  // Array order becomes the stages' positions.
  std::span<const PipelineTemplateStage> Stages;
};

constexpr PipelineTemplateStage kSales[] = {
    {"Lead", StageKind::Open},        {"Contacted", StageKind::Open}, {"Proposal", StageKind::Open},
    {"Negotiation", StageKind::Open}, {"Won", StageKind::Won},        {"Lost", StageKind::Lost},
};
constexpr PipelineTemplateStage kOnboarding[] = {
    {"Kickoff", StageKind::Open},  {"Discovery", StageKind::Open}, {"Setup", StageKind::Open},
    {"Training", StageKind::Open}, {"Live", StageKind::Won},       {"Stalled", StageKind::Lost},
};
constexpr PipelineTemplateStage kRenewals[] = {
    {"Upcoming", StageKind::Open}, {"In conversation", StageKind::Open}, {"Proposal sent", StageKind::Open},
    {"Renewed", StageKind::Won},   {"Churned", StageKind::Lost},
};
constexpr PipelineTemplate kTemplates[] = {
    {"sales", kSales},
    {"onboarding", kOnboarding},
    {"renewals", kRenewals},
};

// Reads columns by place, so the SELECT lists in PipelinesList and PipelinesGet must keep this
// order.
Result<Pipeline> scanPipeline(const Row& r) {
  Pipeline p;
  int64_t isDefault = 0;
  QV_TRY(r.Scan(p.ID, p.Name, p.Position, isDefault, p.ArchivedAt));
  p.IsDefault = isDefault != 0;
  return p;
}

// One statement sets the flag on one row and clears it on the others. An id without a row would
// leave no default, so callers pass one they have just read or inserted.
Status makeDefault(Q& q, int64_t id) {
  QV_TRY(q.Exec("UPDATE pipelines SET is_default = (id = ?1)", id));
  return {};
}

}  // namespace

Result<std::vector<Pipeline>> PipelinesList(Q& q) {
  return QueryList<Pipeline>(
      q, "SELECT id, name, position, is_default, archived_at FROM pipelines ORDER BY position, id", scanPipeline);
}

Result<Pipeline> PipelinesGet(Q& q, int64_t id) {
  auto r = QueryRow<Pipeline>(q, "SELECT id, name, position, is_default, archived_at FROM pipelines WHERE id = ?1",
                              scanPipeline, id);
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("pipeline"));
  return r;
}

Result<Pipeline> PipelinesSave(Q& q, const PipelineSave& in) {
  std::string name(UnicodeTrim(in.Name));
  if (name.empty()) return Fail(apperr::Validation("Pipeline name is required"));

  int64_t id = 0;
  if (in.ID) {
    // Read first, because an UPDATE that matches no row succeeds silently.
    id = QV_TRY(PipelinesGet(q, *in.ID)).ID;
    QV_TRY(q.Exec("UPDATE pipelines SET name = ?2 WHERE id = ?1", id, name));
  } else {
    std::string_view tmplName = in.Template ? std::string_view(*in.Template) : "sales";
    auto tmpl = std::ranges::find(kTemplates, tmplName, &PipelineTemplate::Name);
    // Checked before the first INSERT, so an unknown template leaves no pipeline behind.
    if (tmpl == std::end(kTemplates)) return Fail(apperr::Validation("Unknown template %s", tmplName));

    // Archived pipelines count too; an empty table gives -1 + 1 = 0.
    int64_t position = QV_TRY(QueryOne<int64_t>(q, "SELECT coalesce(max(position), -1) + 1 FROM pipelines"));
    id = QV_TRY(q.Exec("INSERT INTO pipelines (name, position) VALUES (?1, ?2)", name, position)).lastInsertId;

    int64_t openCount = std::ranges::count(tmpl->Stages, StageKind::Open, &PipelineTemplateStage::Kind);
    int64_t j = 0;
    for (const auto& s : tmpl->Stages) {
      // Won and lost stages reuse the last open index: sales has four open stages, so j = 0..5
      // gives 0, 1, 2, 3, 3, 3.
      int64_t index = std::min(j, std::max<int64_t>(openCount - 1, 0));
      int64_t probability = DefaultProbability(s.Name, AsStr(s.Kind), index, openCount);
      QV_TRY(q.Exec("INSERT INTO stages (name, position, kind, pipeline_id, probability) VALUES (?1, ?2, ?3, ?4, ?5)",
                    s.Name, j, AsStr(s.Kind), id, probability));
      ++j;
    }
  }
  if (in.MakeDefault) QV_TRY(makeDefault(q, id));
  return PipelinesGet(q, id);
}

Result<std::vector<Pipeline>> PipelinesReorder(Q& q, std::span<const int64_t> ids) {
  int64_t i = 0;
  // An unknown id still uses up a position.
  for (int64_t id : ids) QV_TRY(q.Exec("UPDATE pipelines SET position = ?2 WHERE id = ?1", id, i++));
  return PipelinesList(q);
}

Status PipelinesArchive(Q& q, int64_t id) {
  // Read before the update clears is_default; the old flag decides below whether the heir gets it.
  Pipeline p = QV_TRY(PipelinesGet(q, id));
  int64_t open = QV_TRY(QueryOne<int64_t>(q,
                                          "SELECT count(*) FROM deals d JOIN stages s ON s.id = d.stage_id "
                                          "WHERE s.pipeline_id = ?1 AND s.kind = 'open' AND d.deleted_at IS NULL",
                                          id));
  if (open > 0) {
    return Fail(apperr::Conflict("Move or close the %d open deal%s in %s first", open, open == 1 ? "" : "s", p.Name));
  }
  // The first other active pipeline in list order; it inherits the default flag.
  auto heir = QV_TRY(QueryOpt<int64_t>(
      q, "SELECT id FROM pipelines WHERE id <> ?1 AND archived_at IS NULL ORDER BY position, id LIMIT 1", id));
  // Required even when the archived pipeline is not the default.
  if (!heir) return Fail(apperr::Validation("Keep at least one active pipeline"));

  QV_TRY(q.Exec("UPDATE pipelines SET archived_at = ?2, is_default = 0 WHERE id = ?1", id, q.Now()));
  if (p.IsDefault) QV_TRY(makeDefault(q, *heir));
  return {};
}

Result<Pipeline> PipelinesRestore(Q& q, int64_t id) {
  // An unknown id changes nothing here; the read below reports it as not_found.
  QV_TRY(q.Exec("UPDATE pipelines SET archived_at = NULL WHERE id = ?1", id));
  return PipelinesGet(q, id);
}

}  // namespace qv::db
