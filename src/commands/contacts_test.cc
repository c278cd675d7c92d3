/*
 * Runs the contact commands by name with raw JSON arguments against a database whose automation
 * hook is replaced by a recorder. The tests check the JSON answers, the stored rows, the scores
 * and the order of rule events. Because the recorder can be told to refuse one event, they can
 * also show that a failing rule rolls back the command that raised it. Ids are often written as
 * literals, which relies on new contacts being numbered from 1 in creation order.
 */
#include <string>
#include <vector>

#include "commands/cmdtest.h"
#include "db/automation.h"

namespace qv::commands {
namespace {

// Records rule events and fails the one named in failOn.
class Rules : public db::AutomationHooks {
 public:
  struct Event {
    std::string trigger;
    int64_t record = 0;
    // The tag id for contact_tagged; empty for contact_created.
    std::optional<int64_t> detail;
    // Lets whole events be compared, both with failOn and as lists in the expectations.
    bool operator==(const Event&) const = default;
  };
  // Kept in the order in which the events fire; tests clear it before the step they want to look
  // at.
  std::vector<Event> events;
  std::optional<Event> failOn;
  Status RulesOnEvent(db::Q&, std::string_view trigger, std::string_view, int64_t record,
                      const db::RuleDetail& rd) override {
    const std::optional<int64_t> detail = rd.Int();
    Event e{std::string(trigger), record, detail};
    // The refused event is not recorded, and the error returned here makes the running command
    // fail.
    if (failOn && *failOn == e) return Fail(apperr::Validation("rule refused"));
    events.push_back(std::move(e));
    return {};
  }
};

class ContactsCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base goes first because the next line needs db_.
    CommandTest::SetUp();
    db_->SetAutomation(&rules_);
  }
  void TearDown() override {
    // Detaches the recorder while db_ is still in place, because rules_ ends with the fixture.
    db_->SetAutomation(nullptr);
    CommandTest::TearDown();
  }
  // Tags 1 (vip) and 2 (cold); only tags and e-mails carry score weights here.
  void Tags() {
    // The old weights are deleted first so that scores can be worked out by hand: tag 1 gives 30,
    // an e-mail 10, and tag 2 nothing.
    Sql("INSERT INTO tags (id, name) VALUES (1, 'vip'), (2, 'cold');"
        "DELETE FROM score_weights;"
        "INSERT INTO score_weights (key, weight) VALUES ('tag:1', 30), ('has_email', 10);");
  }
  // The name is pasted into the JSON as it is, so it must not hold quotes or backslashes.
  int64_t Create(std::string_view name) {
    json::Value c = OkV("contact_create", R"({"input":{"name":")" + std::string(name) + R"("}})");
    return *c.Get("id").Int64();
  }
  Rules rules_;
};

