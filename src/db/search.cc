#include "db/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace qv::db {

namespace {

// One character of s from byte i on: its code point (negative for an ill-formed byte) and length.
UChar32 CharAt(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int64_t n = int64_t(s.size());
  int64_t j = int64_t(i);
  UChar32 c;
  U8_NEXT(p, j, n, c);
  *len = size_t(j) - i;
  return c;
}

// The last character of s ending at byte end.
UChar32 CharBefore(std::string_view s, size_t end, size_t* len) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t j = int32_t(end);
  UChar32 c;
  U8_PREV(p, 0, j, c);
  *len = end - size_t(j);
  return c;
}

bool IsSeparator(UChar32 c) {
  // NUL too: SQLite reads the MATCH text only up to it, which would cut a quoted term open.
  return c == ',' || c == ';' || c == 0 || (c > 0 && u_isUWhiteSpace(c));
}

bool IsKept(UChar32 c) {
  if (c == '@' || c == '.' || c == '+') return true;
  return c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

void AppendTerm(std::string& out, std::string_view field) {
  size_t b = 0, e = field.size(), len = 0;
  while (b < e && !IsKept(CharAt(field, b, &len))) b += len;
  while (e > b && !IsKept(CharBefore(field, e, &len))) e -= len;
  if (b == e) return;
  if (!out.empty()) out += ' ';
  out += '"';
  for (char ch : field.substr(b, e - b)) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += "\"*";
}

// now minus days in seconds, held inside the 64-bit range.
int64_t CutoffFor(int64_t now, int64_t days) {
  int64_t secs, cut;
  if (__builtin_mul_overflow(days, int64_t(86400), &secs))
    return days > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (__builtin_sub_overflow(now, secs, &cut))
    return secs > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return cut;
}

Result<SearchResult> SearchIndexOnly(Q& q, const std::string& fts, int64_t limit, int64_t offset) {
  SearchResult r;
  r.Total = QV_TRY(QueryOne<int64_t>(q, "SELECT count(*) FROM contacts_fts WHERE contacts_fts MATCH ?1", fts));
  // Ranking costs a score per match; past the threshold the index's own order (by id) is used.
  if (r.Total <= kContactsRankLimit) {
    r.IDs = QV_TRY(QueryCol<int64_t>(
        q, "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 ORDER BY rank LIMIT ?2 OFFSET ?3", fts, limit,
        offset));
  } else {
    r.IDs = QV_TRY(QueryCol<int64_t>(q, "SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?1 LIMIT ?2 OFFSET ?3",
                                     fts, limit, offset));
  }
  return r;
}

Result<SearchResult> SearchFiltered(Q& q, const SearchQuery& s, const std::optional<std::string>& fts, int64_t limit,
                                    int64_t offset) {
  // The statement is assembled from fixed pieces, so each combination of filters is one cached text.
  std::string from = " FROM contacts c";
  if (fts) from += " JOIN contacts_fts f ON f.rowid = c.id";
  std::string where = " WHERE c.deleted_at IS NULL";
  std::vector<Arg> args;
  args.reserve(6);
  auto param = [&](std::string_view sqlBefore, Arg a, std::string_view sqlAfter = {}) {
    args.push_back(a);
    where += " AND ";
    where += sqlBefore;
    where += '?';
    where += std::to_string(args.size());
    where += sqlAfter;
  };
  if (fts) param("contacts_fts MATCH ", std::string_view(*fts));
  if (s.TagID)
    param("EXISTS (SELECT 1 FROM contact_tags ct WHERE ct.contact_id = c.id AND ct.tag_id = ", *s.TagID, ")");
  if (s.CompanyID) param("c.company_id = ", *s.CompanyID);
  if (s.NoFollowup)
    where +=
        " AND NOT EXISTS (SELECT 1 FROM followups fu WHERE fu.contact_id = c.id AND fu.done_at IS NULL AND "
        "fu.deleted_at IS NULL)";
  if (s.NotContactedDays)
    param("(c.last_contacted_at IS NULL OR c.last_contacted_at < ", CutoffFor(q.Now(), *s.NotContactedDays), ")");

  SearchResult r;
  auto rows = QV_TRY(q.QueryA("SELECT count(*)" + from + where, Args(args.data(), args.size())));
  if (!rows.Next()) {
    QV_TRY(rows.Error());
    return Fail(Err::NoRows());
  }
  QV_TRY(rows.row().Scan(r.Total));
  rows.Close();

  // Limit and offset are bound rather than written in, so paging reuses one statement.
  std::string sql = "SELECT c.id" + from + where;
  sql += fts ? " ORDER BY f.rank" : " ORDER BY c.name COLLATE NOCASE";
  size_t n = args.size();
  sql += " LIMIT ?" + std::to_string(n + 1) + " OFFSET ?" + std::to_string(n + 2);
  args.push_back(limit);
  args.push_back(offset);
  auto ids = QV_TRY(q.QueryA(sql, Args(args.data(), args.size())));
  while (ids.Next()) r.IDs.push_back(ids.row().Int(0));
  QV_TRY(ids.Error());
  return r;
}

}  // namespace

std::optional<std::string> ContactsFtsQuery(std::string_view text) {
  std::string out;
  size_t start = 0, i = 0, len = 0;
  while (i < text.size()) {
    UChar32 c = CharAt(text, i, &len);
    if (IsSeparator(c)) {
      AppendTerm(out, text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  AppendTerm(out, text.substr(start));
  if (out.empty()) return std::nullopt;
  return out;
}

Result<SearchResult> ContactsSearch(Q& q, const SearchQuery& s) {
  std::optional<std::string> fts;
  if (s.Query) fts = ContactsFtsQuery(*s.Query);
  int64_t limit = s.Limit.value_or(-1);
  int64_t offset = s.Offset.value_or(0);
  bool filtered = s.TagID || s.CompanyID || s.NoFollowup || s.NotContactedDays;
  if (fts && !filtered) return SearchIndexOnly(q, *fts, limit, offset);
  return SearchFiltered(q, s, fts, limit, offset);
}

}  // namespace qv::db
