/*
 * Reads and writes deal rows in SQLite and carries out what follows from a change: stage history,
 * automation events, contact scoring and the renewal reminder. Reads pass rows through one reader
 * that matches columns by name. Creating, updating and restoring write first and then fetch the
 * row again with DealsGet, so the returned deal shows what was stored. These functions work inside
 * the caller's Q and stop at the first error, sometimes after earlier statements have run, so the
 * caller's transaction has to undo those.
 */
#include "db/deals.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "apperr/error.h"
#include "db/dealsboard.h"
#include "db/ids.h"
#include "db/automation.h"
#include "db/fieldvalues.h"
#include "db/normalize.h"
#include "db/scoring.h"
#include "db/settings.h"
#include "json/json.h"

namespace qv::db {

namespace {

// ---- reading rows by column name --------------------------------------------

enum class Col : int8_t {
  // Stands for a result column with no matching Deal field, which the reader skips. It is -1, so a
  // zero-initialised Col is ID, not None.
  None = -1,
  ID,
  ContactID,
  CompanyID,
  StageID,
  Title,
  ValueCents,
  Currency,
  Position,
  ExpectedCloseAt,
  ClosedAt,
  Notes,
  CreatedAt,
  UpdatedAt,
  ProbabilityOverride,
  LostReasonID,
  LostNote,
  Custom,
  Kind,
  BillingInterval,
  RenewalAt,
  EndsAt,
};

// A new Deal column needs an entry here, a Col value and a case in DealReader. Without the entry
// the column is skipped without an error and the field keeps its default. The size must match the
// number of entries: a larger one would add pairs with an empty name and Col::ID.
constexpr std::array<std::pair<std::string_view, Col>, 21> kColumns{{
    {"id", Col::ID},
    {"contact_id", Col::ContactID},
    {"company_id", Col::CompanyID},
    {"stage_id", Col::StageID},
    {"title", Col::Title},
    {"value_cents", Col::ValueCents},
    {"currency", Col::Currency},
    {"position", Col::Position},
    {"expected_close_at", Col::ExpectedCloseAt},
    {"closed_at", Col::ClosedAt},
    {"notes", Col::Notes},
    {"created_at", Col::CreatedAt},
    {"updated_at", Col::UpdatedAt},
    {"probability_override", Col::ProbabilityOverride},
    {"lost_reason_id", Col::LostReasonID},
    {"lost_note", Col::LostNote},
    {"custom", Col::Custom},
    {"kind", Col::Kind},
    {"billing_interval", Col::BillingInterval},
    {"renewal_at", Col::RenewalAt},
    {"ends_at", Col::EndsAt},
}};

// Reads deal rows by column name. The name-to-field map is built from the first row and
// reused for the rest of the statement's rows; unknown columns are skipped.
class DealReader {
 public:
  Result<Deal> operator()(const Row& r) {
    // An empty map means that no row has been read yet, so the name lookup runs once per reader.
    // Later rows must have the same columns in the same order.
    if (map_.empty()) {
      map_.resize(size_t(r.ColumnCount()), Col::None);
      for (int i = 0; i < r.ColumnCount(); ++i) {
        std::string_view name = r.ColumnName(i);
        for (const auto& [n, c] : kColumns) {
          if (n == name) map_[size_t(i)] = c;
        }
      }
    }
    Deal d;
    // These defaults stand when the statement does not return the column: custom is still valid
    // JSON text, and an empty kind reads as one-time.
    std::string kind, custom = "null";
    std::optional<std::string> interval;
    // If two result columns shared a name, both would be read and the later would win. The joined
    // queries below select d.* so that a contact's id cannot overwrite the deal's.
    for (int i = 0; i < int(map_.size()); ++i) {
      Status st;
      switch (map_[size_t(i)]) {
        case Col::None: break;
        case Col::ID: st = r.ScanAt(i, d.ID); break;
        case Col::ContactID: st = r.ScanAt(i, d.ContactID); break;
        case Col::CompanyID: st = r.ScanAt(i, d.CompanyID); break;
        case Col::StageID: st = r.ScanAt(i, d.StageID); break;
        case Col::Title: st = r.ScanAt(i, d.Title); break;
        case Col::ValueCents: st = r.ScanAt(i, d.ValueCents); break;
        case Col::Currency: st = r.ScanAt(i, d.Currency); break;
        case Col::Position: st = r.ScanAt(i, d.Position); break;
        case Col::ExpectedCloseAt: st = r.ScanAt(i, d.ExpectedCloseAt); break;
        case Col::ClosedAt: st = r.ScanAt(i, d.ClosedAt); break;
        case Col::Notes: st = r.ScanAt(i, d.Notes); break;
        case Col::CreatedAt: st = r.ScanAt(i, d.CreatedAt); break;
        case Col::UpdatedAt: st = r.ScanAt(i, d.UpdatedAt); break;
        case Col::ProbabilityOverride: st = r.ScanAt(i, d.ProbabilityOverride); break;
        case Col::LostReasonID: st = r.ScanAt(i, d.LostReasonID); break;
        case Col::LostNote: st = r.ScanAt(i, d.LostNote); break;
        case Col::Custom: st = r.ScanAt(i, custom); break;
        case Col::Kind: st = r.ScanAt(i, kind); break;
        case Col::BillingInterval: st = r.ScanAt(i, interval); break;
        case Col::RenewalAt: st = r.ScanAt(i, d.RenewalAt); break;
        case Col::EndsAt: st = r.ScanAt(i, d.EndsAt); break;
      }
      // The first column that fails to scan ends the row with its error. For a skipped column st
      // is still the default success.
      QV_TRY(st);
    }
    d.Kind = kind == "recurring" ? DealKind::Recurring : DealKind::OneTime;
    // A NULL interval, or text other than these two words, equals neither and leaves d.Interval
    // empty.
    if (interval == "month")
      d.Interval = BillingInterval::Month;
    else if (interval == "year")
      d.Interval = BillingInterval::Year;
    // The schema keeps custom valid; a damaged row reads as null rather than failing.
    d.Custom = json::Parse(custom) ? std::move(custom) : "null";
    return d;
  }