TEST_F(ContactsCmdTest, CreateGetAndUpdate) {
  Tags();
  std::string created = Ok("contact_create", R"({"input":{"name":"  Ada Lovelace ","email":" ADA@Example.org ",
    "phone":"","title":"Countess","tagIds":[2,1],"source":"web","notes":null}})");
  EXPECT_EQ(writes_, 1);
  json::Value c = json::Parse(created).value();
  // The two times depend on the clock, so they are taken from the answer itself; every other byte,
  // key order included, is fixed below.
  const std::string stamps = "\"createdAt\":" + std::string(c.Get("createdAt").NumberText()) +
                             ",\"updatedAt\":" + std::string(c.Get("updatedAt").NumberText());
  // The score is 30 for tag 1 plus 10 for the e-mail. The tags were given as [2,1] and come back
  // ascending, and the empty phone becomes null.
  EXPECT_EQ(created, R"({"id":1,"companyId":null,"name":"Ada Lovelace","email":"ADA@Example.org","phone":null,)"
                     R"("title":"Countess","notes":null,"tagIds":[1,2],"lastContactedAt":null,)" +
                         stamps +
                         R"(,"lifecycle":"lead","source":"web","score":40,"archivedReason":null,"custom":{}})");
  EXPECT_EQ(Ok("contact_get", R"({"id":1})"), created);
  // Tag events come in the order the tags were given, 2 before 1, and ahead of contact_created.
  EXPECT_EQ(rules_.events,
            (std::vector<Rules::Event>{
                {"contact_tagged", 1, 2}, {"contact_tagged", 1, 1}, {"contact_created", 1, std::nullopt}}));
  rules_.events.clear();

  // Absent leaves, null clears, a list replaces the tags; only new tags raise contact_tagged.
  json::Value u = OkV("contact_update", R"({"id":1,"patch":{"email":null,"title":"Analyst","tagIds":[2],
    "lifecycle":"customer"}})");
  EXPECT_EQ(writes_, 2);
  EXPECT_EQ(u.Get("name").AsString(), "Ada Lovelace");
  EXPECT_TRUE(u.Get("email").IsNull());
  EXPECT_EQ(u.Get("title").AsString(), "Analyst");
  EXPECT_EQ(u.Get("source").AsString(), "web");
  EXPECT_EQ(u.Get("lifecycle").AsString(), "customer");
  EXPECT_EQ(u.Get("tagIds").size(), 1u);
  // Clearing the e-mail takes away 10 and dropping tag 1 takes away 30; the remaining tag 2 has no
  // weight.
  EXPECT_EQ(*u.Get("score").Int64(), 0);
  // Tag 2 was already on the contact, and taking tag 1 off raises no event.
  EXPECT_TRUE(rules_.events.empty());
  OkV("contact_update", R"({"id":1,"patch":{"tagIds":[1,2]}})");
  EXPECT_EQ(rules_.events, (std::vector<Rules::Event>{{"contact_tagged", 1, 1}}));
  // The patch's keys match without regard to case, like every argument.
  EXPECT_EQ(OkV("contact_update", R"({"ID":1,"PATCH":{"Name":"Ada"}})").Get("name").AsString(), "Ada");
}

TEST_F(ContactsCmdTest, RefusedWritesLeaveNothingBehind) {
  Tags();
  // Ada becomes contact 1, the id that several cases below aim at.
  Create("Ada");
  Sql("INSERT INTO contacts (id, name, deleted_at) VALUES (5, 'Binned', 100)");
  struct Case {
    const char* name;
    const char* args;
    const char* code;
    const char* message;
  };
  // Several cases pair a valid part with a bad one: the new e-mail and tag must not survive the
  // unknown lifecycle, and restoring [5,99] must leave contact 5 binned because 99 does not exist.
  const Case cases[] = {
      {"contact_create", "", "validation", "Name is required"},
      {"contact_create", R"({"input":{"name":"  ","email":"a@b.c"}})", "validation", "Name is required"},
      // The contact row is written before its tags and custom values: both roll back with it.
      {"contact_create", R"({"input":{"name":"Bo","tagIds":[1,99]}})", "db",
       "database error: FOREIGN KEY constraint failed"},
      {"contact_create", R"({"input":{"name":"Bo","custom":{"nope":1}}})", "not_found", "field not found"},
      {"contact_create", R"({"input":{"name":"Bo","tagIds":"1"}})", "validation", nullptr},
      {"contact_update", R"({"id":99,"patch":{"name":"X"}})", "not_found", "contact not found"},
      {"contact_update", R"({"id":5,"patch":{"name":"X"}})", "not_found", "contact not found"},
      {"contact_update", R"({"patch":{}})", "not_found", "contact not found"},
      {"contact_update", R"({"id":1,"patch":{"name":" "}})", "validation", "Name is required"},
      {"contact_update", R"({"id":1,"patch":{"email":"x@y.z","tagIds":[1],"lifecycle":"vip"}})", "validation",
       "Unknown lifecycle vip"},
      {"contact_update", R"({"id":1,"patch":{"companyId":"acme"}})", "validation", nullptr},
      {"contact_restore", R"({"ids":[5,99]})", "not_found", "contact not found"},
      {"contacts_bulk_tag", R"({"ids":[1,1.5],"tagId":1,"add":true})", "validation", nullptr},
      {"contacts_bulk_delete", R"({"ids":{}})", "validation", nullptr},
  };
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged(c.name, c.args);
    EXPECT_EQ(e.Code, c.code) << c.name << " " << c.args << ": " << e.Message;
    if (c.message)
      EXPECT_EQ(e.Message, c.message) << c.name << " " << c.args;
    else
      EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  }
}

