#pragma once
// Lead scoring: every contact's score (0..100) is the sum of user-adjustable weights for
// simple facts about it (details present, source, tags, recency, open deal value).
//
// Writers that change a fact call ScoringRecomputeContact inside their transaction; the bulk
// ScoringRecomputeChanges rescores every live contact after weights change, imports and at start.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apperr/err.h"
#include "db/db.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {

// Weight key to points; a key no fact produces is kept and ignored, a missing key counts as 0.
using ScoreWeights = std::map<std::string, int64_t, std::less<>>;
// Tag id to name; tag parts are only given for tags found here.
using TagNames = std::unordered_map<int64_t, std::string>;

// One stored weight.
struct Weight {
  std::string Key;
  int64_t Value = 0;

  bool operator==(const Weight&) const = default;
};

inline void JsonWrite(json::Writer& w, const Weight& x) {
  w.BeginObject().Member("key", x.Key).Member("weight", x.Value).EndObject();
}
inline void JsonFields(json::Binder& b, Weight& x) { b.Name("db.Weight").Field("key", x.Key).Field("weight", x.Value); }

// One labelled part of a score; the parts add up to the score.
struct Contribution {
  std::string Label;
  int64_t Points = 0;  // may be negative

  bool operator==(const Contribution&) const = default;
};

inline void JsonWrite(json::Writer& w, const Contribution& c) {
  w.BeginObject().Member("label", c.Label).Member("points", c.Points).EndObject();
}

// What the score of one contact depends on.
struct Facts {
  bool HasEmail = false;  // stored and not blank after trimming
  bool HasPhone = false;
  bool HasCompany = false;  // company_id set, live or not
  std::optional<std::string> Source;
  std::vector<int64_t> TagIDs;  // ascending
  std::optional<int64_t> LastContactedAt;
  int64_t OpenDealCents = 0;  // live deals in open stages, all currencies added as they are
  bool HasOpenDeal = false;
};

// A score with the parts that make it up, in the order they are computed.
struct ScoreExplain {
  int64_t Score = 0;
  std::vector<Contribution> Parts;  // empty when nothing contributes
};

inline void JsonWrite(json::Writer& w, const ScoreExplain& s) {
  w.BeginObject().Member("score", s.Score).Member("parts", s.Parts).EndObject();
}

// A contact whose stored score changed.
struct ScoreChange {
  int64_t ContactID = 0;
  int64_t Score = 0;

  bool operator==(const ScoreChange&) const = default;
};

// [contact id, score].
inline void JsonWrite(json::Writer& w, const ScoreChange& c) {
  w.BeginArray().Int(c.ContactID).Int(c.Score).EndArray();
}

// Pure: the score and its parts in their fixed order, with "Floor at 0" or "Capped at 100"
// last when the sum had to be limited to 0..100.
ScoreExplain ScoringCompute(const ScoreWeights& weights, const TagNames& tags, int64_t now, const Facts& facts);

Result<ScoreWeights> ScoringLoadWeights(Q& q);
Result<TagNames> scoringTagNames(Q& q);
// A contact's live open deals, counted and summed: on the live-deal contact index.
inline constexpr std::string_view kScoringOpenDealsSQL =
    "SELECT count(*), coalesce(sum(d.value_cents), 0) FROM deals d JOIN stages s ON s.id = d.stage_id "
    "WHERE d.contact_id = ?1 AND d.deleted_at IS NULL AND s.kind = 'open'";
// Facts of one contact, binned or not; the no-rows failure when there is no such contact.
Result<Facts> scoringFactsFor(Q& q, int64_t contactId);

// The score computed now from the stored data; stores nothing.
Result<ScoreExplain> ScoringExplain(Q& q, int64_t contactId);
// Computes and stores one contact's score (writing only when it changed); returns it.
Result<int64_t> ScoringRecomputeContact(Q& q, int64_t contactId);
// Rescores every live contact with a fixed number of reads, writes only the scores that
// changed and returns them in the order read (empty when nothing changed).
Result<std::vector<ScoreChange>> ScoringRecomputeChanges(Q& q);
// The same for the contacts with lo <= id <= hi only: long rescoring runs as a series of short
// write transactions, so a user's write never waits behind the whole table.
Result<std::vector<ScoreChange>> ScoringRecomputeRange(Q& q, int64_t lo, int64_t hi);

// Every stored weight, ordered by key.
Result<std::vector<Weight>> ScoringWeightsGet(Q& q);
// Replaces the whole table: keys trimmed, weights limited to -100..100. Recomputes nothing.
Status ScoringWeightsSet(Q& q, const std::vector<Weight>& weights);

}  // namespace qv::db
