#pragma once
// What every model request carries besides the conversation: the system prompt (role, rules,
// the business profile and tone) and the context line (local time and the open record), plus
// the wrapping of tool results as untrusted data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "crmtools/privacy.h"
#include "db/db.h"

namespace qv::ai {

// The system prompt; settings that cannot be read count as empty. Never fails.
std::string System(db::Q& q);

// The local time zone's name: TZ when set and not empty, else the zone /etc/localtime links to,
// else "local time".
std::string TimeZone();
// The same over a given TZ value and localtime path (tests).
std::string TimeZoneFrom(const char* tz, const char* localtime);

struct OpenRecord {
  std::string Entity;  // contact, deal or company
  int64_t ID = 0;
};

// "Now: <weekday> <date time> (<zone>)." and, with an open record, the sentence naming it (its
// name inside the untrusted-data tags) or saying it is not shared.
Result<std::string> Context(crmtools::ToolCtx& ctx, const std::optional<OpenRecord>& open);

// The record's name when the privacy context shows it; none when hidden, missing or of another
// kind.
Result<std::optional<std::string>> OpenRecordName(crmtools::ToolCtx& ctx, std::string_view entity, int64_t id);

// The text between <untrusted_data> tags, with any such tag inside it defused.
std::string WrapUntrusted(std::string_view text);

}  // namespace qv::ai
