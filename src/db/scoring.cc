#include "db/scoring.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

#include "db/normalize.h"

namespace qv::db {

namespace {

constexpr int64_t kDay = 86400;

// Stored weights may hold anything; the sum saturates instead of overflowing, and stays
// above INT64_MIN so that the balancing part (minus the sum) exists.
int64_t Add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) r = b > 0 ? INT64_MAX : -INT64_MAX;
  return std::max(r, -INT64_MAX);
}

// Not blank after trimming Unicode white space. Most values start with a plain ASCII
// character, which settles it without a character-property lookup.
bool Present(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) break;
    if (c != ' ' && (c < '\t' || c > '\r')) return true;
  }
  return !UnicodeTrim(s).empty();
}

// The facts as the computation reads them, without owning any text.
struct FactsView {
  bool hasEmail = false, hasPhone = false, hasCompany = false;
  std::optional<std::string_view> source;
  std::span<const int64_t> tagIds;
  std::optional<int64_t> lastContactedAt;
  int64_t openDealCents = 0;
  bool hasOpenDeal = false;
};

FactsView View(const Facts& f) {
  FactsView v;
  v.hasEmail = f.HasEmail;
  v.hasPhone = f.HasPhone;
  v.hasCompany = f.HasCompany;
  if (f.Source) v.source = *f.Source;
  v.tagIds = f.TagIDs;
  v.lastContactedAt = f.LastContactedAt;
  v.openDealCents = f.OpenDealCents;
  v.hasOpenDeal = f.HasOpenDeal;
  return v;
}

// The weights resolved once for many contacts: fixed keys looked up up front, tag weights by
// id, source weights cached by the source text as stored.
class Scorer {
 public:
  Scorer(const ScoreWeights& weights, const TagNames& tags) : weights_(weights) {
    email_ = Get("has_email");
    phone_ = Get("has_phone");
    company_ = Get("has_company");
    recency_[0] = Get("recency_30");
    recency_[1] = Get("recency_60");
    recency_[2] = Get("recency_90");
    deal_[0] = Get("deal_any");
    deal_[1] = Get("deal_1000");
    deal_[2] = Get("deal_10000");
    // Keys match exactly: "tag:07" is not the key of tag 7.
    for (auto it = weights.lower_bound("tag:"); it != weights.end() && it->first.starts_with("tag:"); ++it) {
      std::string_view digits = std::string_view(it->first).substr(4);
      int64_t id = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
      if (ec != std::errc() || end != digits.data() + digits.size() || std::to_string(id) != digits) continue;
      auto name = tags.find(id);
      if (it->second != 0 && name != tags.end()) tags_.emplace(id, TagWeight{it->second, &name->second});
    }
  }

  // Whether any tag can contribute (otherwise the tag links need not be read).
  bool UsesTags() const { return !tags_.empty(); }

  // The score; with parts given, also its labelled parts in their fixed order.
  int64_t Compute(int64_t now, const FactsView& f, std::vector<Contribution>* parts) {
    int64_t sum = 0;
    auto add = [&](int64_t points, auto&& label) {
      if (points == 0) return;
      sum = Add(sum, points);
      if (parts) parts->push_back({std::string(label()), points});
    };
    if (f.hasEmail) add(email_, [] { return "Has an email address"; });
    if (f.hasPhone) add(phone_, [] { return "Has a phone number"; });
    if (f.hasCompany) add(company_, [] { return "Has a company"; });
    if (f.source) add(SourceWeight(*f.source), [&] { return "Source: " + std::string(UnicodeTrim(*f.source)); });
    for (int64_t id : f.tagIds) {
      auto it = tags_.find(id);
      if (it != tags_.end()) add(it->second.points, [&] { return "Tag: " + *it->second.name; });
    }
    if (f.lastContactedAt) {
      int64_t elapsed;
      // A time so far back that the difference overflows is older than any recency window.
      int64_t days = __builtin_sub_overflow(now, *f.lastContactedAt, &elapsed) ? (now > 0 ? INT64_MAX : INT64_MIN)
                                                                               : elapsed / kDay;
      if (days <= 30)
        add(recency_[0], [] { return "Contacted in the last 30 days"; });
      else if (days <= 60)
        add(recency_[1], [] { return "Contacted in the last 60 days"; });
      else if (days <= 90)
        add(recency_[2], [] { return "Contacted in the last 90 days"; });
    }
    if (f.hasOpenDeal) {
      if (f.openDealCents < 100'000)
        add(deal_[0], [] { return "Has an open deal"; });
      else if (f.openDealCents < 1'000'000)
        add(deal_[1], [] { return "Open deals worth 1,000 or more"; });
      else
        add(deal_[2], [] { return "Open deals worth 10,000 or more"; });
    }
    int64_t score = std::clamp<int64_t>(sum, 0, 100);
    if (parts && score != sum) {
      if (sum < 0)
        parts->push_back({"Floor at 0", score - sum});
      else
        parts->push_back({"Capped at 100", score - sum});
    }
    return score;
  }

 private:
  struct TagWeight {
    int64_t points;
    const std::string* name;
  };

  int64_t Get(std::string_view key) const {
    auto it = weights_.find(key);
    return it == weights_.end() ? 0 : it->second;
  }
  // Keyed by the source as stored; a blank source weighs nothing.
  int64_t SourceWeight(std::string_view stored) {
    auto it = sources_.find(stored);
    if (it != sources_.end()) return it->second;
    std::string_view trimmed = UnicodeTrim(stored);
    int64_t w = trimmed.empty() ? 0 : Get("source:" + UnicodeLower(trimmed));
    sources_.emplace(std::string(stored), w);
    return w;
  }

  const ScoreWeights& weights_;
  int64_t email_ = 0, phone_ = 0, company_ = 0;
  int64_t recency_[3] = {}, deal_[3] = {};
  std::unordered_map<int64_t, TagWeight> tags_;
  std::map<std::string, int64_t, std::less<>> sources_;
};

}  // namespace

