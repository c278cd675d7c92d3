/*
 * Runs the contact tools by name with JSON arguments against a seeded database, through helpers of
 * the base fixture. Each test takes one tool through refused proposals, an accepted proposal with
 * its summary and preview, the execution, and the undo with the record the execution returned.
 * Results are read back with SQL, so stored values are checked as well as messages. The tests rely
 * on fixed ids: contact 5 is the ordinary one, 6 is hidden by its tag, and 7 is the second party
 * of the merge.
 */
#include <gtest/gtest.h>

#include "crmtools/writetest.h"

namespace qv::crmtools {
namespace {

using testing::J;
using testing::Why;

class ContactToolsTest : public testing::WriteToolTest {
 protected:
  void SetUp() override {
    // The base setup goes first, because the inserts need the database it prepares.
    WriteToolTest::SetUp();
    // Contact 6 carries tag 1, which the aiExcludeTag setting names. The setting says 'private'
    // and the tag 'Private', so the hidden cases also show that letter case does not matter there.
    Exec(
        "INSERT INTO tags (id, name) VALUES (1, 'Private'), (2, 'vip');"
        "INSERT INTO settings (key, value) VALUES ('aiExcludeTag', 'private');"
        "INSERT INTO companies (id, name) VALUES (1, 'Acme');"
        "INSERT INTO contacts (id, name, email, phone, title, notes, lifecycle) VALUES"
        " (5, 'Ada', 'ada@x.test', '111', 'CTO', 'Tea', 'lead'),"
        " (6, 'Hidden', NULL, NULL, NULL, NULL, 'lead'),"
        " (7, 'Bob', 'bob@x.test', NULL, NULL, NULL, 'customer');"
        "INSERT INTO contact_tags VALUES (6, 1);");
  }
};

TEST_F(ContactToolsTest, CreateContact) {
  EXPECT_EQ(PropErr("create_contact", R"({"name":"   "})"), "validation: A contact needs a name");
  auto p = Prop("create_contact", R"({"name":" Cy ","company":" Acme ","tags":["#vip","vip"]})");
  ASSERT_TRUE(p) << Why(p.error());
  // The summary is trimmed while the preview below keeps the spaces and both spellings of the tag,
  // as the arguments had them.
  EXPECT_EQ(p->Summary, "Create contact Cy");
  EXPECT_EQ(
      ToJSON(p->Preview),
      R"({"after":{"company":" Acme ","email":null,"name":" Cy ","phone":null,"tags":["#vip","vip"],"title":null}})");
  EXPECT_FALSE(p->AlwaysAsk);

  Executed e = Run("create_contact", R"({"name":" Cy ","company":" Acme ","tags":["#vip","vip","New"]})");
  EXPECT_EQ(e.Message, "Created Cy");
  const int64_t id = One("SELECT id FROM contacts WHERE name = 'Cy'");
  EXPECT_EQ(Touched(e), "contact:" + std::to_string(id));
  EXPECT_EQ(ToJSON(e.Undo), R"({"contact_id":)" + std::to_string(id) + "}");
  EXPECT_EQ(One("SELECT company_id FROM contacts WHERE id = ?1", id), 1);  // the existing Acme
  EXPECT_EQ(One<std::string>("SELECT source FROM contacts WHERE id = ?1", id), "assistant");
  // The inner query sorts the ids so the joined text is predictable. "#vip" and "vip" both resolve
  // to tag 2, which leaves two links: 2 and the new tag.
  EXPECT_EQ(One<std::string>("SELECT group_concat(tag_id) FROM (SELECT tag_id FROM contact_tags "
                             "WHERE contact_id = ?1 ORDER BY tag_id)",
                             id),
            "2," + std::to_string(One("SELECT id FROM tags WHERE name = 'New'")));

  ASSERT_TRUE(Und("create_contact", e.Undo));
  // The undo marks the row as deleted and keeps it. The next two checks show that the new tag
  // survives and that no second Acme was made.
  EXPECT_EQ(One("SELECT deleted_at IS NOT NULL FROM contacts WHERE id = ?1", id), 1);
  EXPECT_EQ(One("SELECT count(*) FROM tags WHERE name = 'New'"), 1);
  EXPECT_EQ(One("SELECT count(*) FROM companies"), 1);

  // A company not there yet is made.
  Run("create_contact", R"({"name":"Dee","company":"Globex"})");
  EXPECT_EQ(One("SELECT count(*) FROM companies WHERE name = 'Globex'"), 1);
}

TEST_F(ContactToolsTest, UpdateContact) {
  EXPECT_EQ(PropErr("update_contact", R"({"id":5})"), "validation: Nothing to change");
  // An explicit null is treated like an absent argument, whereas the empty email further down
  // counts as a change.
  EXPECT_EQ(PropErr("update_contact", R"({"id":5,"email":null})"), "validation: Nothing to change");
  EXPECT_EQ(PropErr("update_contact", R"({"id":6,"name":"X"})"), "not_found: contact not found");
  auto p = Prop("update_contact", R"({"id":5,"email":"","title":"CEO"})");
  ASSERT_TRUE(p) << Why(p.error());
  EXPECT_EQ(p->Summary, "Update Ada");
  EXPECT_EQ(ToJSON(p->Preview),
            R"({"after":{"email":"","title":"CEO"},"before":{"email":"ada@x.test","title":"CTO"}})");

  Executed e = Run("update_contact", R"({"id":5,"email":"","title":"CEO","name":"Ada L"})");
  EXPECT_EQ(e.Message, "Updated Ada L");
  EXPECT_EQ(Touched(e), "contact:5");
  // Notes and phone are in the record though the call did not name them; the undo after the manual
  // edit depends on that.
  EXPECT_EQ(ToJSON(e.Undo), R"({"email":"ada@x.test","id":5,"name":"Ada","notes":"Tea","phone":"111","title":"CTO"})");
  // The empty email was stored as NULL, not as an empty text.
  EXPECT_EQ(One("SELECT email IS NULL FROM contacts WHERE id = 5"), 1);

  // The user changes the phone by hand; undo still puts every value back.
  Exec("UPDATE contacts SET phone = '999' WHERE id = 5");
  ASSERT_TRUE(Und("update_contact", J(ToJSON(e.Undo))));
  EXPECT_EQ(One<std::string>("SELECT name || '|' || email || '|' || phone || '|' || title FROM contacts WHERE id = 5"),
            "Ada|ada@x.test|111|CTO");
  // Without an id there is no contact to restore, so the undo is refused.
  EXPECT_EQ(Why2(Und("update_contact", J(R"({"name":"x"})"))), "validation: This action can't be undone");
}

TEST_F(ContactToolsTest, AddTag) {
  EXPECT_EQ(PropErr("add_tag", R"({"contact_id":5,"tag":"  "})"), "validation: Name the tag");
  // The contact is hidden and the tag blank: the contact error wins, which fixes the order of the
  // checks.
  EXPECT_EQ(PropErr("add_tag", R"({"contact_id":6,"tag":"  "})"), "not_found: contact not found");
  auto p = Prop("add_tag", R"({"contact_id":5,"tag":" #VIP "})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Summary, "Add tag #VIP to Ada");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"tag":"#VIP"}})");

  Executed e = Run("add_tag", R"({"contact_id":5,"tag":"#VIP"})");
  // The message uses the stored name: "#VIP" matched the existing tag vip, so no new tag was made.
  EXPECT_EQ(e.Message, "Tagged vip");
  EXPECT_EQ(ToJSON(e.Undo), R"({"contact_id":5,"tag_id":2})");
  EXPECT_EQ(One("SELECT count(*) FROM contact_tags WHERE contact_id = 5 AND tag_id = 2"), 1);

  // Carried already: nothing to reverse, and the undo above must not take it off again.
  Executed again = Run("add_tag", R"({"contact_id":5,"tag":"vip"})");
  EXPECT_TRUE(again.Undo.IsNull());
  // Uses the record of the first run, which did add the tag. The link goes and tag 2 itself stays.
  ASSERT_TRUE(Und("add_tag", e.Undo));
  EXPECT_EQ(One("SELECT count(*) FROM contact_tags WHERE contact_id = 5"), 0);
  EXPECT_EQ(One("SELECT count(*) FROM tags WHERE id = 2"), 1);
}

TEST_F(ContactToolsTest, SetLifecycle) {
  EXPECT_EQ(PropErr("set_lifecycle", R"({"contact_id":5,"lifecycle":"Customer"})"),
            "validation: lifecycle is lead, qualified, customer or archived");
  EXPECT_EQ(PropErr("set_lifecycle", R"({"contact_id":6,"lifecycle":"Customer"})"), "not_found: contact not found");
  // Gives the contact a reason for being archived, so the last check can show that undo restores
  // the state but not the reason.
  Exec("UPDATE contacts SET lifecycle = 'archived', archived_reason = 'Went quiet' WHERE id = 5");
  auto p = Prop("set_lifecycle", R"({"contact_id":5,"lifecycle":"customer"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Summary, "Set Ada to customer");
  EXPECT_EQ(ToJSON(p->Preview), R"({"after":{"lifecycle":"customer"},"before":{"lifecycle":"archived"}})");
  Executed e = Run("set_lifecycle", R"({"contact_id":5,"lifecycle":"customer"})");
  EXPECT_EQ(e.Message, "Set to customer");
  EXPECT_EQ(ToJSON(e.Undo), R"({"contact_id":5,"lifecycle":"archived"})");
  ASSERT_TRUE(Und("set_lifecycle", e.Undo));
  EXPECT_EQ(One<std::string>("SELECT lifecycle || '|' || coalesce(archived_reason, '-') FROM contacts WHERE id = 5"),
            "archived|-");
}

TEST_F(ContactToolsTest, MergeContacts) {
  // Equal ids are refused before any lookup: 99 does not exist.
  EXPECT_EQ(PropErr("merge_contacts", R"({"survivor_id":99,"other_id":99})"),
            "validation: Pick two different contacts");
  EXPECT_EQ(PropErr("merge_contacts", R"({"survivor_id":5,"other_id":6})"), "not_found: contact not found");
  auto p = Prop("merge_contacts", R"({"survivor_id":5,"other_id":7})");
  ASSERT_TRUE(p);
  // A merge is the one contact tool that must be confirmed each time.
  EXPECT_TRUE(p->AlwaysAsk);
  EXPECT_EQ(p->Summary, "Merge Bob into Ada");
  EXPECT_EQ(ToJSON(p->Preview), R"({"keep":"Ada","merge":"Bob"})");

  // Gives Bob a tag, so the merge has a link to deal with and the undo has one to restore.
  Exec("INSERT INTO contact_tags VALUES (7, 2)");
  // Joins the contact rows and all tag links into one text. Nullable columns are coalesced because
  // a NULL in a || chain makes the whole row NULL, and group_concat would then skip it.
  auto snapshot = [&] {
    return One<std::string>(
               "SELECT group_concat(id || name || coalesce(email, '') || lifecycle || coalesce(deleted_at, '') || "
               "coalesce(merged_into_id, ''), ';') FROM contacts WHERE id IN (5, 7)") +
           One<std::string>("SELECT group_concat(contact_id || ':' || tag_id) FROM contact_tags");
  };
  const std::string before = snapshot();
  Executed e = Run("merge_contacts", R"({"survivor_id":5,"other_id":7})");
  EXPECT_EQ(e.Message, "Merged");
  EXPECT_EQ(Touched(e), "contact:5 contact:7");
  // Proves the merge changed something; without this, the equality after the undo would also hold
  // for a merge that did nothing.
  EXPECT_NE(snapshot(), before);
  ASSERT_TRUE(Und("merge_contacts", e.Undo));
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace qv::crmtools
