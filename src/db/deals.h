#pragma once
// Deals: one piece of business with a contact or a company, sitting in one stage of a
// pipeline's board. Creation, change, soft deletion and restore, the board and record-page
// lists, the renewal reminder of recurring deals, and the checks and effects of a deal
// entering a stage (shared with the board moves in moves.h).
//
// Deals are read with `SELECT *` by column name, so columns added later never break the reader.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/stages.h"
#include "json/bind.h"
#include "json/opt.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

enum class DealKind { OneTime, Recurring };
enum class BillingInterval { Month, Year };

// "one_time", "recurring"; "month", "year".
std::string_view AsStr(DealKind k);
std::string_view AsStr(BillingInterval b);

inline void JsonWrite(json::Writer& w, DealKind k) { w.String(AsStr(k)); }
inline void JsonWrite(json::Writer& w, BillingInterval b) { w.String(AsStr(b)); }

// Custom values by field key, as the interface sends them.
using CustomValues = std::map<std::string, json::Value>;

struct Deal {
  int64_t ID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> CompanyID;
  int64_t StageID = 0;
  std::string Title;
  int64_t ValueCents = 0;
  std::string Currency;
  double Position = 0;
  std::optional<int64_t> ExpectedCloseAt;
  std::optional<int64_t> ClosedAt;  // set while the stage is won or lost
  std::optional<std::string> Notes;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> ProbabilityOverride;  // 0..100
  std::optional<int64_t> LostReasonID;
  std::optional<std::string> LostNote;
  // The stored custom values as JSON text, written into the record's JSON as they are;
  // "null" when the stored text is not valid JSON.
  std::string Custom = "null";
  DealKind Kind = DealKind::OneTime;
  std::optional<BillingInterval> Interval;  // recurring deals only
  std::optional<int64_t> RenewalAt;
  std::optional<int64_t> EndsAt;

  bool operator==(const Deal&) const = default;
};

void JsonWrite(json::Writer& w, const Deal& d);

// Input of DealsCreate. A new deal is always one-time; kind, interval, renewal and end dates
// and the probability override are set afterwards with DealsUpdate.
struct DealInput {
  std::string Title;
  int64_t StageID = 0;
  std::optional<int64_t> ContactID;
  std::optional<int64_t> CompanyID;
  int64_t ValueCents = 0;
  std::optional<std::string> Currency;  // absent or blank: the default currency
  std::optional<int64_t> ExpectedCloseAt;
  std::optional<std::string> Notes;
  std::optional<int64_t> LostReasonID;
  std::optional<std::string> LostNote;
  CustomValues Custom;
};

inline void JsonFields(json::Binder& b, DealInput& in) {
  b.Name("db.DealInput")
      .Field("title", in.Title)
      .Field("stageId", in.StageID)
      .Field("contactId", in.ContactID)
      .Field("companyId", in.CompanyID)
      .Field("valueCents", in.ValueCents)
      .Field("currency", in.Currency)
      .Field("expectedCloseAt", in.ExpectedCloseAt)
      .Field("notes", in.Notes)
      .Field("lostReasonId", in.LostReasonID)
      .Field("lostNote", in.LostNote)
      .Field("custom", in.Custom);
}

// Input of DealsUpdate and of moves. Absent members leave their column alone; Opt members
// tell "clear" (null) from "leave" (absent).
struct DealPatch {
  std::optional<std::string> Title;
  std::optional<int64_t> ValueCents;
  std::optional<std::string> Currency;
  json::Opt<int64_t> ContactID;
  json::Opt<int64_t> CompanyID;
  json::Opt<int64_t> ExpectedCloseAt;
  json::Opt<std::string> Notes;
  json::Opt<int64_t> ProbabilityOverride;
  json::Opt<int64_t> LostReasonID;
  json::Opt<std::string> LostNote;
  CustomValues Custom;
  std::optional<std::string> Kind;
  json::Opt<std::string> Interval;  // "month" or "year"; any other text clears
  json::Opt<int64_t> RenewalAt;
  json::Opt<int64_t> EndsAt;
};