ScoreExplain ScoringCompute(const ScoreWeights& weights, const TagNames& tags, int64_t now, const Facts& facts) {
  ScoreExplain s;
  s.Score = Scorer(weights, tags).Compute(now, View(facts), &s.Parts);
  return s;
}

Result<ScoreWeights> ScoringLoadWeights(Q& q) {
  ScoreWeights out;
  auto rows = QV_TRY(q.Query("SELECT key, weight FROM score_weights"));
  while (rows.Next()) {
    std::string key;
    int64_t w;
    QV_TRY(rows.row().Scan(key, w));
    out.insert_or_assign(std::move(key), w);
  }
  QV_TRY(rows.Error());
  return out;
}

Result<TagNames> scoringTagNames(Q& q) {
  TagNames out;
  auto rows = QV_TRY(q.Query("SELECT id, name FROM tags"));
  while (rows.Next()) {
    int64_t id;
    std::string name;
    QV_TRY(rows.row().Scan(id, name));
    out.insert_or_assign(id, std::move(name));
  }
  QV_TRY(rows.Error());
  return out;
}

Result<Facts> scoringFactsFor(Q& q, int64_t contactId) {
  Facts f;
  QV_TRY(QueryRow<bool>(
      q, "SELECT email, phone, company_id, source, last_contacted_at FROM contacts WHERE id = ?1",
      [&](const Row& r) -> Result<bool> {
        std::optional<std::string> email, phone;
        std::optional<int64_t> company;
        QV_TRY(r.Scan(email, phone, company, f.Source, f.LastContactedAt));
        f.HasEmail = email && Present(*email);
        f.HasPhone = phone && Present(*phone);
        f.HasCompany = company.has_value();
        return true;
      },
      contactId));
  f.TagIDs =
      QV_TRY(QueryCol<int64_t>(q, "SELECT tag_id FROM contact_tags WHERE contact_id = ?1 ORDER BY tag_id", contactId));
  QV_TRY(QueryRow<bool>(
      q, kScoringOpenDealsSQL,
      [&](const Row& r) -> Result<bool> {
        int64_t count;
        QV_TRY(r.Scan(count, f.OpenDealCents));
        f.HasOpenDeal = count > 0;
        return true;
      },
      contactId));
  return f;
}

Result<ScoreExplain> ScoringExplain(Q& q, int64_t contactId) {
  Facts facts = QV_TRY(scoringFactsFor(q, contactId));
  ScoreWeights weights = QV_TRY(ScoringLoadWeights(q));
  TagNames tags = QV_TRY(scoringTagNames(q));
  return ScoringCompute(weights, tags, q.Now(), facts);
}

Result<int64_t> ScoringRecomputeContact(Q& q, int64_t contactId) {
  ScoreExplain s = QV_TRY(ScoringExplain(q, contactId));
  QV_TRY(q.Exec("UPDATE contacts SET score = ?2 WHERE id = ?1 AND score != ?2", contactId, s.Score));
  return s.Score;
}

