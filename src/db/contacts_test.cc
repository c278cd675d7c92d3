/*
 * Runs the contact writers and readers against a test database and checks their answers, the
 * stored columns behind them and the rule events they raise. The fixture seeds three tags and one
 * company and installs a recorder as the database's rule hook, so a test can compare event order
 * or let a rule act, or fail, inside the write. Calls that change contacts run in a transaction of
 * their own, which is how a refused call can be checked for leaving nothing behind. The last test
 * decodes JSON alone and needs no database.
 */
#include "db/contacts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/search.h"
#include "db/testing.h"
#include "json/bind.h"
#include "json/writer.h"

namespace qv::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One raised event as the tests compare it. The detail holds the tag id for contact_tagged and is
// absent for contact_created.
struct Event {
  std::string trigger;
  int64_t record = 0;
  std::optional<int64_t> detail;
  bool operator==(const Event&) const = default;
};
// Lets a failed ElementsAre print events in readable form: tag 2 put on contact 5 shows as
// contact_tagged(5,2), and an absent detail shows as a dash.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.trigger << "(" << e.record << "," << (e.detail ? std::to_string(*e.detail) : "-") << ")";
}

// Records rule events; an optional action runs inside the event like a rule would.
struct Recorder : AutomationHooks {
  std::vector<Event> events;
  // Gets the handle of the write that raised the event, so its SQL belongs to the same transaction
  // and is rolled back with it. Left empty, events are recorded and succeed.
  std::function<Status(Q&, const Event&)> action;
  Status RulesOnEvent(Q& q, std::string_view trigger, std::string_view entity, int64_t id,
                      const RuleDetail& rd) override {
    const std::optional<int64_t> detail = rd.Int();
    EXPECT_EQ(entity, "contact");
    events.push_back({std::string(trigger), id, detail});
    // The action sees a reference into the events vector. An action that raises a further event
    // must not use its own Event afterwards, since the nested push_back may move the elements.
    return action ? action(q, events.back()) : Status{};
  }
};

