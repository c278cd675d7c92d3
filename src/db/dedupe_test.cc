#include "db/dedupe.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/testing.h"
#include "json/json.h"

namespace qv::db {
namespace {

using testing::Why;

// A pair as the tests write it: a, b, reason.
struct P {
  int64_t a, b;
  std::string reason;
  bool operator==(const P&) const = default;
};
std::ostream& operator<<(std::ostream& os, const P& p) {
  return os << "(" << p.a << "," << p.b << "," << p.reason << ")";
}

class DedupeTest : public testing::DbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    Exec("INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Globex')");
  }
  // A live contact with the given keys; empty text leaves a key out.
  void Contact(int64_t id, std::string_view name, std::string_view email = "", std::string_view phone = "",
               std::optional<int64_t> company = std::nullopt) {
    Exec("INSERT INTO contacts (id, name, email_norm, phone_norm, company_id) VALUES (?1, ?2, ?3, ?4, ?5)", id, name,
         email.empty() ? std::optional<std::string_view>() : email,
         phone.empty() ? std::optional<std::string_view>() : phone, company);
  }
  Result<std::vector<DuplicatePair>> Scan(std::string_view entity) {
    return ReadV(*db_, [&](Q& q) { return DedupeScan(q, entity); });
  }
  std::vector<P> Pairs(std::string_view entity = "contact") {
    auto r = Scan(entity);
    EXPECT_TRUE(r) << Why(r.error());
    std::vector<P> out;
    if (!r) return out;
    for (const auto& p : *r) {
      EXPECT_EQ(p.Certain, p.Reason == "email" || p.Reason == "domain") << p.Reason;
      out.push_back({p.AID, p.BID, p.Reason});
    }
    auto n = ReadV(*db_, [&](Q& q) { return DedupeCount(q, entity); });
    EXPECT_TRUE(n) << Why(n.error());
    if (n) {
      EXPECT_EQ(*n, int64_t(out.size()));
    }
    return out;
  }
  Status Dismiss(std::string_view entity, int64_t a, int64_t b) {
    return db_->Tx([&](Q& q) { return DedupeDismiss(q, entity, a, b); });
  }
};

TEST_F(DedupeTest, GroupsPairTheirFirstIdWithEachOtherMember) {
  Contact(4, "Ann", "ann@x.io", "", 1);
  Contact(9, "Bob", "ann@x.io");
  Contact(12, "Cy", "ann@x.io");
  Contact(20, "Dee", "", "5551234567");
  Contact(21, "Eve", "", "5551234567");
  Contact(22, "Fay", "solo@x.io", "5550000000");
  EXPECT_EQ(Pairs(), (std::vector<P>{{4, 9, "email"}, {4, 12, "email"}, {20, 21, "phone"}}));

  auto r = Scan("contact");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (DuplicatePair{4, 9, "email", true, "Ann", "Bob"}));
  EXPECT_EQ((*r)[2], (DuplicatePair{20, 21, "phone", false, "Dee", "Eve"}));
}

TEST_F(DedupeTest, EarlierKeyKeepsThePair) {
  // Same e-mail, phone and name at one company: one pair, the e-mail's.
  Contact(4, "Ann Lee", "ann@x.io", "5551234567", 1);
  Contact(9, "ann lee", "ann@x.io", "5551234567", 1);
  // Phone and name: the phone's.
  Contact(30, "Bo", "", "5559999999", 2);
  Contact(31, "BO", "", "5559999999", 2);
  EXPECT_EQ(Pairs(), (std::vector<P>{{4, 9, "email"}, {30, 31, "phone"}}));
}

TEST_F(DedupeTest, NamesMatchOnlyAtTheSameCompany) {
  Contact(1, "Ann  Lee", "", "", 1);
  Contact(2, " ann\tLEE ", "", "", 1);
  Contact(3, "Ann Lee", "", "", 2);  // other company
  Contact(4, "Ann Lee");             // no company
  Contact(5, "Ann Lee");
  Contact(6, "Annlee", "", "", 1);    // other words
  Contact(7, "Zoë Ünal", "", "", 2);  // non-ASCII letters fold too
  Contact(8, "ZOË  ÜNAL", "", "", 2);
  EXPECT_EQ(Pairs(), (std::vector<P>{{1, 2, "name"}, {7, 8, "name"}}));
}