inline void JsonFields(json::Binder& b, DealPatch& p) {
  b.Name("db.DealPatch")
      .Field("title", p.Title)
      .Field("valueCents", p.ValueCents)
      .Field("currency", p.Currency)
      .Field("contactId", p.ContactID)
      .Field("companyId", p.CompanyID)
      .Field("expectedCloseAt", p.ExpectedCloseAt)
      .Field("notes", p.Notes)
      .Field("probabilityOverride", p.ProbabilityOverride)
      .Field("lostReasonId", p.LostReasonID)
      .Field("lostNote", p.LostNote)
      .Field("custom", p.Custom)
      .Field("kind", p.Kind)
      .Field("billingInterval", p.Interval)
      .Field("renewalAt", p.RenewalAt)
      .Field("endsAt", p.EndsAt);
}

// [deal id, Unix seconds the deal entered its current stage].
struct DealStageSince {
  int64_t DealID = 0;
  int64_t Since = 0;
  bool operator==(const DealStageSince&) const = default;
};
inline void JsonWrite(json::Writer& w, const DealStageSince& s) {
  w.BeginArray().Int(s.DealID).Int(s.Since).EndArray();
}

// Closed deals stay on the board this long after closing.
inline constexpr int64_t kDealsBoardClosedWindow = 2'592'000;

// The live deal; not_found "deal not found".
Result<Deal> DealsGet(Q& q, int64_t id);
// Live deals that are open or closed within the last 30 days, by stage then position.
Result<std::vector<Deal>> DealsListBoard(Q& q);
// For the board's deals: when each entered its current stage (its creation when no history
// row leads there). No order.
Result<std::vector<DealStageSince>> DealsStageSince(Q& q);
// Live deals of the contact, newest first.
// The contact page's deals: on the live-deal contact index.
inline constexpr std::string_view kDealsForContactSQL =
    "SELECT * FROM deals WHERE contact_id = ?1 AND deleted_at IS NULL ORDER BY created_at DESC";
Result<std::vector<Deal>> DealsListForContact(Q& q, int64_t contactId);
// Live deals of the company or of its contacts, newest first.
Result<std::vector<Deal>> DealsListForCompany(Q& q, int64_t companyId);
// Live deals in the order of ids; missing or deleted ids are skipped, repeats repeated.
Result<std::vector<Deal>> DealsByIDs(Q& q, std::span<const int64_t> ids);

// Creates a deal at the bottom of its stage's column. defaultCurrency (the setting
// `currency`) is used when the input gives none.
Result<Deal> DealsCreate(Q& q, std::string_view defaultCurrency, const DealInput& in);
// The same with the setting `currency` read in the caller's transaction as the default.
Result<Deal> DealsCreate(Q& q, const DealInput& in);
// Applies the present members of the patch; never changes the stage, position or closedAt.
Result<Deal> DealsUpdate(Q& q, int64_t id, const DealPatch& patch);
Status DealsSoftDelete(Q& q, int64_t id);
Result<Deal> DealsRestore(Q& q, int64_t id);

// The keys of a stage's required list that are not filled, in the list's order: `value`
// (below 1 cent), `expectedClose`, `contact`, `company`, and "custom:" + key (no entry, or
// null, "" or []). Other keys are never missing.
std::vector<std::string> DealsMissingRequired(std::span<const std::string> required, int64_t valueCents,
                                              std::optional<int64_t> expectedCloseAt, std::optional<int64_t> contactId,
                                              std::optional<int64_t> companyId, const json::Value& custom);

// ---- shared with moves ------------------------------------------------------

// Currency code: the given text trimmed and upper-cased, else the fallback unchanged; must
// be three ASCII letters ("%s is not a 3-letter currency code").
Result<std::string> dealsCurrency(std::optional<std::string_view> given, std::string_view fallback);
// The entry checks: required_fields, then lost_reason_required.
Status dealsCheckEntry(const Stage& target, std::string_view title, int64_t valueCents,
                       std::optional<int64_t> expectedCloseAt, std::optional<int64_t> contactId,
                       std::optional<int64_t> companyId, const json::Value& custom,
                       std::optional<int64_t> lostReasonId);
// One stage history row (from is null for a new deal).
Status dealsStageEvent(Q& q, int64_t dealId, std::optional<int64_t> fromStageId, int64_t toStageId);
// A won stage makes the contact a customer; the contact is rescored for every kind.
Status dealsAfterChange(Q& q, StageKind kind, const Deal& d);
// Rule events and plan starts or stops of a deal entering a stage.
Status dealsPlanHooks(Q& q, StageKind kind, const Deal& d);

}  // namespace qv::db
