/*
 * Checks the lead inbox, the lifecycle changes and the opening of deals against a real test
 * database. The fixture adds two companies to the built-in pipeline and wraps each call in its own
 * read or transaction, so an assertion sees what an earlier call stored. Tests set up awkward
 * states with raw SQL, such as deleted contacts or archived pipelines, and then go through the
 * public functions. Several build on the state left by their previous step, so the order of
 * statements inside a test matters.
 */
#include "db/leads.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "db/automation.h"
#include "db/contacts.h"
#include "db/testing.h"

namespace qv::db {
namespace {

using testing::Why;

// The built-in Sales pipeline (id 1) has stages 1 Lead, 2 Contacted, 3 Proposal,
// 4 Negotiation (open), 5 Won, 6 Lost.
class LeadsTest : public testing::DbTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DbTest::SetUp());
    db_->SetAutomation(nullptr);
    Exec("INSERT INTO companies (id, name) VALUES (1, 'Acme'), (2, 'Globex')");
  }
  // A failed query and a query without rows both come back as nullopt, but the failed one also
  // marks the test as failed.
  template <class T = int64_t>
  std::optional<T> One(std::string_view sql, int64_t id = 0) {
    auto r = ReadV(*db_, [&](Q& q) { return QueryOpt<T>(q, sql, id); });
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::nullopt;
  }
  // On failure the test is marked failed and goes on with a blank Contact, so later mismatches may
  // just follow from this one.
  Contact Get(int64_t id) {
    auto c = ReadV(*db_, [&](Q& q) { return ContactsGet(q, id); });
    EXPECT_TRUE(c) << Why(c.error());
    return c ? *c : Contact{};
  }
  std::vector<int64_t> Inbox() {
    auto r = ReadV(*db_, [](Q& q) { return LeadsInboxIDs(q); });
    EXPECT_TRUE(r) << Why(r.error());
    return r ? *r : std::vector<int64_t>{};
  }
  // Passes "EUR" as the default currency, so these tests use the overload that doesn't read the
  // setting.
  Result<Deal> Qualify(int64_t id, std::optional<std::string_view> title = std::nullopt,
                       std::optional<DealPatch> patch = std::nullopt) {
    return TxV(*db_, [&](Q& q) { return LeadsQualify(q, id, title, patch, "EUR"); });
  }
  // A contact made the way the interface makes one (keys and score computed).
  int64_t NewContact(std::string name, std::optional<int64_t> company = std::nullopt) {
    auto c = TxV(*db_, [&](Q& q) {
      ContactInput in;
      in.Name = name;
      in.CompanyID = company;
      return ContactsCreate(q, in);
    });
    EXPECT_TRUE(c) << Why(c.error());
    return c ? c->ID : 0;
  }
};

