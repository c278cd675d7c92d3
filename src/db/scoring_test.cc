/*
 * Checks lead scoring at two levels: first the pure computation on hand-built facts and a fixed
 * clock, then the functions that read and store scores in a temporary database. The pure tests pin
 * the part order, the limits at 0 and 100, the key matching and the tier boundaries. The database
 * tests each call Open() and mostly Fill(), change weights or rows with plain SQL, recompute, and
 * compare the stored scores with the returned changes. Bulk, ranged and single-contact rescoring
 * are held against each other, so that the different paths cannot drift apart.
 */
#include "db/scoring.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include "db/activities.h"
#include "db/migrate.h"
#include "db/testing.h"

namespace qv::db {
namespace {

constexpr int64_t kDay = 86400;
// A fixed clock keeps the day boundaries exact; only the pure tests can use it, because the
// database functions take no time argument.
constexpr int64_t kNow = 1'750'000'000;

// Even without tags these can add up to more than 100: 15 + 10 + 10 + 20 + 25 + 25 = 105 for a
// referred contact with every detail, recent contact and large open deals.
const ScoreWeights kSeeded = {
    {"has_email", 15},      {"has_phone", 10},    {"has_company", 10},         {"source:referral", 20},
    {"source:website", 10}, {"source:event", 10}, {"source:cold outreach", 0}, {"source:import", 0},
    {"source:other", 0},    {"recency_30", 25},   {"recency_60", 15},          {"recency_90", 5},
    {"deal_any", 10},       {"deal_1000", 15},    {"deal_10000", 25},
};

// Plain addition that can overflow, so use it only with ordinary weights. It checks that the
// parts, balancing part included, add up to the score.
int64_t Total(const ScoreExplain& s) {
  int64_t sum = 0;
  for (const auto& p : s.Parts) sum += p.Points;
  return sum;
}

// The contact of the worked example: e-mail and phone, no company, referred, recently
// contacted, open deals worth 2,500.
Facts Example() {
  Facts f;
  f.HasEmail = true;
  f.HasPhone = true;
  f.Source = "Referral";
  // kSeeded has no tag keys, so these ids add nothing until a test supplies both a weight and a
  // name for them.
  f.TagIDs = {3, 8};
  f.LastContactedAt = kNow - 10 * kDay;
  f.HasOpenDeal = true;
  f.OpenDealCents = 250'000;
  return f;
}

TEST(ScoringComputeTest, WorkedExampleScoresWithItsPartsInOrder) {
  // 15 + 10 + 20 + 25 + 15 = 85. Tag 3 has a name but no weight, and tag 8 has neither, so no tag
  // part appears. The source label keeps the stored capital letter although the key is lower case.
  ScoreExplain s = ScoringCompute(kSeeded, {{3, "vip"}}, kNow, Example());
  EXPECT_EQ(s.Score, 85);
  EXPECT_EQ(s.Parts, (std::vector<Contribution>{{"Has an email address", 15},
                                                {"Has a phone number", 10},
                                                {"Source: Referral", 20},
                                                {"Contacted in the last 30 days", 25},
                                                {"Open deals worth 1,000 or more", 15}}));
}

TEST(ScoringComputeTest, SumsOutsideTheRangeGetABalancingLastPart) {
  ScoreWeights w = kSeeded;
  // Lifts the sum from 85 to 115, so the last part has to take 15 back off.
  w["tag:8"] = 30;
  ScoreExplain capped = ScoringCompute(w, {{3, "vip"}, {8, "hot"}}, kNow, Example());
  EXPECT_EQ(capped.Score, 100);
  // Five parts of the worked example, the tag and the cap. The size is asserted first because the
  // lines below index into the list.
  ASSERT_EQ(capped.Parts.size(), 7u);
  EXPECT_EQ(capped.Parts[3], (Contribution{"Tag: hot", 30}));  // after the source, before recency
  EXPECT_EQ(capped.Parts.back(), (Contribution{"Capped at 100", -15}));
  EXPECT_EQ(Total(capped), 100);

  // The two negative weights sum to -20, so the floor part is +20. The zero recency weight and the
  // missing source and deal keys leave no part behind.
  ScoreWeights negative = {{"has_email", -5}, {"has_phone", -15}, {"recency_30", 0}};
  ScoreExplain floored = ScoringCompute(negative, {}, kNow, Example());
  EXPECT_EQ(floored.Score, 0);
  EXPECT_EQ(floored.Parts,
            (std::vector<Contribution>{{"Has an email address", -5}, {"Has a phone number", -15}, {"Floor at 0", 20}}));

  // Exactly 100 and exactly 0 need no balancing part.
  EXPECT_EQ(ScoringCompute({{"has_email", 100}}, {}, kNow, Example()).Parts.size(), 1u);
  // 10 - 10 lands on 0 by itself: two parts and no floor.
  EXPECT_EQ(ScoringCompute({{"has_email", 10}, {"has_phone", -10}}, {}, kNow, Example()).Parts.size(), 2u);
}

TEST(ScoringComputeTest, SourceAndTagKeysMatchExactly) {
  Facts f;
  f.TagIDs = {7, 9, 12};
  // None of the tags 7, 9 and 12 may score here: "tag:07" and "tag:7x" only resemble the key for
  // 7, 9 has a weight but no name, and 12 weighs 0. Each case below can therefore expect the
  // source part alone.
  ScoreWeights w = {{"source:événement", 7}, {"source:cold outreach", 0}, {"tag:07", 50}, {"tag:9", 3}, {"tag:12", 0},
                    {"tag:7x", 50}};
  TagNames names = {{7, "seven"}, {12, "twelve"}};  // 9 has no name: skipped
  struct {
    std::optional<std::string> source;
    std::vector<Contribution> want;
  } cases[] = {
      {"  Événement ", {{"Source: Événement", 7}}},  // Unicode lower-casing of the trimmed text
      {"Cold Outreach", {}},                         // weight 0: no part
      {"   ", {}},
      {"website", {}},  // no such key here
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Only the source changes between cases; f keeps its tags throughout and is used again after
    // the loop with the last source, none.
    f.Source = c.source;
    ScoreExplain s = ScoringCompute(w, names, kNow, f);
    EXPECT_EQ(s.Parts, c.want) << c.source.value_or("<none>");
  }
  // Parts follow the ascending tag ids of the facts, not the order of the weight map, where
  // "tag:12" sorts before "tag:9" as text.
  EXPECT_EQ(ScoringCompute({{"tag:9", 3}, {"tag:12", 4}}, {{9, "nine"}, {12, "twelve"}}, kNow, f).Parts,
            (std::vector<Contribution>{{"Tag: nine", 3}, {"Tag: twelve", 4}}));
}

TEST(ScoringComputeTest, RecencyAndDealValueBoundaries) {
  // Age counts in whole days, so a tier lasts until the next day is complete: 31 * 86400 - 1
  // seconds is still 30 days, one second more is 31. The last row gives a time before 1970, that
  // is, a negative timestamp.
  struct {
    int64_t ago;
    std::string_view label;  // "" for no part
  } recency[] = {
      {-5 * kDay, "Contacted in the last 30 days"},  // in the future
      {0, "Contacted in the last 30 days"},
      {30 * kDay, "Contacted in the last 30 days"},
      {31 * kDay - 1, "Contacted in the last 30 days"},  // 30 days and 23:59:59
      {31 * kDay, "Contacted in the last 60 days"},
      {60 * kDay + 23 * 3600, "Contacted in the last 60 days"},
      {61 * kDay, "Contacted in the last 90 days"},
      {91 * kDay - 1, "Contacted in the last 90 days"},
      {91 * kDay, ""},
      {kNow + 40 * 365 * kDay, ""},
  };
  for (const auto& c : recency) {
    // Fresh facts for each row, so the recency part is the only one that can appear.
    Facts f;
    f.LastContactedAt = kNow - c.ago;
    ScoreExplain s = ScoringCompute(kSeeded, {}, kNow, f);
    if (c.label.empty()) {
      EXPECT_TRUE(s.Parts.empty()) << c.ago;
    } else {
      ASSERT_EQ(s.Parts.size(), 1u) << c.ago;
      EXPECT_EQ(s.Parts[0].Label, c.label) << c.ago;
    }
  }

  // Amounts are in cents: 99,999 is 999.99 and stays below the 1,000 tier. The tiers exclude each
  // other, so one part is expected and not a sum of those reached. Without an open deal the amount
  // is ignored.
  struct {
    bool open;
    int64_t cents;
    std::string_view label;
  } deals[] = {
      {true, 0, "Has an open deal"},
      {true, 99'999, "Has an open deal"},
      {true, 100'000, "Open deals worth 1,000 or more"},
      {true, 999'999, "Open deals worth 1,000 or more"},
      {true, 1'000'000, "Open deals worth 10,000 or more"},
      {false, 5'000'000, ""},  // only won or lost deals
  };
  for (const auto& c : deals) {
    Facts f;
    f.HasOpenDeal = c.open;
    f.OpenDealCents = c.cents;
    ScoreExplain s = ScoringCompute(kSeeded, {}, kNow, f);
    if (c.label.empty()) {
      EXPECT_TRUE(s.Parts.empty()) << c.cents;
    } else {
      ASSERT_EQ(s.Parts.size(), 1u) << c.cents;
      EXPECT_EQ(s.Parts[0].Label, c.label) << c.cents;
    }
  }
}

TEST(ScoringComputeTest, ExtremeStoredWeightsDoNotOverflow) {
  // Adding the first two with wrapping arithmetic would give -2, and the score would come out as 0
  // instead of 100.
  ScoreWeights w = {{"has_email", INT64_MAX}, {"has_phone", INT64_MAX}, {"has_company", INT64_MIN}};
  Facts f;
  f.HasEmail = f.HasPhone = true;
  EXPECT_EQ(ScoringCompute(w, {}, kNow, f).Score, 100);
  f.HasEmail = f.HasPhone = false;
  f.HasCompany = true;
  ScoreExplain s = ScoringCompute(w, {}, kNow, f);
  EXPECT_EQ(s.Score, 0);
  // Only the label is checked: the points needed to balance INT64_MIN would be 2^63, one more than
  // an int64_t can hold.
  EXPECT_EQ(s.Parts.back().Label, "Floor at 0");
}

TEST(ScoringJsonTest, ExplanationChangesAndWeightsInTheirJsonForms) {
  EXPECT_EQ(json::Encode(ScoringCompute(kSeeded, {}, kNow, Example())),
            R"({"score":85,"parts":[{"label":"Has an email address","points":15},)"
            R"({"label":"Has a phone number","points":10},{"label":"Source: Referral","points":20},)"
            R"({"label":"Contacted in the last 30 days","points":25},)"
            R"({"label":"Open deals worth 1,000 or more","points":15}]})");
  // No parts must still encode as an empty array, not as null or a missing member.
  EXPECT_EQ(json::Encode(ScoringCompute(kSeeded, {}, kNow, Facts{})), R"({"score":0,"parts":[]})");
  EXPECT_EQ(json::Encode(std::vector<ScoreChange>{{4, 10}, {7, 0}}), "[[4,10],[7,0]]");

  struct Args {
    std::vector<Weight> weights;
  } args;
  json::Binder b(R"({"weights":[{"key":"has_email","weight":-3},{"key":"tag:2","weight":40}]})", "args");
  b.Field("weights", args.weights);
  // Stops the test here when binding failed, as args would then hold nothing worth comparing.
  ASSERT_TRUE(b.Done());
  EXPECT_EQ(args.weights, (std::vector<Weight>{{"has_email", -3}, {"tag:2", 40}}));
  EXPECT_EQ(json::Encode(args.weights), R"([{"key":"has_email","weight":-3},{"key":"tag:2","weight":40}])");
}

// ---- on a database ---------------------------------------------------------------------

class ScoringTest : public testing::DbTest {
 protected:
  // Each test opens the database itself with Open(), some with only the early migrations.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp()); }
  // Runs the bulk pass in its own transaction. A failure is recorded and gives an empty list, so a
  // caller expecting no changes still ends up in a failed test.
  std::vector<ScoreChange> Bulk() {
    auto r = TxV(*db_, [](Q& q) { return ScoringRecomputeChanges(q); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<ScoreChange>{};
  }
  // Stored scores as "id:score " in id order, with a trailing space. Binned contacts are included,
  // which lets tests show that theirs stayed untouched.
  std::string Scores() {
    std::string out;
    Status s = db_->Read([&](Q& q) -> Status {
      auto rows = QV_TRY(q.Query("SELECT id, score FROM contacts ORDER BY id"));
      while (rows.Next()) out += std::to_string(rows.row().Int(0)) + ":" + std::to_string(rows.row().Int(1)) + " ";
      // The loop ends on a read error just as it does after the last row; this tells the two
      // apart.
      return rows.Error();
    });
    EXPECT_TRUE(s);
    return out;
  }

  // Contacts covering every fact, times relative to now:
  //  1 the worked example (tags 1 and 2, deals: open 1,500 + open 1,000, a won and a binned open one)
  //  2 blank e-mail and phone, a binned company, cold outreach, contacted 45 days ago
  //  3 binned contact with every detail (never rescored in bulk)
  //  4 nothing at all, one open deal worth 0
  //  5 website, tag 2 only, a lost deal only
  void Fill() {
    // The real clock is needed here. Ages of 10 and 45 days lie well inside their tiers, so the
    // time a test takes to run cannot move a contact into another one.
    int64_t now = Now();
    Exec(
        Sub("INSERT INTO companies (id, name, deleted_at) VALUES (1, 'Gone Inc', 5);"
            "INSERT INTO contacts (id, name, email, phone, company_id, source, last_contacted_at, deleted_at) VALUES"
            "  (1, 'Ann', 'ann@x.org', '555 1234', NULL, 'Referral', {0}, NULL),"
            "  (2, 'Bob', '   ', '', 1, 'cold outreach', {1}, NULL),"
            "  (3, 'Cy', 'cy@x.org', '1', 1, 'referral', {0}, 7),"
            "  (4, 'Di', NULL, NULL, NULL, NULL, NULL, NULL),"
            "  (5, 'Ed', NULL, NULL, NULL, ' Website ', NULL, NULL);"
            "INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'hot');"
            "INSERT INTO contact_tags (contact_id, tag_id) VALUES (1, 2), (1, 1), (5, 2), (3, 1);"
            "INSERT INTO deals (contact_id, stage_id, title, value_cents, position, deleted_at) VALUES"
            "  (1, 1, 'a', 150000, 1, NULL), (1, 3, 'b', 100000, 2, NULL), (1, 5, 'won', 9000000, 3, NULL),"
            "  (1, 2, 'binned', 9000000, 4, 9), (4, 1, 'zero', 0, 5, NULL), (5, 6, 'lost', 100, 6, NULL),"
            "  (3, 1, 'c', 100, 7, NULL);",
            now - 10 * kDay, now - 45 * kDay));
  }
  // Replaces every {0} with a and every {1} with b. The text goes into the SQL as it is, which
  // suits numbers only. After a match, i += 2 and the loop's own step together skip the three
  // characters of the placeholder.
  static std::string Sub(std::string_view tpl, int64_t a, int64_t b) {
    std::string out;
    for (size_t i = 0; i < tpl.size(); i++) {
      if (tpl.substr(i, 3) == "{0}")
        out += std::to_string(a), i += 2;
      else if (tpl.substr(i, 3) == "{1}")
        out += std::to_string(b), i += 2;
      else
        out += tpl[i];
    }
    return out;
  }
};

TEST_F(ScoringTest, FactsComeFromTheStoredRecord) {
  Open();
  Fill();
  auto facts = ReadV(*db_, [](Q& q) { return scoringFactsFor(q, 1); });
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_TRUE(facts->HasEmail && facts->HasPhone);
  EXPECT_FALSE(facts->HasCompany);
  // Fill() links tag 2 before tag 1, so this shows the ids are sorted and not returned in
  // insertion order.
  EXPECT_EQ(facts->TagIDs, (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(facts->HasOpenDeal);
  EXPECT_EQ(facts->OpenDealCents, 250'000);  // won and binned deals left out

  auto bob = ReadV(*db_, [](Q& q) { return scoringFactsFor(q, 2); });
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->HasEmail || bob->HasPhone);  // blank after trimming
  EXPECT_TRUE(bob->HasCompany);                  // the company is binned, the link still counts
  EXPECT_FALSE(bob->HasOpenDeal);

  auto binned = ReadV(*db_, [](Q& q) { return scoringFactsFor(q, 3); });
  EXPECT_TRUE(binned);  // no soft-delete filter
  auto missing = ReadV(*db_, [](Q& q) { return scoringFactsFor(q, 99); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Err::Kind::NoRows));
}

TEST_F(ScoringTest, ExplainAndRecomputeOneContact) {
  Open();
  Fill();
  // Tags 1 and 2 have no stored weight yet, so the result is the 85 of the pure worked example.
  auto s = ReadV(*db_, [](Q& q) { return ScoringExplain(q, 1); });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Score, 85);
  EXPECT_EQ(s->Parts.size(), 5u);
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = 1"), 0);  // explaining stores nothing

  // Adds a key beside the seeded weights: 85 + 30 = 115, which is stored as 100.
  Exec("INSERT INTO score_weights (key, weight) VALUES ('tag:2', 30)");
  auto score = TxV(*db_, [](Q& q) { return ScoringRecomputeContact(q, 1); });
  ASSERT_TRUE(score) << score.error().Text();
  EXPECT_EQ(*score, 100);
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = 1"), 100);
  s = ReadV(*db_, [](Q& q) { return ScoringExplain(q, 1); });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Parts[3], (Contribution{"Tag: hot", 30}));
  EXPECT_EQ(s->Parts.back(), (Contribution{"Capped at 100", -15}));

  // An unchanged score is not written again.
  auto changes = TxV(*db_, [](Q& q) -> Result<int64_t> {
    // SQLite counts the rows changed since the connection was opened, so the difference around the
    // call shows whether it wrote anything, even an identical value.
    int64_t before = sqlite3_total_changes64(q.Raw());
    QV_TRY(ScoringRecomputeContact(q, 1));
    return sqlite3_total_changes64(q.Raw()) - before;
  });
  ASSERT_TRUE(changes);
  EXPECT_EQ(*changes, 0);

  auto missing = TxV(*db_, [](Q& q) { return ScoringRecomputeContact(q, 99); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Err::Kind::NoRows));
}

TEST_F(ScoringTest, LoggingACallRescoresTheContact) {
  Open();
  Exec("INSERT INTO contacts (id, name, email) VALUES (1, 'Ann', 'ann@x.org')");
  ASSERT_TRUE(TxV(*db_, [](Q& q) { return ScoringRecomputeContact(q, 1); }));
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = 1"), 15);
  // The test does not recompute after this call, so the rise from 15 to 40 (25 for recent contact)
  // shows that adding the activity rescores within the same transaction.
  auto a = TxV(*db_, [](Q& q) { return ActivitiesAdd(q, 1, std::nullopt, "call", "caught up", std::nullopt); });
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = 1"), 40);  // contacted just now
}

TEST_F(ScoringTest, BulkRecomputeAgreesWithOneByOneAndWritesOnlyChanges) {
  Open();
  Fill();
  // Contact 1 carries both tags: 85 - 3 + 7 = 89.
  Exec("INSERT INTO score_weights (key, weight) VALUES ('tag:2', 7), ('tag:1', -3)");
  Exec("UPDATE contacts SET score = 17 WHERE id = 4");  // stale; its true score is 10

  auto changes = Bulk();
  // Contact 2 scores 10 (binned company) + 15 (45 days) = 25; 4 has an open deal worth 0;
  // 5 is a website lead with tag 2; the binned contact 3 is left alone.
  EXPECT_EQ(changes, (std::vector<ScoreChange>{{1, 89}, {2, 25}, {4, 10}, {5, 17}}));
  EXPECT_EQ(Scores(), "1:89 2:25 3:0 4:10 5:17 ");
  // Explaining computes each score afresh through the single-contact path, which must agree with
  // what the bulk pass reported.
  for (const ScoreChange& c : changes) {
    auto s = ReadV(*db_, [&](Q& q) { return ScoringExplain(q, c.ContactID); });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Score, c.Score) << c.ContactID;
    EXPECT_EQ(Total(*s), s->Score);
  }

  EXPECT_TRUE(Bulk().empty());  // nothing changed since

  // New weights: only the contacts they move are reported.
  Exec("UPDATE score_weights SET weight = 0 WHERE key = 'tag:2'");
  // Losing the 7 points of tag 2 takes contact 1 from 89 to 82 and contact 5 from 17 to 10;
  // contacts 2 and 4 lack the tag and are not listed.
  EXPECT_EQ(Bulk(), (std::vector<ScoreChange>{{1, 82}, {5, 10}}));
}

TEST_F(ScoringTest, RangesInTurnAgreeWithTheWholePass) {
  Open();
  Fill();
  Exec("INSERT INTO score_weights (key, weight) VALUES ('tag:2', 7), ('tag:1', -3)");
  // A gap in the ids and a contact beyond the first ranges.
  Exec("INSERT INTO contacts (id, name, email) VALUES (9, 'Flo', 'flo@x.org')");
  Exec("UPDATE contacts SET score = 17 WHERE id = 4");
  // Remembers the scores before the whole pass, so that the ranged pass can be shown to start from
  // the same state.
  const std::string stale = Scores();
  auto whole = Bulk();
  const std::string want = Scores();

  Exec("UPDATE contacts SET score = 0; UPDATE contacts SET score = 17 WHERE id = 4");
  ASSERT_EQ(Scores(), stale);
  std::vector<ScoreChange> parts;
  // Ranges 1-2, 3-4, 5-6, 7-8 and 9-10, each in its own transaction. Both ends are inclusive,
  // hence the step of 2. Range 7-8 holds no contact and must succeed with an empty list.
  for (int64_t lo = 1; lo <= 9; lo += 2) {
    auto r = TxV(*db_, [&](Q& q) { return ScoringRecomputeRange(q, lo, lo + 1); });
    ASSERT_TRUE(r) << r.error().Text();
    parts.insert(parts.end(), r->begin(), r->end());
  }
  // Lists joined in ascending range order equal the whole pass, so this also pins that pass to
  // ascending ids.
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(Scores(), want);
  auto none = TxV(*db_, [](Q& q) { return ScoringRecomputeRange(q, 1, 9); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ScoringTest, WeightsAreReplacedWholeAndClamped) {
  Open();
  Status s = db_->Tx([](Q& q) {
    // Covers trimming, both limits (250 becomes 100, -250 becomes -100), a value kept as it is,
    // and an empty key, which is stored like the others.
    return ScoringWeightsSet(q, {{" has_email ", 250}, {"deal_any", -250}, {"tag:4", 40}, {"", 1}});
  });
  ASSERT_TRUE(s) << s.error().Text();
  auto got = ReadV(*db_, [](Q& q) { return ScoringWeightsGet(q); });
  ASSERT_TRUE(got);
  // Exactly these four remain: the seeded weights not named in the call are gone.
  EXPECT_EQ(*got, (std::vector<Weight>{{"", 1}, {"deal_any", -100}, {"has_email", 100}, {"tag:4", 40}}));

  // Keys equal after trimming collide; the caller's transaction keeps the old table.
  s = db_->Tx([](Q& q) { return ScoringWeightsSet(q, {{"a", 1}, {" a", 2}}); });
  EXPECT_FALSE(s);
  auto after = ReadV(*db_, [](Q& q) { return ScoringWeightsGet(q); });
  ASSERT_TRUE(after);
  // The failed call must not leave the table emptied or half filled.
  EXPECT_EQ(*after, *got);

  auto loaded = ReadV(*db_, [](Q& q) { return ScoringLoadWeights(q); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at("has_email"), 100);
}

TEST_F(ScoringTest, OpeningAVersionTwoDatabaseScoresItsContacts) {
  const auto& all = BuiltinMigrations();
  // Stops after the first two migrations, so the contacts below are inserted into the older
  // schema.
  Open({all.begin(), all.begin() + 2});
  int64_t now = Now();
  Exec(
      Sub("INSERT INTO contacts (id, name, email, phone, last_contacted_at, deleted_at) VALUES"
          "  (1, 'Ann', 'ann@x.org', '5551234', {0}, NULL), (2, 'Bob', 'bob@x.org', NULL, NULL, {1});"
          "INSERT INTO deals (contact_id, stage_id, title, value_cents, position) VALUES (1, 1, 'big', 2000000, 1);",
          now - 5 * kDay, now));
  // Opens again with the full list of migrations. The test runs no recompute before reading the
  // scores, so opening has to produce them. The deal of 2,000,000 cents is 20,000 and reaches the
  // top tier.
  Open();
  // 15 + 10 + 25 + 25; the binned contact stays at 0.
  EXPECT_EQ(Scores(), "1:75 2:0 ");
  // An empty result means the scores stored during opening already match what the bulk pass
  // computes.
  EXPECT_TRUE(Bulk().empty());
}

}  // namespace
}  // namespace qv::db
