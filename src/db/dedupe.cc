#include "db/dedupe.h"

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_set>

#include "apperr/error.h"
#include "db/ids.h"
#include "db/normalize.h"

namespace qv::db {

namespace {

struct PairKey {
  int64_t a;
  int64_t b;
  bool operator==(const PairKey&) const = default;
};
struct PairKeyHash {
  size_t operator()(const PairKey& k) const noexcept {
    uint64_t h = uint64_t(k.a) * 0x9E3779B97F4A7C15ull;
    h ^= uint64_t(k.b) + 0x7F4A7C15ull + (h << 6) + (h >> 2);
    return size_t(h);
  }
};
using PairSet = std::unordered_set<PairKey, PairKeyHash>;

struct Pass {
  const char* reason;
  bool certain;
  const char* sql;  // (key, id) ordered by key then id; empty for the contact name pass
};

constexpr const char* kContactEmailSQL =
    "SELECT email_norm, id FROM contacts INDEXED BY idx_contacts_dupe_email "
    "WHERE deleted_at IS NULL AND email_norm IS NOT NULL ORDER BY email_norm, id";
constexpr const char* kContactPhoneSQL =
    "SELECT phone_norm, id FROM contacts INDEXED BY idx_contacts_dupe_phone "
    "WHERE deleted_at IS NULL AND phone_norm IS NOT NULL ORDER BY phone_norm, id";
constexpr const char* kCompanyDomainSQL =
    "SELECT domain_norm, id FROM companies WHERE deleted_at IS NULL AND domain_norm IS NOT NULL "
    "ORDER BY domain_norm, id";
constexpr const char* kCompanyNameSQL =
    "SELECT name_norm, id FROM companies WHERE deleted_at IS NULL AND name_norm IS NOT NULL "
    "ORDER BY name_norm, id";

constexpr const char* kContactNameCoveredSQL =
    "SELECT company_id, name, id FROM contacts INDEXED BY idx_contacts_dupe_name "
    "WHERE deleted_at IS NULL AND company_id IS NOT NULL ORDER BY company_id, id";
constexpr const char* kContactNameSQL =
    "SELECT company_id, name, id FROM contacts INDEXED BY idx_contacts_company "
    "WHERE deleted_at IS NULL AND company_id IS NOT NULL ORDER BY company_id, id";

constexpr Pass kContactPasses[] = {
    {"email", true, kContactEmailSQL},
    {"phone", false, kContactPhoneSQL},
    {"name", false, nullptr},
};
constexpr Pass kCompanyPasses[] = {
    {"domain", true, kCompanyDomainSQL},
    {"name", false, kCompanyNameSQL},
};

Result<std::span<const Pass>> passesOf(std::string_view entity) {
  if (entity == "contact") return std::span<const Pass>(kContactPasses);
  if (entity == "company") return std::span<const Pass>(kCompanyPasses);
  return Fail(apperr::Validation("Unknown record type %s", entity));
}

// Receives one group (two or more ids, ascending); answers false to end the pass.
using GroupFn = std::function<bool(std::span<const int64_t>)>;

Result<PairSet> dedupeDismissed(Q& q, std::string_view entity) {
  auto rows = QV_TRY(q.Query("SELECT a_id, b_id FROM duplicate_dismissals WHERE entity = ?1", entity));
  PairSet out;
  while (rows.Next()) out.insert({rows.row().Int(0), rows.row().Int(1)});
  QV_TRY(rows.Error());
  return out;
}

// Groups consecutive rows of an ordered (key, id) query that share the key byte for byte.
// Returning early closes the cursor, so a pass that stops at the cap reads no further rows.
Status dedupeGroups(Q& q, const char* sql, const GroupFn& fn) {
  auto rows = QV_TRY(q.Query(sql));
  std::string key;
  std::vector<int64_t> ids;
  while (rows.Next()) {
    const Row& r = rows.row();
    std::string_view k = r.TextView(0);
    int64_t id = r.Int(1);
    if (!ids.empty() && k == key) {
      ids.push_back(id);
      continue;
    }
    if (ids.size() >= 2 && !fn(ids)) return {};
    key.assign(k);
    ids.assign(1, id);
  }
  QV_TRY(rows.Error());
  if (ids.size() >= 2) fn(ids);
  return {};
}

// The name groups of contacts: live contacts at the same company whose names are equal once
// white space runs and case are evened out. Walking the company index gives the groups in
// their order (company id, then the name key bytewise, ids ascending) one company at a time,
// so the pass can stop as soon as the cap is reached.
// The covering index (perfindexes.cc) spares a table lookup per contact; a file that lacks it
// (a read-only open of a file this program never wrote) walks the plain company index.
Status dedupeNameGroups(Q& q, const GroupFn& fn) {
  const bool covered = QV_TRY(QueryOne<int64_t>(
      q, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name = 'idx_contacts_dupe_name'"));
  auto rows = QV_TRY(q.Query(covered ? kContactNameCoveredSQL : kContactNameSQL));
  struct Entry {
    std::string key;
    int64_t id;
  };
  std::vector<Entry> entries;  // one company's contacts
  std::vector<int64_t> group;
  // Emits the groups of the company in entries; false when the caller wants no more.
  auto flush = [&]() -> bool {
    if (entries.size() < 2) return true;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
    for (size_t i = 0; i < entries.size();) {
      size_t j = i + 1;
      while (j < entries.size() && entries[j].key == entries[i].key) j++;
      if (j - i >= 2) {
        group.clear();
        for (size_t k = i; k < j; k++) group.push_back(entries[k].id);
        if (!fn(group)) return false;
      }
      i = j;
    }
    return true;
  };
  int64_t company = 0;
  while (rows.Next()) {
    const Row& r = rows.row();
    int64_t c = r.Int(0);
    if (entries.empty() || c != company) {
      if (!flush()) return {};
      entries.clear();
      company = c;
    }
    entries.push_back({NormalizePersonName(r.TextView(1)), r.Int(2)});
  }
  QV_TRY(rows.Error());
  flush();
  return {};
}

struct Found {
  int64_t a;
  int64_t b;
  const Pass* pass;
};

// Steps 1 to 6 of a scan: the pairs in (a, b) order, at most kDedupeMaxPairs.
Result<std::vector<Found>> findPairs(Q& q, std::string_view entity) {
  PairSet dismissed = QV_TRY(dedupeDismissed(q, entity));
  auto passes = QV_TRY(passesOf(entity));
  PairSet seen;
  std::vector<Found> found;
  for (const Pass& p : passes) {
    GroupFn take = [&](std::span<const int64_t> ids) {
      int64_t f = ids.front();
      for (int64_t m : ids.subspan(1)) {
        PairKey k{std::min(f, m), std::max(f, m)};
        if (dismissed.contains(k) || !seen.insert(k).second) continue;
        found.push_back({k.a, k.b, &p});
      }
      // Checked only after a whole group: a group is never cut, and every later pass still
      // takes its first group.
      return found.size() < kDedupeMaxPairs;
    };
    if (p.sql)
      QV_TRY(dedupeGroups(q, p.sql, take));
    else
      QV_TRY(dedupeNameGroups(q, take));
  }
  std::ranges::sort(found, [](const Found& x, const Found& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });
  if (found.size() > kDedupeMaxPairs) found.resize(kDedupeMaxPairs);
  return found;
}

}  // namespace

std::string_view AsStr(DedupeEntity e) { return e == DedupeEntity::Company ? "company" : "contact"; }

Result<DedupeEntity> DedupeEntityParse(std::string_view s) {
  if (s == "contact") return DedupeEntity::Contact;
  if (s == "company") return DedupeEntity::Company;
  return Fail(apperr::Validation("unknown variant `%s`, expected `contact` or `company`", s));
}

Result<std::vector<DuplicatePair>> DedupeScan(Q& q, std::string_view entity) {
  std::vector<Found> found = QV_TRY(findPairs(q, entity));
  std::vector<DuplicatePair> out;
  if (found.empty()) return out;

  // Every name in one statement: the distinct ids (ascending) as a JSON array joined to the table.
  std::vector<int64_t> ids;
  ids.reserve(found.size() * 2);
  for (const Found& f : found) {
    ids.push_back(f.a);
    ids.push_back(f.b);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::string list = IdsJSON(ids);
  auto rows =
      QV_TRY(q.Query(entity == "company" ? "SELECT r.id, r.name FROM json_each(?1) j JOIN companies r ON r.id = j.value"
                                         : "SELECT r.id, r.name FROM json_each(?1) j JOIN contacts r ON r.id = j.value",
                     list));
  std::vector<std::string> names(ids.size());
  std::vector<bool> have(ids.size());
  while (rows.Next()) {
    int64_t id = rows.row().Int(0);
    auto it = std::ranges::lower_bound(ids, id);
    if (it == ids.end() || *it != id) continue;
    size_t i = size_t(it - ids.begin());
    QV_TRY(rows.row().ScanOne(1, names[i]));
    have[i] = true;
  }
  QV_TRY(rows.Error());
  // A record that vanished between the passes and here: the same failure as a lookup that found no row.
  if (std::ranges::find(have, false) != have.end()) return Fail(Err::NoRows());

  auto nameOf = [&](int64_t id) -> std::string& {
    return names[size_t(std::ranges::lower_bound(ids, id) - ids.begin())];
  };
  out.reserve(found.size());
  for (const Found& f : found) {
    out.push_back({f.a, f.b, f.pass->reason, f.pass->certain, nameOf(f.a), nameOf(f.b)});
  }
  std::ranges::stable_partition(out, &DuplicatePair::Certain);
  return out;
}

Result<int64_t> DedupeCount(Q& q, std::string_view entity) {
  auto found = QV_TRY(findPairs(q, entity));
  return int64_t(found.size());
}

Status DedupeDismiss(Q& q, std::string_view entity, int64_t idA, int64_t idB) {
  if (idA == idB) return Fail(apperr::Validation("A record can't be its own duplicate"));
  // Not INSERT OR IGNORE: that would also swallow the entity check and report an unknown
  // word as dismissed. Only the repeat of a stored pair is ignored.
  QV_TRY(
      q.Exec("INSERT INTO duplicate_dismissals (entity, a_id, b_id) VALUES (?1, ?2, ?3) "
             "ON CONFLICT (entity, a_id, b_id) DO NOTHING",
             entity, std::min(idA, idB), std::max(idA, idB)));
  return {};
}

}  // namespace qv::db