 private:
  // Indexed by result column position, giving the field to fill. It is tied to one statement's
  // column order, so a reader must not be reused for another query.
  std::vector<Col> map_;
};

template <class... A>
Result<std::vector<Deal>> listDeals(Q& q, std::string_view sql, const A&... args) {
  // Each call builds a new DealReader, so a column map never carries over from one statement to
  // the next.
  return QueryList<Deal>(q, sql, DealReader{}, args...);
}

// ---- small helpers -----------------------------------------------------------

std::optional<std::string> trimmedOrNull(const std::optional<std::string>& s) {
  // Absent text and text of blanks both end up as SQL NULL, so a note of "  \t " is stored the
  // same way as no note.
  if (!s) return std::nullopt;
  std::string_view t = UnicodeTrim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Upper case, character by character (ill-formed bytes kept as they are).
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one whole character and sets c negative for an ill-formed sequence. The
    // bytes from start to i are then the ones to copy unchanged.
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      out.append(s.substr(size_t(start), size_t(i - start)));
      continue;
    }
    // This maps one code point to one code point, so the number of characters stays the same,
    // though their length in bytes may differ.
    c = u_toupper(c);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    // The unsafe macro does no bounds check. It needs none here, because buf holds the longest
    // UTF-8 form of a code point.
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, size_t(len));
  }
  return out;
}

