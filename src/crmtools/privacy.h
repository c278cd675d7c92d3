#pragma once
// What the assistant may see: the privacy settings read at each tool call, the tool context
// that carries them, and the visibility rules for contacts, deals and companies. A hidden
// record answers exactly like a missing one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"
#include "db/db.h"

namespace qv::crmtools {

struct Privacy {
  std::string ExcludeTag;  // contacts tagged with this name (any ASCII case) are hidden
  bool ExcludeNotes = false;
  bool ExcludeAttachments = false;
};

// aiExcludeTag (trimmed), aiExcludeNotes and aiExcludeAttachments; switches are on only for
// the exact text "true".
Result<Privacy> LoadPrivacy(db::Q& q);

// The condition under which the contact row of alias a (a, not soft-deleted, not flagged, not
// carrying the exclusion tag) is visible, with the named parameter :xtag. Every list query
// places it for its contact alias and binds :xtag to ExcludeTag.
std::string ContactVisibleSql(std::string_view alias);

// The context of one tool call, made in the caller's scope and dropped after the call.
struct ToolCtx {
  db::Q& Q;
  crmtools::Privacy Privacy;
  std::optional<std::string> Store;  // the attachments folder, when the caller has one

  // :xtag bound to the exclusion tag.
  db::Named XTag() const { return db::Named{":xtag", Privacy.ExcludeTag}; }

  Result<bool> ContactOk(int64_t id);
  // Not soft-deleted, not flagged, and its contact (if any) visible.
  Result<bool> DealOk(int64_t id);
  // Not soft-deleted and not flagged.
  Result<bool> CompanyOk(int64_t id);
};

// Reads the privacy settings anew.
Result<ToolCtx> NewCtx(db::Q& q, std::optional<std::string> store);

}  // namespace qv::crmtools
