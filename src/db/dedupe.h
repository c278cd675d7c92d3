#pragma once
// Duplicate detection: pairs of live contacts, or of live companies, that share a
// normalised key, so the user can merge them or dismiss the pair for good.
//
// The keys are stored columns kept by the record writers (the contact name key is computed
// during the scan), so a scan is a few ordered index scans and no fuzzy matching. E-mail and
// domain matches are certain; phone and name matches are possible.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/value.h"
#include "json/writer.h"

namespace qv::db {

enum class DedupeEntity { Contact, Company };

// "contact", "company".
std::string_view AsStr(DedupeEntity e);
// Exactly one of the two words, else validation
// "unknown variant `%s`, expected `contact` or `company`".
Result<DedupeEntity> DedupeEntityParse(std::string_view s);

inline void JsonWrite(json::Writer& w, DedupeEntity e) { w.String(AsStr(e)); }
// Only a JSON string holding one of the two words; anything else fails as DedupeEntityParse.
inline Status JsonDecode(const json::Value& v, DedupeEntity& e) {
  e = QV_TRY(DedupeEntityParse(v.IsString() ? std::string_view(v.AsString()) : v.KindName()));
  return {};
}

struct DuplicatePair {
  int64_t AID = 0;     // the smaller id
  int64_t BID = 0;     // the larger id
  std::string Reason;  // "email", "phone", "name" (contacts); "domain", "name" (companies)
  bool Certain = false;
  std::string AName;
  std::string BName;

  bool operator==(const DuplicatePair&) const = default;
};

inline void JsonWrite(json::Writer& w, const DuplicatePair& p) {
  w.BeginObject()
      .Member("aId", p.AID)
      .Member("bId", p.BID)
      .Member("reason", p.Reason)
      .Member("certain", p.Certain)
      .Member("aName", p.AName)
      .Member("bName", p.BName)
      .EndObject();
}

// Most pairs one scan returns.
inline constexpr size_t kDedupeMaxPairs = 5000;

// The duplicate pairs of "contact" or "company" (any other word: validation
// "Unknown record type %s"). Each group of records sharing a key gives the pairs of its
// smallest id with each other member; a pair found by an earlier key keeps that key's reason;
// dismissed pairs are left out. At most kDedupeMaxPairs, those with the smallest (aId, bId),
// certain pairs first, then the others, each class in (aId, bId) order.
// Run it inside one read scope so groups and names agree.
Result<std::vector<DuplicatePair>> DedupeScan(Q& q, std::string_view entity);

// The number of pairs DedupeScan would return, without reading the names (background counts).
Result<int64_t> DedupeCount(Q& q, std::string_view entity);

// Marks a pair as not duplicates, in either order; dismissing it again changes nothing.
// Equal ids: validation "A record can't be its own duplicate". Neither record is looked up;
// an entity word outside the two fails on the table's check (a database error).
Status DedupeDismiss(Q& q, std::string_view entity, int64_t idA, int64_t idB);

}  // namespace qv::db