// The length is in bytes, so "ÉUR" with its four bytes fails at once. Lower case is accepted
// because dealsCurrency passes its fallback on without changing its case.
bool isCurrencyCode(std::string_view s) {
  return s.size() == 3 &&
         std::ranges::all_of(s, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// A required custom entry counts as filled unless it is null, "" or [].
bool filled(const json::Value& v) {
  if (v.IsNull()) return false;
  // Judged as it will be stored: text is trimmed, and blank text is stored as no value.
  if (v.IsString()) return !UnicodeTrim(v.AsString()).empty();
  if (v.IsArray()) return v.size() != 0;
  // Numbers, booleans and objects count as filled whatever they hold, so 0, false and {} satisfy a
  // required field.
  return true;
}

// Gives DealsMissingRequired the raw input as a JSON object, so a new deal can be checked before a
// row exists.
json::Value asObject(const CustomValues& m) {
  json::Value o = json::Value::MakeObject();
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

// Runs an update whose SQL takes the id as ?1 and the new value as ?2. An id that matches no row
// is not reported, so the caller must first know that the deal exists.
Status setKeyed(Q& q, std::string_view sql, int64_t id, const db::Arg& v) {
  const Arg args[] = {Arg(id), v};
  QV_TRY(q.ExecA(sql, Args(args, 2)));
  return {};
}

// The setting renewalReminderDays: 30 when it does not parse, 0 when negative.
Result<int64_t> reminderDays(Q& q) {
  std::string s = QV_TRY(SettingsGet(q, "renewalReminderDays"));
  int64_t days = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), days, 10);
  // The second test demands that the whole text was used. "7" gives 7, while "7 days", " 7", an
  // empty text and a number too large for int64_t all give 30.
  if (ec != std::errc() || p != s.data() + s.size()) return int64_t{30};
  return std::max<int64_t>(days, 0);
}

// Creates, moves or removes the follow-up that reminds of a recurring deal's renewal.
Status syncRenewalFollowup(Q& q, int64_t dealId) {
  // The members are scanned by position, so their order in the Scan call must follow the SELECT
  // list.
  struct Row0 {
    std::string title;
    std::optional<int64_t> contactId;
    std::string kind;
    std::optional<int64_t> renewalAt, endsAt, followupId;
  };
  // Reads the row as it stands now, so DealsUpdate has to write kind, dates and title before it
  // calls this.
  auto d = QV_TRY(QueryRow<Row0>(
      q, "SELECT title, contact_id, kind, renewal_at, ends_at, renewal_followup_id FROM deals WHERE id = ?1",
      [](const Row& r) -> Result<Row0> {
        Row0 x;
        QV_TRY(r.Scan(x.title, x.contactId, x.kind, x.renewalAt, x.endsAt, x.followupId));
        return x;
      },
      dealId));
  // Stays empty when the deal has no linked follow-up or the linked one is done or deleted. A
  // finished reminder is therefore left as it is, and a new one is inserted if still wanted.
  std::optional<int64_t> open;
  if (d.followupId) {
    open = QV_TRY(QueryOpt<int64_t>(
        q, "SELECT id FROM followups WHERE id = ?1 AND done_at IS NULL AND deleted_at IS NULL", *d.followupId));
  }
  // An end date, past or future, stops the reminder, because the deal is not going to renew.
  bool wanted = d.kind == "recurring" && d.renewalAt && !d.endsAt;
  int64_t now = q.Now();
  if (wanted) {
    int64_t days = QV_TRY(reminderDays(q));
    // Due that many days of 86400 seconds before the renewal, but not in the past. With 30 days of
    // notice and a renewal 10 days away the result would be 20 days ago, so now is used.
    int64_t due = std::max(*d.renewalAt - days * 86400, now);
    std::string note = "Renewal coming up: " + d.title;
    if (open) {
      // Clearing notified_at lets a reminder that has already fired do so again at its new time.
      QV_TRY(q.Exec("UPDATE followups SET due_at = ?2, note = ?3, notified_at = NULL WHERE id = ?1", *open, due, note));
    } else {
      auto r = QV_TRY(q.Exec("INSERT INTO followups (contact_id, deal_id, due_at, note) VALUES (?1, ?2, ?3, ?4)",
                             d.contactId, dealId, due, note));
      // The link is how the next call finds this follow-up. Without it, each later change would
      // insert another reminder.
      QV_TRY(q.Exec("UPDATE deals SET renewal_followup_id = ?2 WHERE id = ?1", dealId, r.lastInsertId));
    }
  } else if (open) {
    // This branch is reached only with an open reminder. One that is already done keeps its row
    // and its link when the deal stops needing reminders.
    QV_TRY(q.Exec("UPDATE followups SET deleted_at = ?2 WHERE id = ?1", *open, now));
    QV_TRY(q.Exec("UPDATE deals SET renewal_followup_id = NULL WHERE id = ?1", dealId));
  }
  return {};
}

}  // namespace