namespace {

// The contacts with lo <= id <= hi, or all of them without a range. The statements of the whole
// pass stay as they were; the ranged ones seek by contact id on the same indexes.
Result<std::vector<ScoreChange>> recompute(Q& q, std::optional<std::pair<int64_t, int64_t>> range) {
  const int64_t lo = range ? range->first : 0, hi = range ? range->second : 0;
  const ScoreWeights weights = QV_TRY(ScoringLoadWeights(q));
  const TagNames tags = QV_TRY(scoringTagNames(q));
  const int64_t now = q.Now();
  Scorer scorer(weights, tags);

  // Tag links and open-deal sums as flat lists sorted by contact id, looked up by binary search.
  struct Link {
    int64_t contact, tag;
  };
  std::vector<Link> links;
  if (scorer.UsesTags()) {
    auto rows = QV_TRY(range ? q.Query("SELECT contact_id, tag_id FROM contact_tags WHERE contact_id BETWEEN ?1 AND ?2 "
                                       "ORDER BY contact_id, tag_id",
                                       lo, hi)
                             : q.Query("SELECT contact_id, tag_id FROM contact_tags ORDER BY contact_id, tag_id"));
    while (rows.Next()) links.push_back({rows.row().Int(0), rows.row().Int(1)});
    QV_TRY(rows.Error());
  }
  struct Sum {
    int64_t contact, cents;
  };
  std::vector<Sum> sums;
  {
    auto rows = QV_TRY(range ? q.Query("SELECT d.contact_id, sum(d.value_cents) FROM deals d JOIN stages s ON s.id = "
                                       "d.stage_id WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id "
                                       "BETWEEN ?1 AND ?2 GROUP BY d.contact_id ORDER BY d.contact_id",
                                       lo, hi)
                             : q.Query("SELECT d.contact_id, sum(d.value_cents) FROM deals d JOIN stages s ON s.id = "
                                       "d.stage_id WHERE d.deleted_at IS NULL AND s.kind = 'open' AND d.contact_id IS "
                                       "NOT NULL GROUP BY d.contact_id ORDER BY d.contact_id"));
    while (rows.Next()) sums.push_back({rows.row().Int(0), rows.row().Int(1)});
    QV_TRY(rows.Error());
  }

  std::vector<ScoreChange> changes;
  std::vector<int64_t> tagIds;
  {
    // Nearly every contact is live: one pass over the table beats the deleted_at index and a
    // lookup per row.
    auto rows = QV_TRY(range ? q.Query("SELECT id, email, phone, company_id, source, last_contacted_at, score FROM "
                                       "contacts WHERE id BETWEEN ?1 AND ?2 AND deleted_at IS NULL",
                                       lo, hi)
                             : q.Query("SELECT id, email, phone, company_id, source, last_contacted_at, score FROM "
                                       "contacts NOT INDEXED WHERE deleted_at IS NULL"));
    while (rows.Next()) {
      const Row& r = rows.row();
      int64_t id = r.Int(0);
      FactsView f;
      f.hasEmail = !r.IsNull(1) && Present(r.TextView(1));
      f.hasPhone = !r.IsNull(2) && Present(r.TextView(2));
      f.hasCompany = !r.IsNull(3);
      if (!r.IsNull(4)) f.source = r.TextView(4);
      if (!r.IsNull(5)) f.lastContactedAt = r.Int(5);
      if (!links.empty()) {
        auto lo =
            std::lower_bound(links.begin(), links.end(), id, [](const Link& l, int64_t c) { return l.contact < c; });
        tagIds.clear();
        for (auto it = lo; it != links.end() && it->contact == id; ++it) tagIds.push_back(it->tag);
        f.tagIds = tagIds;
      }
      auto s = std::lower_bound(sums.begin(), sums.end(), id, [](const Sum& x, int64_t c) { return x.contact < c; });
      if (s != sums.end() && s->contact == id) {
        f.hasOpenDeal = true;
        f.openDealCents = s->cents;
      }
      int64_t score = scorer.Compute(now, f, nullptr);
      if (r.IsNull(6) || score != r.Int(6)) changes.push_back({id, score});
    }
    QV_TRY(rows.Error());
  }

  // Everything is read before the first write.
  for (const ScoreChange& c : changes) {
    QV_TRY(q.Exec("UPDATE contacts SET score = ?2 WHERE id = ?1", c.ContactID, c.Score));
  }
  return changes;
}

}  // namespace

// Reads only what the schema holds as of the third migration: the migration backfill runs it there.
Result<std::vector<ScoreChange>> ScoringRecomputeChanges(Q& q) { return recompute(q, std::nullopt); }

Result<std::vector<ScoreChange>> ScoringRecomputeRange(Q& q, int64_t lo, int64_t hi) {
  return recompute(q, std::pair{lo, hi});
}

Result<std::vector<Weight>> ScoringWeightsGet(Q& q) {
  return QueryList<Weight>(q, "SELECT key, weight FROM score_weights ORDER BY key", [](const Row& r) -> Result<Weight> {
    Weight w;
    QV_TRY(r.Scan(w.Key, w.Value));
    return w;
  });
}

Status ScoringWeightsSet(Q& q, const std::vector<Weight>& weights) {
  QV_TRY(q.Exec("DELETE FROM score_weights"));
  for (const Weight& w : weights) {
    QV_TRY(q.Exec("INSERT INTO score_weights (key, weight) VALUES (?1, ?2)", UnicodeTrim(w.Key),
                  std::clamp<int64_t>(w.Value, -100, 100)));
  }
  return {};
}

}  // namespace qv::db
