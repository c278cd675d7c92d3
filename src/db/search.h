#pragma once
// Contact search: the search box's text becomes a full-text query of quoted prefix terms
// (never FTS5 syntax), run alone on the index or joined with the list filters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

// What the contact list asks for. JSON keys: query, tagId, companyId, noFollowup,
// notContactedDays, limit, offset; every one may be absent.
struct SearchQuery {
  std::optional<std::string> Query;
  std::optional<int64_t> TagID;
  std::optional<int64_t> CompanyID;
  bool NoFollowup = false;                  // only contacts without an open, live follow-up
  std::optional<int64_t> NotContactedDays;  // never contacted, or last contacted before now minus these days
  std::optional<int64_t> Limit;             // absent: no limit
  std::optional<int64_t> Offset;            // absent: 0
};

inline void JsonFields(json::Binder& b, SearchQuery& s) {
  b.Name("db.SearchQuery")
      .Field("query", s.Query)
      .Field("tagId", s.TagID)
      .Field("companyId", s.CompanyID)
      .Field("noFollowup", s.NoFollowup)
      .Field("notContactedDays", s.NotContactedDays)
      .Field("limit", s.Limit)
      .Field("offset", s.Offset);
}

// One page of contact ids in result order, and how many match in all. JSON keys: ids, total.
struct SearchResult {
  std::vector<int64_t> IDs;
  int64_t Total = 0;

  bool operator==(const SearchResult&) const = default;
};

inline void JsonWrite(json::Writer& w, const SearchResult& r) {
  w.BeginObject().Member("ids", r.IDs).Member("total", r.Total).EndObject();
}

// The FTS5 query for typed text: one quoted prefix term per token (AND between them), or
// absent when the text holds no searchable token. Tokens are split at white space, commas and
// semicolons and stripped at both ends of everything but letters, numbers, "@", "." and "+".
std::optional<std::string> ContactsFtsQuery(std::string_view text);

// Above this many text matches the page is taken in index order instead of by relevance.
inline constexpr int64_t kContactsRankLimit = 2000;

// Text alone searches the index only; with any filter one statement over contacts is built,
// ordered by relevance when there is text and by name otherwise.
Result<SearchResult> ContactsSearch(Q& q, const SearchQuery& s);

}  // namespace qv::db
