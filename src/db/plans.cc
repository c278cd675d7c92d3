#include "db/plans.h"

#include <unordered_map>

namespace qv::db {

Result<std::vector<Plan>> PlansList(Q& q) {
  auto plans = QV_TRY(QueryList<Plan>(q, "SELECT id, name, description, mode FROM plans ORDER BY name COLLATE NOCASE, id",
                                      [](const Row& r) -> Result<Plan> {
                                        Plan p;
                                        int64_t id = 0;
                                        QV_TRY(r.Scan(id, p.Name, p.Description, p.Mode));
                                        p.ID = id;
                                        return p;
                                      }));
  if (plans.empty()) return plans;
  std::unordered_map<int64_t, Plan*> byId;
  byId.reserve(plans.size());
  for (auto& p : plans) byId.emplace(*p.ID, &p);

  // Steps and stage links of every plan in one statement each, handed out by plan id.
  auto steps = QV_TRY(q.Query(
      "SELECT plan_id, id, kind, title, delay_days, delay_from, business_days, template_id FROM plan_steps "
      "ORDER BY plan_id, position, id"));
  while (steps.Next()) {
    int64_t planId = 0, id = 0;
    Step s;
    QV_TRY(steps.row().Scan(planId, id, s.Kind, s.Title, s.DelayDays, s.DelayFrom, s.BusinessDays, s.TemplateID));
    s.ID = id;
    if (auto it = byId.find(planId); it != byId.end()) it->second->Steps.push_back(std::move(s));
  }
  QV_TRY(steps.Error());

  auto links = QV_TRY(q.Query("SELECT plan_id, stage_id FROM stage_plans ORDER BY plan_id, stage_id"));
  while (links.Next()) {
    int64_t planId = 0, stageId = 0;
    QV_TRY(links.row().Scan(planId, stageId));
    if (auto it = byId.find(planId); it != byId.end()) it->second->StageIDs.push_back(stageId);
  }
  QV_TRY(links.Error());
  return plans;
}

Result<std::vector<Run>> PlansRunsRecent(Q& q) {
  return QueryList<Run>(
      q,
      "SELECT id, plan_id, contact_id, deal_id, status, stop_reason, started_at, ended_at FROM plan_runs "
      "WHERE status = 'running' OR ended_at >= ?1 ORDER BY id",
      [](const Row& r) -> Result<Run> {
        Run run;
        QV_TRY(r.Scan(run.ID, run.PlanID, run.ContactID, run.DealID, run.Status, run.StopReason, run.StartedAt,
                      run.EndedAt));
        return run;
      },
      Now() - kPlansRecentSeconds);
}

}  // namespace qv::db