TEST_F(LeadsTest, InboxOrdersLeadsAndLeavesOutScheduledOnes) {
  // id, lifecycle, score, created_at, deleted_at
  Exec(
      "INSERT INTO contacts (id, name, lifecycle, score, created_at, deleted_at) VALUES "
      "(1, 'old', 'lead', 50, 100, NULL),"
      "(2, 'newer', 'lead', 50, 200, NULL),"
      "(3, 'newer, higher id', 'lead', 50, 200, NULL),"
      "(4, 'best', 'lead', 80, 50, NULL),"
      "(5, 'qualified', 'qualified', 99, 300, NULL),"
      "(6, 'binned', 'lead', 99, 300, 1),"
      "(7, 'due tomorrow', 'lead', 70, 300, NULL),"
      "(8, 'overdue', 'lead', 10, 300, NULL),"
      "(9, 'done, future', 'lead', 10, 200, NULL),"
      "(10, 'deleted, future', 'lead', 10, 100, NULL),"
      "(11, 'archived', 'archived', 90, 300, NULL);"
      "INSERT INTO followups (contact_id, due_at, done_at, deleted_at) VALUES "
      "(7, unixepoch() + 86400, NULL, NULL),"
      "(7, unixepoch() - 86400, NULL, NULL),"
      "(8, unixepoch() - 86400, NULL, NULL),"
      "(9, unixepoch() + 86400, unixepoch(), NULL),"
      "(10, unixepoch() + 86400, NULL, unixepoch());"
      "INSERT INTO followups (contact_id, deal_id, due_at) VALUES (NULL, NULL, unixepoch() + 86400)");
  // Score 80 puts 4 first. Among the 50s, 3 and 2 tie on created_at 200, so the higher id leads,
  // then 1. The 10s follow by age: 8, 9, 10. Contact 7 is out because one of its two follow-ups is
  // still ahead, though the other is overdue. The follow-up without a contact matters too: a NULL
  // inside the NOT IN list would empty the whole inbox.
  EXPECT_EQ(Inbox(), (std::vector<int64_t>{4, 3, 2, 1, 8, 9, 10}));

  // Once the follow-up falls due the lead is back.
  Exec("UPDATE followups SET due_at = unixepoch() - 1 WHERE contact_id = 7");
  // With both its follow-ups in the past, 7 returns at score 70, between 80 and the 50s.
  EXPECT_EQ(Inbox(), (std::vector<int64_t>{4, 7, 3, 2, 1, 8, 9, 10}));

  Exec("UPDATE contacts SET lifecycle = 'customer'");
  EXPECT_EQ(Inbox(), std::vector<int64_t>{});
}

