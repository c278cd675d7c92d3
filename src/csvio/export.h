#pragma once
// CSV export of contacts, companies, deals or follow-ups: readable columns (names for links,
// local dates, money as decimals), every text cell through the formula guard.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "csvio/writer.h"
#include "db/db.h"

namespace qv::json {
class Value;
class Writer;
}  // namespace qv::json

namespace qv::csvio {

enum class Entity { Contacts, Companies, Deals, Followups };

// "contacts", "companies", "deals", "followups".
std::string_view AsStr(Entity e);
// One of the four texts, else validation
// "unknown variant `%s`, expected one of `contacts`, `companies`, `deals`, `followups`".
Result<Entity> EntityParse(std::string_view s);
Status JsonDecode(const json::Value& v, Entity& e);
void JsonWrite(json::Writer& w, Entity e);

// Writes the byte order mark, the header row and one row per live record of the entity (only
// those whose id is listed when ids is given, an empty list keeping none), in the entity's
// order, and answers the number of data rows. Rows are read and written one at a time.
// Failures: the byte order mark io, a row csv, the query as the database gave it.
Result<int64_t> Export(db::Q& q, Entity entity, const std::optional<std::vector<int64_t>>& ids, Sink& out);

// Export into the file at path (created or truncated, 0666 before the umask) through a
// 4,096-byte buffer, flushed and closed. A failed export removes the file it began, so no
// half-written file is left looking like a finished one.
Result<int64_t> ExportFile(db::Q& q, Entity entity, const std::optional<std::vector<int64_t>>& ids,
                           const std::string& path);

}  // namespace qv::csvio