// The same words are stored in the deals table and compared in DealReader and in the SQL of
// DealsUpdate, so a change here must be made there as well.
std::string_view AsStr(DealKind k) { return k == DealKind::Recurring ? "recurring" : "one_time"; }
std::string_view AsStr(BillingInterval b) { return b == BillingInterval::Year ? "year" : "month"; }

// Custom is written raw, without escaping or checking. That relies on it being valid JSON, which
// DealReader ensures by putting "null" in place of damaged text.
void JsonWrite(json::Writer& w, const Deal& d) {
  w.BeginObject()
      .Member("id", d.ID)
      .Member("contactId", d.ContactID)
      .Member("companyId", d.CompanyID)
      .Member("stageId", d.StageID)
      .Member("title", d.Title)
      .Member("valueCents", d.ValueCents)
      .Member("currency", d.Currency)
      .Member("position", d.Position)
      .Member("expectedCloseAt", d.ExpectedCloseAt)
      .Member("closedAt", d.ClosedAt)
      .Member("notes", d.Notes)
      .Member("createdAt", d.CreatedAt)
      .Member("updatedAt", d.UpdatedAt)
      .Member("probabilityOverride", d.ProbabilityOverride)
      .Member("lostReasonId", d.LostReasonID)
      .Member("lostNote", d.LostNote)
      .Key("custom")
      .Raw(d.Custom)
      .Member("kind", d.Kind)
      .Member("billingInterval", d.Interval)
      .Member("renewalAt", d.RenewalAt)
      .Member("endsAt", d.EndsAt)
      .EndObject();
}

// ---- shared with moves ----------------------------------------------------------

Result<std::string> dealsCurrency(std::optional<std::string_view> given, std::string_view fallback) {
  std::string code;
  if (given) code = upper(UnicodeTrim(*given));
  // Blank input is treated like absent input. The fallback keeps its case, so a stored "usd" stays
  // "usd", while a given "usd" becomes "USD".
  if (code.empty()) code = std::string(fallback);
  // The fallback is checked too, so a default such as "dollars" makes the call fail instead of
  // being stored.
  if (!isCurrencyCode(code)) return Fail(apperr::Validation("%s is not a 3-letter currency code", code));
  return code;
}

std::vector<std::string> DealsMissingRequired(std::span<const std::string> required, int64_t valueCents,
                                              std::optional<int64_t> expectedCloseAt, std::optional<int64_t> contactId,
                                              std::optional<int64_t> companyId, const json::Value& custom) {
  std::vector<std::string> missing;
  for (const std::string& key : required) {
    // A key that matches none of the branches leaves this false, which is why unknown keys are
    // never reported.
    bool miss = false;
    if (key == "value")
      miss = valueCents < 1;
    else if (key == "expectedClose")
      miss = !expectedCloseAt;
    else if (key == "contact")
      miss = !contactId;
    else if (key == "company")
      miss = !companyId;
    else if (key.starts_with(kStageCustomPrefix)) {
      std::string_view field = std::string_view(key).substr(kStageCustomPrefix.size());
      const json::Value* v = nullptr;
      // A custom value that is not an object, such as null, leaves v unset, so each required
      // custom key counts as missing.
      if (custom.IsObject()) {
        // Exact keys only: custom field keys are case-sensitive.
        for (const auto& m : custom.Members()) {
          if (m.key == field) v = &m.value;
        }
      }
      miss = !v || !filled(*v);
    }
    if (miss) missing.push_back(key);
  }
  return missing;
}

