/*
 * Picks the contacts to work on now and moves contacts between lifecycles. Qualifying and
 * archiving both check that the contact exists and then go through LeadsSetLifecycle, which does
 * the actual write. Qualifying builds a deal from the contact, the chosen stage and the patch
 * before it touches the contact. The functions work on the caller's Q, so the steps of one call
 * share whatever transaction the caller opened.
 */
#include "db/leads.h"

#include "apperr/error.h"
#include "db/contacts.h"
#include "db/normalize.h"
#include "db/scoring.h"
#include "db/settings.h"
#include "db/stages.h"

namespace qv::db {

namespace {

// Position is the enum's value: AsStr indexes with it and LifecycleParse casts the index back, so
// a new word needs the same place in the enum and a larger loop bound.
constexpr std::string_view kLifecycleWords[] = {"lead", "qualified", "customer", "archived"};

}  // namespace

std::string_view AsStr(Lifecycle l) { return kLifecycleWords[static_cast<int>(l)]; }

Result<Lifecycle> LifecycleParse(std::string_view s) {
  for (int i = 0; i < 4; ++i)
    if (kLifecycleWords[i] == s) return static_cast<Lifecycle>(i);
  return Fail(apperr::Validation("Unknown lifecycle %s", s));
}

Result<std::vector<int64_t>> LeadsInboxIDs(Q& q) {
  // One statement: the partial index on (lifecycle, score DESC, created_at DESC, id DESC) over
  // live contacts gives the order, and the scheduled contacts are collected once.
  return QueryCol<int64_t>(q,
                           "SELECT id FROM contacts WHERE deleted_at IS NULL AND lifecycle = 'lead' AND id NOT IN "
                           "(SELECT contact_id FROM followups WHERE contact_id IS NOT NULL AND done_at IS NULL AND "
                           "deleted_at IS NULL AND due_at > ?1) "
                           "ORDER BY score DESC, created_at DESC, id DESC",
                           q.Now());
}

Status LeadsSetLifecycle(Q& q, int64_t contactId, std::string_view lifecycle, std::optional<std::string_view> reason) {
  Lifecycle l = QV_TRY(LifecycleParse(lifecycle));
  if (l != Lifecycle::Archived) reason.reset();
  QV_TRY(q.Exec("UPDATE contacts SET lifecycle = ?2, archived_reason = ?3, updated_at = ?4 WHERE id = ?1", contactId,
                AsStr(l), reason, q.Now()));
  return {};
}

Result<Deal> LeadsQualify(Q& q, int64_t contactId, std::optional<std::string_view> dealTitle,
                          const std::optional<DealPatch>& patch, std::string_view defaultCurrency) {
  Contact c = QV_TRY(ContactsGet(q, contactId));
  int64_t pipelineId = QV_TRY(QueryOne<int64_t>(
      q, "SELECT id FROM pipelines WHERE archived_at IS NULL ORDER BY is_default DESC, position LIMIT 1"));
  std::optional<int64_t> stageId;
  // Stage order comes from StagesInPipeline; a won or lost stage listed ahead of the first open
  // one is passed over.
  for (const Stage& s : QV_TRY(StagesInPipeline(q, pipelineId))) {
    if (s.Kind == StageKind::Open) {
      stageId = s.ID;
      break;
    }
  }
  if (!stageId) return Fail(apperr::Validation("The default pipeline has no open stage"));

  DealInput in;
  std::string_view title = dealTitle ? UnicodeTrim(*dealTitle) : std::string_view();
  in.Title = title.empty() ? c.Name + " deal" : std::string(title);
  in.StageID = *stageId;
  in.ContactID = contactId;
  in.CompanyID = c.CompanyID;
  if (patch) {
    // HasValue is false for a cleared field as well as an absent one, so clearing in the patch
    // keeps the contact and company set above.
    if (patch->ContactID.HasValue()) in.ContactID = patch->ContactID.Val;
    if (patch->CompanyID.HasValue()) in.CompanyID = patch->CompanyID.Val;
    in.ValueCents = patch->ValueCents.value_or(0);
    in.Currency = patch->Currency;
    if (patch->ExpectedCloseAt.HasValue()) in.ExpectedCloseAt = patch->ExpectedCloseAt.Val;
    in.Custom = patch->Custom;
  }
  Deal d = QV_TRY(DealsCreate(q, defaultCurrency, in));
  // Runs after the deal exists, so a refused deal returns before the contact changes. The contact
  // qualified is contactId, even when the patch put another contact on the deal.
  QV_TRY(LeadsSetLifecycle(q, contactId, AsStr(Lifecycle::Qualified), std::nullopt));
  QV_TRY(ScoringRecomputeContact(q, contactId));
  return d;
}

Result<Deal> LeadsQualify(Q& q, int64_t contactId, std::optional<std::string_view> dealTitle,
                          const std::optional<DealPatch>& patch) {
  std::string currency = QV_TRY(SettingsGet(q, "currency"));
  return LeadsQualify(q, contactId, dealTitle, patch, currency);
}

Status LeadsArchive(Q& q, int64_t contactId, std::optional<std::string_view> reason) {
  // Called for its failure alone: the UPDATE in LeadsSetLifecycle can't tell a missing contact
  // from a changed one.
  QV_TRY(ContactsGet(q, contactId));
  std::optional<std::string_view> r;
  if (reason) {
    std::string_view t = UnicodeTrim(*reason);
    if (!t.empty()) r = t;
  }
  return LeadsSetLifecycle(q, contactId, AsStr(Lifecycle::Archived), r);
}

}  // namespace qv::db