// Rows inserted by hand here are what the tests lean on: tags 1 to 3 and company 1 exist, while
// ids such as 42 and 99 do not and serve as bad references.
class ContactsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    // Stops here when the base set-up failed, so that the next line does not go through a database
    // that was never opened.
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    db_->SetAutomation(&rec_);
    Exec(
        "INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'hot'), (3, 'cold');"
        "INSERT INTO companies (id, name) VALUES (1, 'Acme');");
  }
  void TearDown() override {
    // The database holds a bare pointer to rec_, so it is taken out before the base class closes
    // down and before rec_ is destroyed.
    db_->SetAutomation(nullptr);
    DbTest::TearDown();
  }
  // For contacts a test takes for granted: a failure is reported but an empty Contact is returned,
  // so the checks that follow fail as well instead of crashing.
  Contact Create(ContactInput in) {
    auto r = Tx([&](Q& q) { return ContactsCreate(q, in); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Contact{};
  }
  // Hands the result back unchecked, because the refusal tests need the error itself.
  Result<Contact> Update(int64_t id, const ContactPatch& p) {
    return Tx([&](Q& q) { return ContactsUpdate(q, id, p); });
  }
  // Joins code and message so one comparison covers both, as in "validation: Name is required".
  static std::string Message(const Err& e) {
    auto a = apperr::From(e);
    return a->Code + ": " + a->Message;
  }

  Recorder rec_;
};

TEST_F(ContactsTest, CreateTrimsAndDerivesEverything) {
  auto c = Create({.Name = "  Ann Lee \t",
                   .Email = " Ann@Example.COM ",
                   .Phone = "   ",
                   .Title = "",
                   .CompanyID = 1,
                   .Notes = " met at the fair ",
                   .TagIDs = {2, 1},
                   .Source = " Referral "});
  // The input mixes spaces and a tab around the texts; trimming must remove both kinds at both
  // ends.
  EXPECT_EQ(c.Name, "Ann Lee");
  EXPECT_EQ(c.Email, "Ann@Example.COM");
  // Phone was three spaces and Title an empty string. Both must end up absent, so that "no value"
  // has a single stored form.
  EXPECT_EQ(c.Phone, std::nullopt);
  EXPECT_EQ(c.Title, std::nullopt);
  EXPECT_EQ(c.Notes, "met at the fair");
  EXPECT_EQ(c.Source, "Referral");
  EXPECT_EQ(c.CompanyID, 1);
  // Given as 2, 1 but answered in ascending order; the events further down keep the order of the
  // input.
  EXPECT_THAT(c.TagIDs, ElementsAre(1, 2));
  EXPECT_EQ(c.Lifecycle, "lead");
  EXPECT_GT(c.CreatedAt, 0);
  EXPECT_EQ(json::Encode(c.Custom), "{}");
  // has_email 15 + has_company 10 + source:referral 20, already stored.
  EXPECT_EQ(c.Score, 45);
  // The visible address keeps its capitals, and the lower-case form lives in the key column alone.
  EXPECT_EQ(One<std::string>("SELECT email_norm FROM contacts WHERE id = ?1", c.ID), "ann@example.com");
  EXPECT_EQ(One("SELECT count(*) FROM contacts WHERE id = ?1 AND phone_norm IS NULL", c.ID), 1);
  // Tag events in the order given, then creation.
  EXPECT_THAT(rec_.events, ElementsAre(Event{"contact_tagged", c.ID, 2}, Event{"contact_tagged", c.ID, 1},
                                       Event{"contact_created", c.ID, std::nullopt}));
  // The two words come from different places: "acme" from the linked company's name and "fair"
  // from the notes. A hit shows that both reached the search index.
  auto found = ReadV(*db_, [](Q& q) { return ContactsSearch(q, {.Query = "acme fair"}); });
  ASSERT_TRUE(found);
  EXPECT_THAT(found->IDs, ElementsAre(c.ID));
}

TEST_F(ContactsTest, CreateRefusals) {
  // The last name is an ideographic space and a line feed, so blankness has to be judged on
  // Unicode white space and not on ASCII alone.
  for (std::string name : {"", "   ", "\u3000\n"}) {
    auto r = Tx([&](Q& q) { return ContactsCreate(q, {.Name = name}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(Message(r.error()), "validation: Name is required");
  }
  // Tag 1 exists and tag 99 does not. The failure arrives while tags are being put on, which makes
  // this a case where partial work has to be undone.
  auto tag = Tx([&](Q& q) { return ContactsCreate(q, {.Name = "X", .TagIDs = {1, 99}}); });
  ASSERT_FALSE(tag);
  EXPECT_EQ(apperr::From(tag.error())->Code, "db");
  auto company = Tx([&](Q& q) { return ContactsCreate(q, {.Name = "X", .CompanyID = 99}); });
  ASSERT_FALSE(company);
  EXPECT_EQ(apperr::From(company.error())->Code, "db");
  // An unknown custom key is refused with its own error and is not silently dropped.
  auto custom = Tx([&](Q& q) { return ContactsCreate(q, {.Name = "X", .Custom = {{"nope", json::Value(1)}}}); });
  ASSERT_FALSE(custom);
  EXPECT_EQ(Message(custom.error()), "not_found: field not found");
  // Nothing of the failed calls survives.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM contacts_fts"), 0);
}

TEST_F(ContactsTest, CreateStoresCustomValuesAndRulesSeeTheContact) {
  // Custom values need a field definition first; without this row the key "tier" would be refused.
  Exec("INSERT INTO field_defs (entity, key, label, type, position) VALUES ('contact', 'tier', 'Tier', 'text', 1)");
  // A rule on creation qualifies the contact; the answer is re-read after the rules ran.
  rec_.action = [](Q& q, const Event& e) -> Status {
    if (e.trigger == "contact_created")
      QV_TRY(q.Exec("UPDATE contacts SET lifecycle = 'qualified' WHERE id = ?1", e.record));
    return {};
  };
  auto c = Create({.Name = "Ann", .Custom = {{"tier", json::Value(" Gold ")}}});
  // Custom text is trimmed too: " Gold " is stored as "Gold".
  EXPECT_EQ(json::Encode(c.Custom), R"({"tier":"Gold"})");
  EXPECT_EQ(c.Lifecycle, "qualified");
  // "gol" is the start of the custom value, so this checks both that custom values are searchable
  // and that a prefix is enough.
  auto found = ReadV(*db_, [](Q& q) { return ContactsSearch(q, {.Query = "gol"}); });
  ASSERT_TRUE(found);
  EXPECT_THAT(found->IDs, ElementsAre(c.ID));

  // A failing rule hook fails the write.
  rec_.action = [](Q&, const Event&) -> Status { return Fail(Err::Plain("rules table unreadable")); };
  auto r = Tx([&](Q& q) { return ContactsCreate(q, {.Name = "Bob"}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rules table unreadable");
  // The one row left is Ann; Bob's insert went away with the failed hook.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts"), 1);
}

TEST_F(ContactsTest, UpdatePatchSemantics) {
  auto c = Create({.Name = "Ann",
                   .Email = "ann@x.io",
                   .Phone = "+1 555 010 0100",
                   .Title = "CEO",
                   .Notes = "n",
                   .Source = "website"});
  // Times count in whole seconds, so an update right after the creation could carry the same
  // value. Starting from 0 makes the move visible.
  Exec("UPDATE contacts SET updated_at = 0");

  // Empty patch: nothing changes but updated_at.
  auto same = Update(c.ID, {});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->Name, "Ann");
  EXPECT_EQ(same->Email, "ann@x.io");
  EXPECT_GT(same->UpdatedAt, 0);
  EXPECT_EQ(One<std::string>("SELECT email_norm FROM contacts WHERE id = ?1", c.ID), "ann@x.io");

  // Covers the ways to empty a column: Email and Source by an explicit clear, Phone by a blank
  // value. Notes is left out of the patch and must survive.
  ContactPatch p;
  p.Email = json::Opt<std::string>::Clear();
  p.Phone = json::Opt<std::string>::Of("  ");
  p.Title = json::Opt<std::string>::Of(" CTO ");
  p.CompanyID = json::Opt<int64_t>::Of(1);
  p.Source = json::Opt<std::string>::Clear();
  auto u = Update(c.ID, p);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Name, "Ann");
  EXPECT_EQ(u->Email, std::nullopt);
  EXPECT_EQ(u->Phone, std::nullopt);
  EXPECT_EQ(u->Title, "CTO");
  EXPECT_EQ(u->Notes, "n");
  EXPECT_EQ(u->CompanyID, 1);
  EXPECT_EQ(u->Source, std::nullopt);
  EXPECT_EQ(u->Score, 10);  // only has_company is left
  EXPECT_EQ(One("SELECT count(*) FROM contacts WHERE id = ?1 AND email_norm IS NULL AND phone_norm IS NULL", c.ID), 1);

  // The reverse case of the patch above: the company is cleared while the title is not mentioned.
  ContactPatch rename;
  rename.Name = " Ann B ";
  rename.CompanyID = json::Opt<int64_t>::Clear();
  u = Update(c.ID, rename);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "Ann B");
  EXPECT_EQ(u->CompanyID, std::nullopt);
  EXPECT_THAT(rec_.events, ElementsAre(Event{"contact_created", c.ID, std::nullopt}));  // updates never create
}

TEST_F(ContactsTest, UpdateRefusals) {
  auto c = Create({.Name = "Ann", .Email = "a@x.io"});
  // The wanted text is a prefix of the message, so "db: " checks the code without tying the test
  // to the database's wording.
  struct Case {
    const char* what;
    int64_t id;
    ContactPatch p;
    std::string want;
  } cases[] = {
      {"blank name", c.ID, {.Name = "  "}, "validation: Name is required"},
      {"missing", 999, {.Name = "Bob"}, "not_found: contact not found"},
      {"lifecycle",
       c.ID,
       {.Email = json::Opt<std::string>::Clear(), .Lifecycle = "Lead"},
       "validation: Unknown lifecycle Lead"},
      {"company", c.ID, {.CompanyID = json::Opt<int64_t>::Of(42)}, "db: "},
      {"tag", c.ID, {.TagIDs = std::vector<int64_t>{42}}, "db: "},
  };
  for (const auto& k : cases) {
    auto r = Update(k.id, k.p);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(Message(r.error()).substr(0, k.want.size()), k.want) << k.what;
  }
  // Puts the contact in the bin directly, so the refusal below comes from the bin state and not
  // from a missing row.
  Exec("UPDATE contacts SET deleted_at = 1");
  auto binned = Update(c.ID, {.Name = "Bob"});
  ASSERT_FALSE(binned);
  EXPECT_EQ(Message(binned.error()), "not_found: contact not found");
  // Taken out of the bin again because ContactsGet does not answer binned contacts.
  Exec("UPDATE contacts SET deleted_at = NULL");
  auto back = Tx([&](Q& q) { return ContactsGet(q, c.ID); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Email, "a@x.io");  // the refused lifecycle patch rolled its e-mail change back
}

TEST_F(ContactsTest, UpdateLifecycleAndTags) {
  auto c = Create({.Name = "Ann", .TagIDs = {1, 2}});
  // Id 1 is the contact just created, the first row of a fresh table. The reason is planted so
  // that its removal can be seen later.
  Exec("UPDATE contacts SET archived_reason = 'old' WHERE id = 1");
  rec_.events.clear();

  // The same set in another order puts on nothing new, hence no event.
  auto u = Update(c.ID, {.TagIDs = std::vector<int64_t>{2, 1}});
  ASSERT_TRUE(u);
  EXPECT_THAT(rec_.events, IsEmpty());

  // From {1, 2} to {1, 3, 3}: tag 1 stays, tag 2 goes without an event, and tag 3 raises one event
  // although it is listed twice.
  u = Update(c.ID, {.TagIDs = std::vector<int64_t>{1, 3, 3}, .Lifecycle = "archived"});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_THAT(u->TagIDs, ElementsAre(1, 3));
  EXPECT_THAT(rec_.events, ElementsAre(Event{"contact_tagged", c.ID, 3}));
  EXPECT_EQ(u->Lifecycle, "archived");
  EXPECT_EQ(u->ArchivedReason, std::nullopt);

  rec_.events.clear();
  // A present but empty list removes the tags; an absent list would have left them.
  u = Update(c.ID, {.TagIDs = std::vector<int64_t>{}});
  ASSERT_TRUE(u);
  EXPECT_THAT(u->TagIDs, IsEmpty());
  EXPECT_THAT(rec_.events, IsEmpty());
}

TEST_F(ContactsTest, BulkTag) {
  auto a = Create({.Name = "A", .TagIDs = {1}});
  auto b = Create({.Name = "B"});
  // The weight is added after both contacts exist, and the scores are set to a wrong 99. A result
  // of 7 therefore proves a rescore, even for A, which already had the tag.
  Exec(
      "INSERT INTO score_weights (key, weight) VALUES ('tag:1', 7);"
      "UPDATE contacts SET score = 99, updated_at = 5;");
  rec_.events.clear();
  std::vector<int64_t> ids = {a.ID, b.ID, 777};
  // The span covers the first two ids; 777 is kept back for the failing call at the end.
  auto st = db_->Tx([&](Q& q) { return ContactsBulkTag(q, std::span<const int64_t>(ids.data(), 2), 1, true); });
  ASSERT_TRUE(st) << st.error().Text();
  // Only B gets the event; both are rescored; updated_at is left.
  EXPECT_THAT(rec_.events, ElementsAre(Event{"contact_tagged", b.ID, 1}));
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = ?1", a.ID), 7);
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = ?1", b.ID), 7);
  EXPECT_EQ(One("SELECT updated_at FROM contacts WHERE id = ?1", b.ID), 5);

  rec_.events.clear();
  st = db_->Tx([&](Q& q) { return ContactsBulkTag(q, std::span<const int64_t>(ids.data(), 2), 1, false); });
  ASSERT_TRUE(st);
  EXPECT_THAT(rec_.events, IsEmpty());
  EXPECT_EQ(One("SELECT count(*) FROM contact_tags WHERE tag_id = ?1", 1), 0);
  EXPECT_EQ(One("SELECT score FROM contacts WHERE id = ?1", a.ID), 0);

  // A contact id that does not exist fails (the score lookup finds no row).
  st = db_->Tx([&](Q& q) { return ContactsBulkTag(q, ids, 1, false); });
  EXPECT_FALSE(st);
}

TEST_F(ContactsTest, SoftDeleteAndRestore) {
  auto a = Create({.Name = "Ann"});
  auto b = Create({.Name = "Bob"});
  // Ann is listed twice but counts once: the second time she is already in the bin. Id 999 adds
  // nothing, so the answer is 1, and repeating the call gives 0.
  std::vector<int64_t> ids = {a.ID, 999, a.ID};
  EXPECT_EQ(Tx([&](Q& q) { return ContactsSoftDelete(q, ids); }).value_or(-1), 1);
  EXPECT_EQ(Tx([&](Q& q) { return ContactsSoftDelete(q, ids); }).value_or(-1), 0);
  // Binning also takes the contact out of the full-text table, which leaves Bob's row.
  EXPECT_EQ(Count("SELECT count(*) FROM contacts_fts"), 1);
  auto get = Tx([&](Q& q) { return ContactsGet(q, a.ID); });
  ASSERT_FALSE(get);
  EXPECT_EQ(Message(get.error()), "not_found: contact not found");

  // Bob was never binned and is still answered, in the position his id has in the list.
  std::vector<int64_t> back = {b.ID, a.ID};
  auto r = Tx([&](Q& q) { return ContactsRestore(q, back); });
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "Bob");
  EXPECT_EQ((*r)[1].Name, "Ann");
  EXPECT_EQ(Count("SELECT count(*) FROM contacts_fts"), 2);

  ASSERT_TRUE(Tx([&](Q& q) { return ContactsSoftDelete(q, std::vector<int64_t>{a.ID}); }));
  // Ann can be restored, but 404 fails the call, so she has to be back in the bin afterwards and
  // Bob stays the one live contact.
  std::vector<int64_t> unknown = {a.ID, 404};
  auto bad = Tx([&](Q& q) { return ContactsRestore(q, unknown); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(Message(bad.error()), "not_found: contact not found");
  EXPECT_EQ(Count("SELECT count(*) FROM contacts WHERE deleted_at IS NULL"), 1);  // rolled back
}

TEST_F(ContactsTest, FindByEmail) {
  auto a = Create({.Name = "Ann", .Email = "ann@example.com"});
  auto b = Create({.Name = "Old", .Email = "old@example.com"});
  ASSERT_TRUE(Tx([&](Q& q) { return ContactsSoftDelete(q, std::vector<int64_t>{b.ID}); }));
  // The cases cover case and blanks, a contact excluded as its own duplicate, an unrelated
  // exclusion, an address held by a binned contact, and an empty address, which matches nobody.
  struct Case {
    std::string email;
    std::optional<int64_t> exclude;
    std::optional<int64_t> want;
  } cases[] = {
      {" ANN@Example.com ", std::nullopt, a.ID}, {"ann@example.com", a.ID, std::nullopt},
      {"ann@example.com", b.ID, a.ID},           {"old@example.com", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ReadV(*db_, [&](Q& q) { return ContactsFindByEmail(q, c.email, c.exclude); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.email;
  }
}

TEST_F(ContactsTest, ListRowsAndJson) {
  // "bravo" is in lower case on purpose: in plain byte order it would come after "Charlie" instead
  // of between the other two. "Aaron" would sort first if binned contacts were listed.
  auto b = Create({.Name = "bravo", .Email = "b@x.io", .TagIDs = {3, 1}});
  auto a = Create({.Name = "Alpha"});
  auto c = Create({.Name = "Charlie"});
  auto gone = Create({.Name = "Aaron"});
  ASSERT_TRUE(Tx([&](Q& q) { return ContactsSoftDelete(q, std::vector<int64_t>{gone.ID}); }));
  auto rows = ReadV(*db_, [](Q& q) { return ContactsListRows(q); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].ID, a.ID);
  EXPECT_EQ((*rows)[1].ID, b.ID);
  EXPECT_EQ((*rows)[2].ID, c.ID);
  EXPECT_THAT((*rows)[1].TagIDs, ElementsAre(1, 3));
  EXPECT_THAT((*rows)[0].TagIDs, IsEmpty());

  // A copy with a fixed creation time, so the whole JSON text can be compared. The score of 15
  // comes from the e-mail address.
  ContactRow r = (*rows)[1];
  r.CreatedAt = 100;
  EXPECT_EQ(json::Encode(r),
            R"({"id":)" + std::to_string(b.ID) +
                R"(,"name":"bravo","email":"b@x.io","companyId":null,"tagIds":[1,3],)"
                R"("lastContactedAt":null,"createdAt":100,"lifecycle":"lead","score":15,"source":null})");
  // A contact without tags must give an empty array, not null.
  EXPECT_EQ(json::Encode((*rows)[0]).find(R"("tagIds":[])") != std::string::npos, true);
}

TEST(ContactsJsonTest, PatchAndInputDecoding) {
  ContactPatch p;
  ASSERT_TRUE(
      json::Decode(R"({"name":null,"email":null,"phone":"1","companyId":7,"tagIds":[2],"lifecycle":"lead"})", p));
  // Null means "leave alone" for the name but "clear" for the e-mail: there Set is true and Val is
  // empty, while a key that is absent, like title, leaves Set false.
  EXPECT_EQ(p.Name, std::nullopt);
  EXPECT_TRUE(p.Email.Set);
  EXPECT_FALSE(p.Email.Val);
  EXPECT_EQ(p.Phone, json::Opt<std::string>::Of("1"));
  EXPECT_FALSE(p.Title.Set);
  EXPECT_EQ(p.CompanyID, json::Opt<int64_t>::Of(7));
  EXPECT_EQ(p.TagIDs, std::vector<int64_t>{2});
  EXPECT_EQ(p.Lifecycle, "lead");
  EXPECT_FALSE(p.Source.Set);

  ContactInput in;
  ASSERT_TRUE(json::Decode(R"({"name":"Ann","custom":{"tier":"Gold"},"tagIds":[1,2]})", in));
  EXPECT_EQ(in.Name, "Ann");
  EXPECT_EQ(in.Custom.at("tier"), json::Value("Gold"));
  EXPECT_THAT(in.TagIDs, ElementsAre(1, 2));
  ContactPatch bad;
  // A number inside quotes is not accepted for an integer member.
  EXPECT_FALSE(json::Decode(R"({"companyId":"7"})", bad));
}

}  // namespace
}  // namespace qv::db