// Gates entry into a stage and writes nothing, so it can run before a change. Missing fields are
// reported before a missing lost reason, and a caller lacking both learns of the reason only after
// filling the fields.
Status dealsCheckEntry(const Stage& target, std::string_view title, int64_t valueCents,
                       std::optional<int64_t> expectedCloseAt, std::optional<int64_t> contactId,
                       std::optional<int64_t> companyId, const json::Value& custom,
                       std::optional<int64_t> lostReasonId) {
  auto missing = DealsMissingRequired(target.Required, valueCents, expectedCloseAt, contactId, companyId, custom);
  if (!missing.empty()) {
    std::string msg = target.Name + " needs ";
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) msg += ", ";
      msg += missing[i];
    }
    // The keys travel in the error beside the text, with the "custom:" prefix kept, so the
    // interface can point at the fields.
    return Fail(apperr::NewStage(apperr::code::kRequiredFields, std::move(msg), target.ID, std::move(missing)));
  }
  if (target.Kind == StageKind::Lost && !lostReasonId) {
    return Fail(apperr::NewStage(apperr::code::kLostReasonRequired, "Choose why " + std::string(title) + " was lost",
                                 target.ID));
  }
  return {};
}

// DealsStageSince takes the time a deal entered its stage from these rows and falls back to the
// creation time, so a stage change without a row here would show a wrong time.
Status dealsStageEvent(Q& q, int64_t dealId, std::optional<int64_t> fromStageId, int64_t toStageId) {
  QV_TRY(q.Exec("INSERT INTO deal_stage_events (deal_id, from_stage_id, to_stage_id, at) VALUES (?1, ?2, ?3, ?4)",
                dealId, fromStageId, toStageId, q.Now()));
  return {};
}

// The lifecycle is written before the rescoring, so the recompute reads the contact as already a
// customer. A deal without a contact, even one with a company, has nothing to do here.
Status dealsAfterChange(Q& q, StageKind kind, const Deal& d) {
  if (!d.ContactID) return {};
  if (kind == StageKind::Won) QV_TRY(q.Exec("UPDATE contacts SET lifecycle = 'customer' WHERE id = ?1", *d.ContactID));
  QV_TRY(ScoringRecomputeContact(q, *d.ContactID));
  return {};
}

// Call this after dealsAfterChange, so that rules see the contact's new lifecycle. The general
// stage event goes first, then won or lost, then the plans. An error in a rule keeps the later
// steps from running.
Status dealsPlanHooks(Q& q, StageKind kind, const Deal& d) {
  AutomationHooks& a = Automation(q);
  QV_TRY(a.RulesOnEvent(q, "deal_stage_entered", "deal", d.ID, d.StageID));
  if (kind == StageKind::Won) QV_TRY(a.RulesOnEvent(q, "deal_won", "deal", d.ID, std::nullopt));
  if (kind == StageKind::Lost) QV_TRY(a.RulesOnEvent(q, "deal_lost", "deal", d.ID, std::nullopt));
  // A closed stage stops the plans running for the deal, while an open one may start those tied to
  // that stage.
  switch (kind) {
    case StageKind::Won: QV_TRY(a.PlansStopMatching(q, std::nullopt, d.ID, "The deal was won")); break;
    case StageKind::Lost: QV_TRY(a.PlansStopMatching(q, std::nullopt, d.ID, "The deal was lost")); break;
    case StageKind::Open: QV_TRY(a.PlansOnStageEnter(q, d.ID, d.ContactID, d.StageID)); break;
  }
  return {};
}

// ---- reads ------------------------------------------------------------------------

Result<Deal> DealsGet(Q& q, int64_t id) {
  auto r = QueryRow<Deal>(q, "SELECT * FROM deals WHERE id = ?1 AND deleted_at IS NULL", DealReader{}, id);
  // Only a missing row becomes not_found. Other database errors go back as they are, so a failed
  // read is not mistaken for a deleted deal.
  if (!r && r.error().Is(Err::Kind::NoRows)) return Fail(apperr::NotFound("deal"));
  return r;
}