// A file without the name pass's covering index (never opened by the writing program since)
// gives the same pairs through the company index.
TEST_F(DedupeTest, NamePassWithoutItsCoveringIndex) {
  Contact(1, "Ann  Lee", "", "", 1);
  Contact(2, " ann\tLEE ", "", "", 1);
  Contact(3, "Ann Lee", "", "", 2);
  Contact(4, "Ann Lee", "", "", 1);
  Contact(5, "Zoë Ünal", "", "", 2);
  Contact(6, "ZOË  ÜNAL", "", "", 2);
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = 4");
  const std::vector<P> want{{1, 2, "name"}, {5, 6, "name"}};
  EXPECT_EQ(Pairs(), want);
  Exec("DROP INDEX idx_contacts_dupe_name");
  EXPECT_EQ(Pairs(), want);
}

TEST_F(DedupeTest, DismissedPairStaysHiddenInEitherOrder) {
  Contact(4, "Ann", "ann@x.io", "5551234567", 1);
  Contact(9, "Ann", "ann@x.io", "5551234567", 1);
  Contact(12, "Cy", "", "5551234567");
  ASSERT_TRUE(Dismiss("contact", 9, 4));
  // Hidden for every reason it would match on; the group's other pair stays.
  EXPECT_EQ(Pairs(), (std::vector<P>{{4, 12, "phone"}}));
  // Dismissals of the other entity do not apply.
  ASSERT_TRUE(Dismiss("company", 4, 12));
  EXPECT_EQ(Pairs(), (std::vector<P>{{4, 12, "phone"}}));

  ASSERT_TRUE(Dismiss("contact", 4, 9));
  ASSERT_TRUE(Dismiss("contact", 9, 4));
  auto n = ReadV(*db_, [](Q& q) {
    return QueryOne<int64_t>(
        q, "SELECT count(*) FROM duplicate_dismissals WHERE entity = 'contact' AND a_id = 4 AND b_id = 9");
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

TEST_F(DedupeTest, SoftDeletedContactsTakeNoPart) {
  Contact(4, "Ann", "ann@x.io", "", 1);
  Contact(9, "Ann", "ann@x.io", "", 1);
  Contact(12, "Ann", "ann@x.io", "", 1);
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = 4");
  EXPECT_EQ(Pairs(), (std::vector<P>{{9, 12, "email"}}));
  Exec("UPDATE contacts SET deleted_at = NULL WHERE id = 4");
  EXPECT_EQ(Pairs(), (std::vector<P>{{4, 9, "email"}, {4, 12, "email"}}));
}

TEST_F(DedupeTest, Companies) {
  Exec(
      "INSERT INTO companies (id, name, domain_norm, name_norm) VALUES "
      "(10, 'Acme Inc', 'acme.com', 'acme'), (11, 'ACME', 'acme.com', 'acme'), "
      "(12, 'Acme GmbH', NULL, 'acme'), (13, 'Initech', 'initech.com', 'initech'), "
      "(14, 'Initech Ltd', 'initech.com', 'initech'), (15, 'Umbrella', 'umbrella.com', 'umbrella'), "
      "(16, 'Umbrella', 'umbrella.com', 'umbrella')");
  Exec("UPDATE companies SET deleted_at = 1 WHERE id = 16");
  ASSERT_TRUE(Dismiss("company", 14, 13));
  EXPECT_EQ(Pairs("company"), (std::vector<P>{{10, 11, "domain"}, {10, 12, "name"}}));
  auto r = Scan("company");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[1], (DuplicatePair{10, 12, "name", false, "Acme Inc", "Acme GmbH"}));
}

TEST_F(DedupeTest, CertainPairsComeFirst) {
  Contact(1, "A", "", "5551111111");
  Contact(2, "B", "", "5551111111");
  Contact(3, "C", "c@x.io");
  Contact(7, "D", "c@x.io");
  Contact(5, "E", "", "", 1);
  Contact(6, "e", "", "", 1);
  EXPECT_EQ(Pairs(), (std::vector<P>{{3, 7, "email"}, {1, 2, "phone"}, {5, 6, "name"}}));
}

TEST_F(DedupeTest, CapKeepsTheSmallestPairsAndEveryPassItsFirstGroup) {
  // One phone key shared by ids 10..6009 (5,999 pairs of id 10, taken whole), an e-mail pair
  // (10, 500) found first, then two name groups: only the name pass's first group gets in.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 6009) "
      "INSERT INTO contacts (id, name, phone_norm) SELECT i, 'P' || i, '5550001111' FROM n");
  Exec("UPDATE contacts SET email_norm = 'x@x.io' WHERE id IN (10, 500)");
  Contact(1, "Ann", "", "", 1);
  Contact(2, "ann", "", "", 1);
  Contact(3, "Bo", "", "", 2);
  Contact(4, "bo", "", "", 2);

  std::vector<P> want{{10, 500, "email"}, {1, 2, "name"}};
  for (int64_t m = 11; want.size() < kDedupeMaxPairs; m++) {
    if (m != 500) want.push_back({10, m, "phone"});
  }
  EXPECT_EQ(Pairs(), want);
}

TEST_F(DedupeTest, CapStopsAPassBetweenGroups) {
  // 5,001 e-mail groups of two, keys ascending while ids descend: the cap is reached after
  // the 5,000th group, so the last group (the smallest ids) is never taken, while the phone
  // pass still adds its first group.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO contacts (id, name, email_norm) "
      "SELECT 20000 - 2 * i + k, 'C', printf('%05d@x.io', i) FROM n, (SELECT 0 AS k UNION ALL SELECT 1)");
  Contact(1, "Ph", "", "5551234567");
  Contact(2, "Ph", "", "5551234567");
  auto got = Pairs();
  ASSERT_EQ(got.size(), kDedupeMaxPairs);
  // Sorted and cut, the largest e-mail pair falls off; the phone pair is listed after the
  // certain ones.
  EXPECT_EQ(got.front(), (P{10002, 10003, "email"}));
  EXPECT_EQ(got[kDedupeMaxPairs - 2], (P{19998, 19999, "email"}));
  EXPECT_EQ(got.back(), (P{1, 2, "phone"}));
  // With the first group's pair dismissed it adds nothing, so the last group gets in.
  ASSERT_TRUE(Dismiss("contact", 20001, 20000));
  got = Pairs();
  ASSERT_EQ(got.size(), kDedupeMaxPairs);
  EXPECT_EQ(got.front(), (P{10000, 10001, "email"}));
  EXPECT_EQ(got.back(), (P{1, 2, "phone"}));
}