TEST_F(ContactsCmdTest, AFailingRuleUndoesTheWholeCommand) {
  Tags();
  const int64_t ada = Create("Ada"), bo = Create("Bo");
  // Ada and Bo hold ids 1 and 2, so the next contact is 3. Its contact_tagged event passes first,
  // and the refusal comes only after the row and its tag link are written.
  rules_.failOn = Rules::Event{"contact_created", 3, std::nullopt};
  EXPECT_EQ(FailsUnchanged("contact_create", R"({"input":{"name":"Cy","tagIds":[1]}})").Message, "rule refused");
  // The second contact's event fails: the first contact's new link goes too.
  rules_.failOn = Rules::Event{"contact_tagged", bo, 1};
  FailsUnchanged("contacts_bulk_tag",
                 "{\"ids\":[" + std::to_string(ada) + "," + std::to_string(bo) + "],\"tagId\":1,\"add\":true}");
  // Covers both failures: neither Cy's link nor Ada's is left.
  EXPECT_EQ(Int("SELECT count(*) FROM contact_tags"), 0);
}

TEST_F(ContactsCmdTest, BulkTagAddsOnlyWhereNewAndRescores) {
  Tags();
  const int64_t ada = Create("Ada"), bo = Create("Bo");
  Ok("contacts_bulk_tag", "{\"ids\":[" + std::to_string(ada) + "],\"tagId\":1,\"add\":true}");
  Sql("UPDATE contacts SET score = 99");  // stale scores are recomputed for every listed contact
  rules_.events.clear();
  // Baseline taken after the setup commands, so that only the next one is counted.
  const int w = writes_;
  EXPECT_EQ(Ok("contacts_bulk_tag", R"({"ids":[1,2],"tagId":1,"add":true})"), "null");
  EXPECT_EQ(writes_, w + 1);
  // Ada already had the tag, so only Bo raises an event.
  EXPECT_EQ(rules_.events, (std::vector<Rules::Event>{{"contact_tagged", bo, 1}}));
  EXPECT_EQ(Int("SELECT count(*) FROM contact_tags WHERE tag_id = 1"), 2);
  // Two contacts with tag 1 and no e-mail score 30 each; the stale values would have summed to
  // 198.
  EXPECT_EQ(Int("SELECT sum(score) FROM contacts"), 60);
  // add false, or no add at all, takes the tag off.
  Ok("contacts_bulk_tag", R"({"ids":[1],"tagId":1,"add":false})");
  Ok("contacts_bulk_tag", R"({"ids":[2],"tagId":1})");
  EXPECT_EQ(Int("SELECT count(*) FROM contact_tags"), 0);
  EXPECT_EQ(Int("SELECT sum(score) FROM contacts"), 0);
  // An absent id list is an empty one: the command succeeds and changes nothing.
  EXPECT_EQ(Ok("contacts_bulk_tag", R"({"tagId":1,"add":true})"), "null");
}

TEST_F(ContactsCmdTest, DeleteAndRestore) {
  Tags();
  // Creates contacts 1 to 4 in this order.
  for (const char* n : {"Ada", "Bo", "Cy", "Di"}) Create(n);
  Ok("contacts_bulk_tag", R"({"ids":[3],"tagId":2,"add":true})");
  // Bo is binned with a known time, so a later delete that stamped him again would show.
  Sql("UPDATE contacts SET deleted_at = 100 WHERE id = 2");

  // One missing and one already binned id count for nothing; a repeat counts once.
  EXPECT_EQ(Ok("contacts_bulk_delete", R"({"ids":[1,99,2,3,3]})"), "2");
  EXPECT_EQ(Ok("contacts_bulk_delete", R"({"ids":[]})"), "0");
  EXPECT_EQ(Ok("contacts_bulk_delete", "{}"), "0");
  EXPECT_EQ(Int("SELECT deleted_at FROM contacts WHERE id = 2"), 100);

  // contact_delete never tells whether the contact was live; a binned one keeps its time.
  EXPECT_EQ(Ok("contact_delete", R"({"id":2})"), "null");
  EXPECT_EQ(Ok("contact_delete", R"({"id":404})"), "null");
  EXPECT_EQ(Int("SELECT deleted_at FROM contacts WHERE id = 2"), 100);
  EXPECT_EQ(Ok("contact_delete", R"({"id":4})"), "null");
  // Contacts 1 and 3 went in bulk, 2 through SQL and 4 just now.
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE deleted_at IS NULL"), 0);
  EXPECT_EQ(Fails("contact_get", R"({"id":4})").Message, "contact not found");
  EXPECT_EQ(Fails("contact_get", "").Code, "not_found");

  // Restored contacts come back re-read, in the order asked, with their tags.
  json::Value back = OkV("contact_restore", R"({"ids":[3,1]})");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.Items()[0].Get("name").AsString(), "Cy");
  // Cy's tag from before the delete is still there, so binning does not drop tag links.
  EXPECT_EQ(*back.Items()[0].Get("tagIds").Items()[0].Int64(), 2);
  EXPECT_EQ(back.Items()[1].Get("name").AsString(), "Ada");
  EXPECT_EQ(Ok("contact_restore", "{}"), "[]");
  // Only 1 and 3 are live again; 2 and 4 stay binned.
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE deleted_at IS NULL"), 2);
}