Result<std::vector<Deal>> DealsListBoard(Q& q) {
  const bool indexed = QV_TRY(DealsBoardIndexed(q));
  // The bound value is the oldest closing time still shown: now less 2,592,000 seconds, which is
  // 30 days.
  return listDeals(q, indexed ? kDealsBoardSQL : kDealsBoardPlainSQL, q.Now() - kDealsBoardClosedWindow);
}

// True only when both indexes exist. With one or none, the board queries use their plain form.
Result<bool> DealsBoardIndexed(Q& q) {
  return QueryOne<bool>(q,
                        "SELECT count(*) = 2 FROM sqlite_schema WHERE type = 'index' AND name IN "
                        "('idx_deals_board_open', 'idx_deals_closed_live')");
}

Result<std::vector<DealStageSince>> DealsStageSince(Q& q) {
  const bool indexed = QV_TRY(DealsBoardIndexed(q));
  // Uses the same index test and the same cutoff as DealsListBoard, so that both cover the same
  // deals.
  return QueryList<DealStageSince>(
      q, indexed ? kDealsStageSinceSQL : kDealsStageSincePlainSQL,
      [](const Row& r) -> Result<DealStageSince> {
        DealStageSince s;
        QV_TRY(r.ScanAt(0, s.DealID));
        QV_TRY(r.ScanAt(1, s.Since));
        return s;
      },
      q.Now() - kDealsBoardClosedWindow);
}

Result<std::vector<Deal>> DealsListForContact(Q& q, int64_t contactId) {
  return listDeals(q, kDealsForContactSQL, contactId);
}

Result<std::vector<Deal>> DealsListForCompany(Q& q, int64_t companyId) {
  // The left join keeps deals without a contact. A deal that matches through its own company and
  // through its contact's still appears once, because it joins at most one contact.
  return listDeals(q,
                   "SELECT d.* FROM deals d LEFT JOIN contacts c ON c.id = d.contact_id "
                   "WHERE d.deleted_at IS NULL AND (d.company_id = ?1 OR c.company_id = ?1) "
                   "ORDER BY d.created_at DESC",
                   companyId);
}

Result<std::vector<Deal>> DealsByIDs(Q& q, std::span<const int64_t> ids) {
  if (ids.empty()) return std::vector<Deal>{};
  // One statement over the id list (in its order, repeats kept) instead of one per id.
  const std::string list = IdsJSON(ids);
  // In json_each the key is the position in the array, so ids [3,1,3] return deals 3, 1 and 3 in
  // that order.
  return listDeals(q,
                   "SELECT d.* FROM json_each(?1) j JOIN deals d ON d.id = j.value "
                   "WHERE d.deleted_at IS NULL ORDER BY j.key",
                   list);
}

// ---- writes -----------------------------------------------------------------------

Result<Deal> DealsCreate(Q& q, const DealInput& in) {
  std::string currency = QV_TRY(SettingsGet(q, "currency"));
  return DealsCreate(q, currency, in);
}