TEST_F(DedupeTest, Errors) {
  auto r = Scan("deal");
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: Unknown record type deal");

  auto s = Dismiss("contact", 4, 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(Why(s.error()), "validation: A record can't be its own duplicate");
  s = Dismiss("deal", 4, 9);
  ASSERT_FALSE(s);
  EXPECT_EQ(apperr::From(s.error())->Code, "db");

  EXPECT_TRUE(Pairs().empty());
  EXPECT_TRUE(Pairs("company").empty());
}

TEST(DedupeEntity, ReadAndWrite) {
  struct Case {
    std::string_view json;
    std::string_view want;  // "contact"/"company", or the failure text
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("contact")", "contact"},
           {R"("company")", "company"},
           {R"("deal")", "validation: unknown variant `deal`, expected `contact` or `company`"},
           {R"("Contact")", "validation: unknown variant `Contact`, expected `contact` or `company`"},
       }) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v);
    DedupeEntity e{};
    auto st = JsonDecode(*v, e);
    EXPECT_EQ(st ? std::string(AsStr(e)) : Why(st.error()), c.want) << c.json;
  }
  json::Writer w;
  JsonWrite(w, DuplicatePair{4, 9, "email", true, "Ann <a>", "Bob"});
  EXPECT_EQ(w.Take(), R"({"aId":4,"bId":9,"reason":"email","certain":true,"aName":"Ann \u003ca\u003e","bName":"Bob"})");
}

}  // namespace
}  // namespace qv::db
