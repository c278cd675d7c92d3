#pragma once
// Leads and the lifecycle of contacts: the lead inbox (the leads worth working on now, best
// score first) and the lifecycle changes made from it. Any lifecycle may follow any other.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "db/deals.h"

namespace qv::db {

// The values of contacts.lifecycle, in this order; lead is the column default.
enum class Lifecycle { Lead, Qualified, Customer, Archived };

// "lead", "qualified", "customer", "archived".
std::string_view AsStr(Lifecycle l);
// Exactly one of the four words (case-sensitive), else validation "Unknown lifecycle %s".
Result<Lifecycle> LifecycleParse(std::string_view s);

// Live leads, best first (score, then newest, then highest id), leaving out every contact
// with an open, live follow-up due later than now: it comes back once that falls due.
Result<std::vector<int64_t>> LeadsInboxIDs(Q& q);

// Sets the lifecycle (a value outside Lifecycle: "Unknown lifecycle %s") and updated_at. The
// reason is stored as given for archived and cleared for every other value. A missing contact
// changes nothing and is no error; nothing is rescored and no rule event is raised.
Status LeadsSetLifecycle(Q& q, int64_t contactId, std::string_view lifecycle, std::optional<std::string_view> reason);

// Opens a deal for a live contact ("contact not found") in the first open stage of the default
// pipeline, or of the first live pipeline by position when the default one is archived ("The
// default pipeline has no open stage"; no live pipeline at all: the no-rows failure). The deal
// is titled with the given title, or when that is absent or blank with the contact's name and
// " deal". From the patch only contactId, companyId (else this contact and its company),
// valueCents (else 0), currency (else defaultCurrency), expectedCloseAt and custom are used, so
// that the interface can supply what the stage requires after a required_fields refusal.
// Then the contact becomes qualified, whatever it was, and is rescored. Answers the new deal.
Result<Deal> LeadsQualify(Q& q, int64_t contactId, std::optional<std::string_view> dealTitle,
                          const std::optional<DealPatch>& patch, std::string_view defaultCurrency);
// The same with the setting `currency` read in the caller's transaction as the default.
Result<Deal> LeadsQualify(Q& q, int64_t contactId, std::optional<std::string_view> dealTitle,
                          const std::optional<DealPatch>& patch);

// Archives a live contact ("contact not found") with the trimmed reason; blank keeps none.
Status LeadsArchive(Q& q, int64_t contactId, std::optional<std::string_view> reason);

}  // namespace qv::db