Result<Deal> DealsCreate(Q& q, std::string_view defaultCurrency, const DealInput& in) {
  std::string title(UnicodeTrim(in.Title));
  if (title.empty()) return Fail(apperr::Validation("Deal title is required"));
  Stage stage = QV_TRY(StagesGet(q, in.StageID));
  // Judges the raw input, before the value is raised to 0 and before custom values are converted
  // for storage.
  QV_TRY(dealsCheckEntry(stage, title, in.ValueCents, in.ExpectedCloseAt, in.ContactID, in.CompanyID,
                         asObject(in.Custom), in.LostReasonID));
  // The highest live position plus 1: an empty column gives 1, and one whose last deal sits at 7.5
  // gives 8.5. Deleted deals do not count.
  double position =
      QV_TRY(QueryOne<double>(
          q, "SELECT coalesce(max(position), 0) FROM deals WHERE stage_id = ?1 AND deleted_at IS NULL", in.StageID)) +
      1;
  std::optional<int64_t> closedAt;
  if (IsClosed(stage.Kind)) closedAt = q.Now();
  std::optional<std::string_view> given;
  if (in.Currency) given = *in.Currency;
  std::string currency = QV_TRY(dealsCurrency(given, defaultCurrency));

  auto ins = QV_TRY(
      q.Exec("INSERT INTO deals (contact_id, company_id, stage_id, title, value_cents, currency, position, "
             "expected_close_at, closed_at, notes, lost_reason_id, lost_note) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
             in.ContactID, in.CompanyID, in.StageID, title, std::max<int64_t>(in.ValueCents, 0), currency, position,
             in.ExpectedCloseAt, closedAt, trimmedOrNull(in.Notes), in.LostReasonID, trimmedOrNull(in.LostNote)));
  int64_t id = ins.lastInsertId;
  // Custom values need the new id, so they are stored after the insert. A value refused here fails
  // the call with the deal row already written.
  QV_TRY(FieldsSetValues(q, FieldsEntity::Deal, id, in.Custom));
  // Read after the custom values, so d.Custom holds them as stored. Changes that the rules below
  // make to the row do not show in the returned deal.
  Deal d = QV_TRY(DealsGet(q, id));

  QV_TRY(dealsStageEvent(q, id, std::nullopt, stage.ID));
  // Runs before dealsAfterChange, so a rule on creation still sees the contact's old lifecycle
  // even when the deal starts out won.
  QV_TRY(Automation(q).RulesOnEvent(q, "deal_created", "deal", id, std::nullopt));
  QV_TRY(dealsAfterChange(q, stage.Kind, d));
  QV_TRY(dealsPlanHooks(q, stage.Kind, d));
  return d;
}