TEST_F(LeadsTest, SetLifecycleValidatesAndKeepsTheReasonOnlyForArchived) {
  int64_t id = NewContact("Ann");
  auto set = [&](std::string_view value, std::optional<std::string_view> reason) {
    return db_->Tx([&](Q& q) { return LeadsSetLifecycle(q, id, value, reason); });
  };
  // Matching is exact: case and surrounding spaces count.
  for (std::string_view bad : {"Lead", "won", "", " lead", "archived "}) {
    auto st = set(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(Why(st.error()), "validation: Unknown lifecycle " + std::string(bad));
  }
  // The word is parsed ahead of the UPDATE, so the refusals left the contact as it was.
  EXPECT_EQ(Get(id).Lifecycle, "lead");

  // Set far back so that the new time is surely greater, even when creation and change fall in the
  // same second.
  Exec("UPDATE contacts SET updated_at = 1");
  ASSERT_TRUE(set("archived", "  moved away "));
  Contact c = Get(id);
  EXPECT_EQ(c.Lifecycle, "archived");
  EXPECT_EQ(c.ArchivedReason, "  moved away ");  // stored as given
  EXPECT_GT(c.UpdatedAt, 1);

  // Each round archives with a reason first, otherwise there would be nothing to clear and the
  // check would prove nothing.
  for (std::string_view v : {"customer", "qualified", "lead"}) {
    ASSERT_TRUE(set("archived", "r"));
    ASSERT_TRUE(set(v, "ignored"));
    c = Get(id);
    EXPECT_EQ(c.Lifecycle, v);
    EXPECT_EQ(c.ArchivedReason, std::nullopt) << v;
  }

  // A missing contact is no error.
  EXPECT_TRUE(db_->Tx([](Q& q) { return LeadsSetLifecycle(q, 999, "lead", std::nullopt); }));
}

TEST_F(LeadsTest, ArchiveTrimsTheReasonAndNeedsALiveContact) {
  int64_t id = NewContact("Ann");
  auto archive = [&](int64_t who, std::optional<std::string_view> reason) {
    return db_->Tx([&](Q& q) { return LeadsArchive(q, who, reason); });
  };
  ASSERT_TRUE(archive(id, "  no budget \n"));
  EXPECT_EQ(Get(id).ArchivedReason, "no budget");
  // A blank reason replaces the stored "no budget" with none rather than keeping it.
  ASSERT_TRUE(archive(id, "   "));
  EXPECT_EQ(Get(id).Lifecycle, "archived");
  EXPECT_EQ(Get(id).ArchivedReason, std::nullopt);

  // A deleted contact and an id that never existed must give the same error.
  Exec("UPDATE contacts SET deleted_at = 1 WHERE id = " + std::to_string(id));
  for (int64_t who : {id, int64_t(999)}) {
    auto st = archive(who, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(Why(st.error()), "not_found: contact not found");
  }
}

TEST_F(LeadsTest, QualifyOpensADealInTheDefaultPipelineAndQualifies) {
  int64_t id = NewContact("Ann Lee", 1);
  // Starting from archived shows that qualifying accepts a contact that isn't a lead and drops its
  // old reason.
  Exec("UPDATE contacts SET lifecycle = 'archived', archived_reason = 'old' WHERE id = " + std::to_string(id));
  // Read before the contact has a deal, to compare with the score after qualifying.
  const int64_t before = Get(id).Score;

  // An absent title and a blank one both fall back to the contact's name. The second round also
  // qualifies a contact that is already qualified, which opens another deal.
  for (std::optional<std::string_view> title :
       {std::optional<std::string_view>(), std::optional<std::string_view>("  ")}) {
    auto d = Qualify(id, title);
    ASSERT_TRUE(d) << Why(d.error());
    EXPECT_EQ(d->Title, "Ann Lee deal");
    EXPECT_EQ(d->StageID, 1);
    EXPECT_EQ(d->ContactID, id);
    EXPECT_EQ(d->CompanyID, 1);
    EXPECT_EQ(d->ValueCents, 0);
    EXPECT_EQ(d->Currency, "EUR");
  }
  Contact c = Get(id);
  EXPECT_EQ(c.Lifecycle, "qualified");
  EXPECT_EQ(c.ArchivedReason, std::nullopt);
  EXPECT_GT(c.Score, before);

  // From the patch only contact, company, value, currency, expected close and custom values.
  int64_t other = NewContact("Bo");
  // Title and Notes are set here to show that they are ignored: the title comes from the argument
  // and the notes stay empty. The currency goes in as "gbp" and is stored as "GBP".
  DealPatch p;
  p.Title = "ignored";
  p.ContactID = json::Opt<int64_t>::Of(other);
  p.CompanyID = json::Opt<int64_t>::Of(2);
  p.ValueCents = 250000;
  p.Currency = "gbp";
  p.ExpectedCloseAt = json::Opt<int64_t>::Of(1'900'000'000);
  p.Notes = json::Opt<std::string>::Of("ignored");
  auto d = Qualify(id, "  Big one ", p);
  ASSERT_TRUE(d) << Why(d.error());
  EXPECT_EQ(d->Title, "Big one");
  EXPECT_EQ(d->ContactID, other);
  EXPECT_EQ(d->CompanyID, 2);
  EXPECT_EQ(d->ValueCents, 250000);
  EXPECT_EQ(d->Currency, "GBP");
  EXPECT_EQ(d->ExpectedCloseAt, 1'900'000'000);
  EXPECT_EQ(d->Notes, std::nullopt);
  EXPECT_EQ(Get(id).Lifecycle, "qualified");

  // A patch that clears the contact or company keeps the lead's own.
  DealPatch clear;
  clear.ContactID = json::Opt<int64_t>::Clear();
  clear.CompanyID = json::Opt<int64_t>::Clear();
  d = Qualify(id, std::nullopt, clear);
  ASSERT_TRUE(d) << Why(d.error());
  EXPECT_EQ(std::pair(d->ContactID, d->CompanyID), std::pair(std::optional<int64_t>(id), std::optional<int64_t>(1)));
}

TEST_F(LeadsTest, QualifyChoosesTheFirstLivePipelineAndItsFirstOpenStage) {
  int64_t id = NewContact("Ann");
  // Pipeline 2 lists a won stage before its open ones; pipeline 3 comes later by position.
  Exec(
      "INSERT INTO pipelines (id, name, position, is_default) VALUES (2, 'Partners', 1, 0), (3, 'Later', 2, 0);"
      "INSERT INTO stages (id, pipeline_id, name, position, kind) VALUES "
      "(20, 2, 'Signed', 0, 'won'), (22, 2, 'Talk', 1, 'open'), (21, 2, 'Intro', 1, 'open'), (23, 2, 'No', 2, 'lost'),"
      "(30, 3, 'Start', 0, 'open');"
      "UPDATE pipelines SET archived_at = 1 WHERE id = 1;");
  auto d = Qualify(id);
  ASSERT_TRUE(d) << Why(d.error());
  // Pipeline 1 is archived and neither other one is the default, so position 1 beats 2 and
  // pipeline 2 is used. Its stage 20 is won and skipped; 21 and 22 share position 1, and the lower
  // id comes first although it was inserted later.
  EXPECT_EQ(d->StageID, 21);

  // The default mark wins over position while its pipeline is live.
  Exec("UPDATE pipelines SET is_default = 0 WHERE id = 1; UPDATE pipelines SET is_default = 1 WHERE id = 3");
  d = Qualify(id);
  ASSERT_TRUE(d) << Why(d.error());
  // Pipeline 3 now carries the mark and is chosen over pipeline 2, despite its later position.
  EXPECT_EQ(d->StageID, 30);

  // Stage 30 was the sole stage of pipeline 3. Pipeline 2 still has open stages, but the choice of
  // pipeline is made before stages are looked at, so there is no fallback.
  Exec("UPDATE stages SET kind = 'won' WHERE id = 30");
  auto r = Qualify(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(Why(r.error()), "validation: The default pipeline has no open stage");

  Exec("UPDATE pipelines SET archived_at = 1");
  r = Qualify(id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Err::Kind::NoRows)) << Why(r.error());

  // The pipelines are still archived here, so getting "contact not found" instead of the no-rows
  // failure shows that the contact is checked first.
  for (int64_t who : {int64_t(999), id}) {
    Exec("UPDATE contacts SET deleted_at = 1");
    r = Qualify(who);
    ASSERT_FALSE(r);
    EXPECT_EQ(Why(r.error()), "not_found: contact not found");
  }
}

TEST_F(LeadsTest, QualifyIntoAStageThatRequiresAValueChangesNothingUntilTheValueComes) {
  int64_t id = NewContact("Ann");
  // Stage 1 is where qualifying lands by default, so the deal now needs a value there.
  Exec("INSERT INTO stage_required_fields (stage_id, field_key) VALUES (1, 'value')");
  const int64_t before = Get(id).Score;

  auto r = Qualify(id);
  ASSERT_FALSE(r);
  const apperr::Error* e = apperr::As(r.error());
  ASSERT_TRUE(e) << Why(r.error());
  EXPECT_EQ(e->Code, "required_fields");
  EXPECT_EQ(e->Fields, std::vector<std::string>{"value"});
  // The default value of 0 counts as missing, and the refusal leaves neither a deal nor a changed
  // lifecycle.
  EXPECT_EQ(One("SELECT count(*) FROM deals"), 0);
  EXPECT_EQ(Get(id).Lifecycle, "lead");

  DealPatch p;
  // Supplying the named field through the patch lets the same call succeed, as the interface would
  // do after the refusal.
  p.ValueCents = 5'000'000;
  auto d = Qualify(id, std::nullopt, p);
  ASSERT_TRUE(d) << Why(d.error());
  EXPECT_EQ(d->ValueCents, 5'000'000);
  Contact c = Get(id);
  EXPECT_EQ(c.Lifecycle, "qualified");
  EXPECT_GT(c.Score, before);
}

}  // namespace
}  // namespace qv::db