TEST_F(ContactsCmdTest, FindByEmail) {
  Sql("INSERT INTO contacts (id, name, email) VALUES (1, 'Ada', 'ada@example.org'), (2, 'Bo', 'bo@example.org');"
      "INSERT INTO contacts (id, name, email, deleted_at) VALUES (3, 'Old', 'old@example.org', 100);");
  // The address is trimmed and compared without case, and the answer is the bare id.
  EXPECT_EQ(Ok("contact_find_by_email", R"({"email":"  ADA@example.ORG "})"), "1");
  EXPECT_EQ(Ok("contact_find_by_email", R"({"email":"ada@example.org","except":1})"), "null");
  EXPECT_EQ(Ok("contact_find_by_email", R"({"email":"ada@example.org","except":2})"), "1");
  // A binned contact does not hold on to its address.
  EXPECT_EQ(Ok("contact_find_by_email", R"({"email":"old@example.org"})"), "null");
  EXPECT_EQ(Ok("contact_find_by_email", R"({"email":"nobody@example.org","except":null})"), "null");
  EXPECT_EQ(Fails("contact_find_by_email", R"({"email":["a"]})").Code, "validation");
  EXPECT_EQ(writes_, 0);
}

TEST_F(ContactsCmdTest, SearchPagesAndCounts) {
  Tags();
  Sql("INSERT INTO companies (id, name) VALUES (1, 'Acme');");
  // These become contacts 1 to 4; companies and tags overlap so that each filter picks a different
  // set.
  for (const char* in : {R"({"input":{"name":"Ada Byron","companyId":1,"tagIds":[1]}})",
                         R"({"input":{"name":"Adam Smith","companyId":1}})", R"({"input":{"name":"Bo Adams"}})",
                         R"({"input":{"name":"Cy Young","tagIds":[1]}})"}) {
    Ok("contact_create", in);
  }
  json::Value r = OkV("contacts_search", R"({"query":{"query":"ada"}})");
  // Ada, Adam and Adams match "ada"; Cy Young does not.
  EXPECT_EQ(*r.Get("total").Int64(), 3);
  EXPECT_EQ(r.Get("ids").size(), 3u);
  EXPECT_EQ(Ok("contacts_search", R"({"query":{"tagId":1}})"), R"({"ids":[1,4],"total":2})");
  // Company 1 has contacts 1 and 2. The offset skips the first, while total still counts both.
  EXPECT_EQ(Ok("contacts_search", R"({"query":{"companyId":1,"limit":1,"offset":1}})"), R"({"ids":[2],"total":2})");
  // The text alone matches three and the tag two; together they leave only contact 1.
  EXPECT_EQ(Ok("contacts_search", R"({"query":{"query":"ada","tagId":1}})"), R"({"ids":[1],"total":1})");
  EXPECT_EQ(Ok("contacts_search", "{}"), R"({"ids":[1,2,3,4],"total":4})");
  EXPECT_EQ(Fails("contacts_search", R"({"query":{"limit":"ten"}})").Code, "validation");
}

}  // namespace
}  // namespace qv::commands