Result<Deal> DealsUpdate(Q& q, int64_t id, const DealPatch& p) {
  // Refuses missing and deleted deals before the first update. This copy also keeps the old
  // currency and contact, both needed further down.
  Deal d = QV_TRY(DealsGet(q, id));
  if (p.Title) {
    std::string title(UnicodeTrim(*p.Title));
    if (title.empty()) return Fail(apperr::Validation("Deal title is required"));
    QV_TRY(setKeyed(q, "UPDATE deals SET title = ?2 WHERE id = ?1", id, title));
  }
  if (p.ValueCents) {
    QV_TRY(setKeyed(q, "UPDATE deals SET value_cents = ?2 WHERE id = ?1", id, std::max<int64_t>(*p.ValueCents, 0)));
  }
  if (p.Currency) {
    // A blank code falls back to the deal's own currency, not to the default setting.
    std::string currency = QV_TRY(dealsCurrency(*p.Currency, d.Currency));
    QV_TRY(setKeyed(q, "UPDATE deals SET currency = ?2 WHERE id = ?1", id, currency));
  }
  if (p.ContactID.Set) QV_TRY(setKeyed(q, "UPDATE deals SET contact_id = ?2 WHERE id = ?1", id, p.ContactID.Val));
  if (p.CompanyID.Set) QV_TRY(setKeyed(q, "UPDATE deals SET company_id = ?2 WHERE id = ?1", id, p.CompanyID.Val));
  if (p.ExpectedCloseAt.Set) {
    QV_TRY(setKeyed(q, "UPDATE deals SET expected_close_at = ?2 WHERE id = ?1", id, p.ExpectedCloseAt.Val));
  }
  if (p.Notes.Set) QV_TRY(setKeyed(q, "UPDATE deals SET notes = ?2 WHERE id = ?1", id, trimmedOrNull(p.Notes.Val)));
  if (p.ProbabilityOverride.Set) {
    std::optional<int64_t> v = p.ProbabilityOverride.Val;
    // 150 is stored as 100 and -5 as 0. An empty value clears the override and is not clamped.
    if (v) v = std::clamp<int64_t>(*v, 0, 100);
    QV_TRY(setKeyed(q, "UPDATE deals SET probability_override = ?2 WHERE id = ?1", id, v));
  }
  if (p.LostReasonID.Set) {
    QV_TRY(setKeyed(q, "UPDATE deals SET lost_reason_id = ?2 WHERE id = ?1", id, p.LostReasonID.Val));
  }
  if (p.LostNote.Set) {
    QV_TRY(setKeyed(q, "UPDATE deals SET lost_note = ?2 WHERE id = ?1", id, trimmedOrNull(p.LostNote.Val)));
  }
  QV_TRY(FieldsSetValues(q, FieldsEntity::Deal, id, p.Custom));
  if (p.Kind) {
    if (*p.Kind != "one_time" && *p.Kind != "recurring") {
      return Fail(apperr::Validation("Unknown deal kind %s", *p.Kind));
    }
    // The CASE has no ELSE, so a change to one_time sets the interval to NULL. A deal that stays
    // recurring keeps its interval, and one without any gets month.
    QV_TRY(setKeyed(q,
                    "UPDATE deals SET kind = ?2, billing_interval = CASE WHEN ?2 = 'recurring' "
                    "THEN coalesce(billing_interval, 'month') END WHERE id = ?1",
                    id, *p.Kind));
  }
  if (p.Interval.Set) {
    std::optional<std::string> v;
    if (p.Interval.Val == "month" || p.Interval.Val == "year") v = p.Interval.Val;
    // Must come after the kind update, because the WHERE tests the new kind. A patch with both
    // "recurring" and "year" first gets month and then year, while a one-time deal is left alone.
    QV_TRY(setKeyed(q, "UPDATE deals SET billing_interval = ?2 WHERE id = ?1 AND kind = 'recurring'", id, v));
  }
  if (p.RenewalAt.Set) QV_TRY(setKeyed(q, "UPDATE deals SET renewal_at = ?2 WHERE id = ?1", id, p.RenewalAt.Val));
  if (p.EndsAt.Set) QV_TRY(setKeyed(q, "UPDATE deals SET ends_at = ?2 WHERE id = ?1", id, p.EndsAt.Val));
  // The title is in this list because the reminder's note contains it. Other changes leave the
  // reminder as it is, including a due date set by hand.
  if (p.Kind || p.RenewalAt.Set || p.EndsAt.Set || p.Title) QV_TRY(syncRenewalFollowup(q, id));
  QV_TRY(q.Exec("UPDATE deals SET updated_at = ?2 WHERE id = ?1", id, q.Now()));

  Deal out = QV_TRY(DealsGet(q, id));
  if (out.ContactID) QV_TRY(ScoringRecomputeContact(q, *out.ContactID));
  // A contact the deal left no longer has it: its score drops the deal now, not at the next
  // full recompute.
  if (d.ContactID && d.ContactID != out.ContactID) QV_TRY(ScoringRecomputeContact(q, *d.ContactID));
  return out;
}

Status DealsSoftDelete(Q& q, int64_t id) {
  // Fetched first, because the contact is needed for rescoring and DealsGet no longer finds the
  // deal once it is marked.
  Deal d = QV_TRY(DealsGet(q, id));
  int64_t n = QV_TRY(Exec(q, "UPDATE deals SET deleted_at = ?2 WHERE id = ?1 AND deleted_at IS NULL", id, q.Now()));
  if (n == 0) return Fail(apperr::NotFound("deal"));
  if (d.ContactID) QV_TRY(ScoringRecomputeContact(q, *d.ContactID));
  return {};
}

Result<Deal> DealsRestore(Q& q, int64_t id) {
  // An unknown id changes no row here and is caught by DealsGet below. A deal that was not deleted
  // passes through and is just rescored.
  QV_TRY(q.Exec("UPDATE deals SET deleted_at = NULL WHERE id = ?1", id));
  Deal d = QV_TRY(DealsGet(q, id));
  // The delete took the deal out of its contact's score; the restore puts it back.
  if (d.ContactID) QV_TRY(ScoringRecomputeContact(q, *d.ContactID));
  return d;
}

}  // namespace qv::db
