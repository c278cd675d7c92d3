/*
 * Runs the template, snippet, rendering and plan commands by name with JSON arguments and checks
 * their answers, the rows left behind and two counters, writes_ and followupHooks_. The template
 * fixture starts from an empty templates table. The plan fixture fixes the time zone and lets a
 * test pin the clock, so due times can be compared as exact local text. Its helpers save a plan,
 * start it on a record and complete follow-ups through the real commands, since completing one is
 * what moves a run forward. Seeded stages, plans and reasons are used by their ids.
 */
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "commands/cmdtest.h"
#include "db/db.h"

namespace qv::commands {
namespace {

class TemplatesCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    // Has to come first: the base fixture provides the database that the DELETE works on.
    CommandTest::SetUp();
    // A clean slate: the built-in templates are covered by the snapshot tests.
    Sql("DELETE FROM templates");
  }
  // "code: message" of a failing call.
  std::string Why(std::string_view name, std::string_view args) {
    apperr::Error e = Fails(name, args);
    return e.Code + ": " + e.Message;
  }
};

TEST_F(TemplatesCmdTest, TemplateSaveChecksStoresAndLists) {
  struct Case {
    const char* tmpl;
    const char* why;
  };
  // "Email" is refused because kinds are matched with regard to case, and a body of nothing but
  // white space counts as empty. The last case fails in decoding, before any template rule is
  // looked at.
  const Case bad[] = {
      {R"({"kind":"email","name":"  ","body":"x"})", "validation: Template name is required"},
      {R"({"kind":"Email","name":"A","body":"x"})", "validation: Unknown template kind Email"},
      {R"({"kind":"","name":"A","body":"x"})", "validation: Unknown template kind "},
      {R"({"kind":"note","name":"A","body":" \n\t "})", "validation: Write the template text"},
      {R"({"id":99,"kind":"note","name":"A","body":"x"})", "not_found: template not found"},
      {R"({"kind":"note","name":5,"body":"x"})",
       "validation: invalid arguments: `template.name` must be a string, not a number"},
  };
  for (const Case& c : bad) {
    const std::string args = std::string(R"({"template":)") + c.tmpl + "}";
    // Taken anew for each case, so a stray write is pinned to the case that made it.
    const int writes = writes_;
    EXPECT_EQ(Why("template_save", args), c.why) << c.tmpl;
    EXPECT_EQ(writes_, writes);
  }
  EXPECT_EQ(Int("SELECT count(*) FROM templates"), 0);

  // The name ends in a no-break space, which trimming removes as well. The body keeps its leading
  // blanks and newline, and the subject is dropped because a note has none.
  json::Value note = OkV("template_save", R"({"template":{"kind":"note","name":" Call notes\u00a0","subject":"S",)"
                                          R"("body":"  {first_name}\n"}})");
  EXPECT_EQ(note.Get("name").AsString(), "Call notes");
  EXPECT_TRUE(note.Get("subject").IsNull());
  EXPECT_EQ(note.Get("body").AsString(), "  {first_name}\n");
  EXPECT_GT(note.Get("updatedAt").Int64().value_or(0), 0);
  json::Value mail =
      OkV("template_save", R"({"template":{"kind":"email","name":"b mail","subject":"   ","body":"x"}})");
  // A subject of blanks on an email is stored as null, not as an empty string.
  EXPECT_TRUE(mail.Get("subject").IsNull());
  OkV("template_save", R"({"template":{"kind":"message","name":"Text","body":"x"}})");
  OkV("template_save", R"({"template":{"kind":"email","name":"A mail","subject":" Hi ","body":"x"}})");

  // Update: same id, new kind, subject trimmed, updated_at set again.
  Sql("UPDATE templates SET updated_at = 5");
  const int64_t id = mail.Get("id").Int64().value_or(0);
  json::Value upd =
      OkV("template_save", R"({"template":{"id":)" + std::to_string(id) +
                               R"(,"kind":"email","name":"b mail","subject":" Re: {deal_title} ","body":"y"}})");
  EXPECT_EQ(upd.Get("id").Int64(), id);
  EXPECT_EQ(upd.Get("subject").AsString(), "Re: {deal_title}");
  // The stamps were set back to 5 beforehand. Without that, a save within the same second could
  // not be told from one that left the time alone.
  EXPECT_GT(upd.Get("updatedAt").Int64().value_or(0), 5);
  // Four new templates and one update; the refused saves added nothing.
  EXPECT_EQ(writes_, 5);

  std::vector<std::string> order;
  const json::Value list = OkV("template_list");
  for (const json::Value& t : list.Items()) {
    order.push_back(t.Get("kind").AsString() + ":" + t.Get("name").AsString());
  }
  // Sorted by kind, then by name. The rows were created in another order, so insertion order would
  // fail here.
  EXPECT_EQ(order, (std::vector<std::string>{"email:A mail", "email:b mail", "message:Text", "note:Call notes"}));
}

TEST_F(TemplatesCmdTest, TemplateRenderAndDelete) {
  // The double space in the name checks how it is split, template 8 is a note with a subject it
  // should not show, and the plan step points at template 7 to see what deleting that template
  // does to it.
  Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada King  Lovelace');"
      "INSERT INTO templates (id, kind, name, subject, body) VALUES"
      " (7, 'email', 'Hi', 'For {first_name}', 'Dear {last_name}, {x}'),"
      " (8, 'note', 'N', 'stray subject', '{first_name}');"
      "INSERT INTO plan_steps (plan_id, position, kind, title, delay_days, delay_from, business_days, template_id)"
      " VALUES (1, 9, 'email', 'Uses seven', 1, 'start', 0, 7);");
  // The first word is the first name and the rest the last name, with the double space reduced to
  // one. The unknown {x} stays in the text and is reported.
  EXPECT_EQ(Ok("template_render", R"({"templateId":7,"contactId":1})"),
            R"({"subject":"For Ada","body":"Dear King Lovelace, {x}","unknown":["x"],"empty":[]})");
  EXPECT_EQ(Ok("template_render", R"({"templateId":8,"contactId":1,"dealId":null})"),
            R"({"subject":null,"body":"Ada","unknown":[],"empty":[]})");
  EXPECT_EQ(Why("template_render", R"({"templateId":70})"), "not_found: template not found");
  EXPECT_EQ(Why("template_render", R"({"templateId":7,"contactId":2})"), "not_found: contact not found");
  EXPECT_EQ(writes_, 0);

  EXPECT_EQ(Ok("template_delete", R"({"id":7})"), "null");
  // A second delete of the same id is not an error.
  EXPECT_EQ(Ok("template_delete", R"({"id":7})"), "null");
  EXPECT_EQ(Int("SELECT count(*) FROM templates"), 1);
  // Without this flag the loops would pass even if the step had vanished along with its template.
  bool found = false;
  const json::Value boot = OkV("get_bootstrap_data");
  for (const json::Value& p : boot.Get("plans").Items()) {
    for (const json::Value& s : p.Get("steps").Items()) {
      if (s.Get("title").AsString() != "Uses seven") continue;
      found = true;
      // The step outlives its template and only loses the link.
      EXPECT_TRUE(s.Get("templateId").IsNull());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TemplatesCmdTest, TextRender) {
  // The deal has a deleted_at, so it is in the bin; its stage is looked up because stage_id needs
  // a real one.
  Sql("INSERT INTO contacts (id, name, email) VALUES (1, 'Ada', 'ada@example.com');"
      "INSERT INTO deals (id, contact_id, stage_id, title, value_cents, currency, position, deleted_at)"
      " VALUES (1, 1, (SELECT min(id) FROM stages), 'Binned', 100, 'USD', 1, 5);");
  // With no record, known placeholders turn into empty text and are listed under "empty", while
  // the unknown one stays readable in the text.
  EXPECT_EQ(Ok("text_render", R"({"subject":null,"body":"Hi {first_name}, {nope} {deal_title}"})"),
            R"({"subject":null,"body":"Hi , {nope} ","unknown":["nope"],"empty":["first_name","deal_title"]})");
  // {nope} occurs in both subject and body but is reported once.
  EXPECT_EQ(Ok("text_render", R"({"subject":"{nope} {email}","body":"{nope}","contactId":1})"),
            R"({"subject":"{nope} ada@example.com","body":"{nope}","unknown":["nope"],"empty":[]})");
  // The escapes come from the JSON encoding of the answer; decoded, the body is still <&>.
  EXPECT_EQ(Ok("text_render", R"({"body":"<&>"})"),
            R"({"subject":null,"body":"\u003c\u0026\u003e","unknown":[],"empty":[]})");
  EXPECT_EQ(Why("text_render", R"({"body":"x","contactId":5})"), "not_found: contact not found");
  // A deal in the bin counts as not found.
  EXPECT_EQ(Why("text_render", R"({"body":"x","dealId":1})"), "not_found: deal not found");
  EXPECT_EQ(writes_, 0);
}

TEST_F(TemplatesCmdTest, Snippets) {
  // The built-in thanks snippet is kept here for the conflict below.
  Sql("DELETE FROM snippets WHERE shortcut <> 'thanks'");
  // The shortcut is trimmed, loses its leading semicolons and is lower-cased, so " ;;ThankYou "
  // becomes "thankyou". The body keeps its blanks.
  json::Value s = OkV("snippet_save", R"({"snippet":{"id":null,"shortcut":" ;;ThankYou ","body":" Thank you! "}})");
  EXPECT_EQ(s.Get("shortcut").AsString(), "thankyou");
  EXPECT_EQ(s.Get("body").AsString(), " Thank you! ");
  const std::string id = std::string(s.Get("id").NumberText());
  // Saving the same snippet again, with other case and body, is no conflict.
  EXPECT_EQ(Ok("snippet_save", R"({"snippet":{"id":)" + id + R"(,"shortcut":";THANKYOU","body":"Ta"}})"),
            R"({"id":)" + id + R"(,"shortcut":"thankyou","body":"Ta"})");
  EXPECT_EQ(writes_, 2);

  struct Case {
    std::string snippet;
    const char* why;
  };
  // Id 999 appears twice: with a used shortcut the conflict is reported, with a fresh one the
  // missing id, so the shortcut is checked first. "café" fails because only ASCII letters are
  // accepted, and ";;;" because nothing is left once the semicolons are gone.
  const Case bad[] = {
      {R"({"shortcut":"thankYOU","body":"x"})", "conflict: ;thankyou is already used"},
      {R"({"id":999,"shortcut":"thankyou","body":"x"})", "conflict: ;thankyou is already used"},
      {R"({"shortcut":";Thanks","body":"x"})", "conflict: ;thanks is already used"},
      {R"({"shortcut":"has space","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":";;;","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"café","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"","body":"x"})", "validation: Shortcuts are letters, digits, - and _"},
      {R"({"shortcut":"ok","body":" \n "})", "validation: Write the snippet text"},
      {R"({"id":999,"shortcut":"fresh","body":"x"})", "not_found: snippet not found"},
  };
  for (const Case& c : bad) {
    const int writes = writes_;
    EXPECT_EQ(Why("snippet_save", R"({"snippet":)" + c.snippet + "}"), c.why) << c.snippet;
    EXPECT_EQ(writes_, writes);
  }
  OkV("snippet_save", R"({"snippet":{"shortcut":"a-1_b","body":"x"}})");
  std::vector<std::string> order;
  const json::Value list = OkV("snippet_list");
  for (const json::Value& v : list.Items()) order.push_back(v.Get("shortcut").AsString());
  // Sorted by shortcut; "thanks" precedes "thankyou" because s sorts before y.
  EXPECT_EQ(order, (std::vector<std::string>{"a-1_b", "thanks", "thankyou"}));

  EXPECT_EQ(Ok("snippet_delete", R"({"id":)" + id + "}"), "null");
  EXPECT_EQ(Ok("snippet_delete", R"({"id":)" + id + "}"), "null");
  // "a-1_b" and the built-in "thanks" remain; the repeated delete took nothing else.
  EXPECT_EQ(Int("SELECT count(*) FROM snippets"), 2);
}

// Plans run in a zone with daylight saving time, on a pinned clock.
class PlansCmdTest : public CommandTest {
 protected:
  void SetUp() override {
    // The C library picks up a changed TZ when tzset is called, and the local-time conversions
    // depend on it, so both steps come before the base fixture is set up.
    tz_.emplace("TZ", "America/New_York");
    ::tzset();
    CommandTest::SetUp();
    Sql("INSERT INTO contacts (id, name) VALUES (1, 'Ada'), (2, 'Bo')");
  }
  // Undoes SetUp in reverse order. The last tzset makes the C library read TZ again, so the New
  // York zone does not linger in the process.
  void TearDown() override {
    CommandTest::TearDown();
    tz_.reset();
    ::tzset();
  }
  std::string Text(std::string_view sql) {
    auto v = db::ReadV(*db_, [&](db::Q& q) { return db::QueryOne<std::string>(q, sql); });
    // GoogleTest evaluates the streamed part only when the check fails, so v.error() is not
    // reached while v holds a value.
    EXPECT_TRUE(v) << sql << ": " << v.error().Text();
    return v ? *v : "";
  }
  // Unix time of a local wall-clock text.
  int64_t At(std::string_view local) { return Int("SELECT unixepoch('" + std::string(local) + "', 'utc')"); }
  // Due times of the run's open follow-ups, by id, as local "YYYY-MM-DD HH:MM Day", joined by ", ".
  std::string Dues(int64_t runId) {
    // Done and deleted follow-ups are left out, and a run with none open gives "". The weekday is
    // cut from a string of three-letter names: Wednesday is %w 3, so the cut starts at 1 + 3 * 3 =
    // 10, which is "Wed".
    return Text(
        "SELECT coalesce(group_concat(t, ', '), '') FROM (SELECT strftime('%Y-%m-%d %H:%M ', due_at, "
        "'unixepoch', 'localtime') || substr('SunMonTueWedThuFriSat', 1 + 3 * strftime('%w', due_at, "
        "'unixepoch', 'localtime'), 3) AS t FROM followups WHERE plan_run_id = " +
        std::to_string(runId) + " AND done_at IS NULL AND deleted_at IS NULL ORDER BY id)");
  }
  // Saves a plan given as JSON and answers its id.
  int64_t SavePlan(std::string_view plan) {
    return OkV("plan_save", R"({"plan":)" + std::string(plan) + "}").Get("id").Int64().value_or(0);
  }
  // The second argument is bare JSON members such as "contactId":1, without braces, as it is
  // pasted in after planId.
  int64_t Start(int64_t plan, std::string_view on) {
    return OkV("plan_start", R"({"planId":)" + std::to_string(plan) + "," + std::string(on) + "}")
        .Get("id")
        .Int64()
        .value_or(0);
  }
  // The open follow-up of a run with the lowest id.
  int64_t OpenFollowup(int64_t runId) {
    // Follow-ups get their ids in step order, so the lowest open id belongs to the earliest step
    // still to do.
    return Int("SELECT min(id) FROM followups WHERE done_at IS NULL AND deleted_at IS NULL AND plan_run_id = " +
               std::to_string(runId));
  }
  // Uses the command instead of an UPDATE, because the command also creates the next chained step
  // and finishes the run.
  void Complete(int64_t followupId) { Ok("followup_complete", R"({"id":)" + std::to_string(followupId) + "}"); }
  // A null reason is shown as NULL, so "stopped|" means an empty reason and "completed|NULL" means
  // none at all.
  std::string Status(int64_t runId) {
    return Text("SELECT status || '|' || coalesce(stop_reason, 'NULL') FROM plan_runs WHERE id = " +
                std::to_string(runId));
  }
  // Bodies of the plan activities, oldest first, joined by " / ".
  std::string PlanLog() {
    return Text(
        "SELECT coalesce(group_concat(body, ' / '), '') FROM (SELECT body FROM activities "
        "WHERE kind = 'plan' ORDER BY id)");
  }

  // Held in an optional so that SetUp and TearDown decide exactly when the setting begins and
  // ends, in step with their tzset calls.
  std::optional<EnvVar> tz_;
};

// Zero days from the start makes the step due at once, for tests where the schedule does not
// matter.
constexpr std::string_view kStep = R"({"kind":"call","title":"Call","delayDays":0,"delayFrom":"start"})";

TEST_F(PlansCmdTest, SaveRefusesInOrderAndWritesNothing) {
  // The text starts with the nine characters {"plan":{ and the foreign key case below inserts an
  // id at offset 9. Changing this opening means changing that offset.
  auto plan = [](std::string_view name, std::string_view mode, std::string_view steps) {
    return R"({"plan":{"name":")" + std::string(name) + R"(","mode":")" + std::string(mode) + R"(","steps":[)" +
           std::string(steps) + "]}}";
  };
  auto step = [](std::string_view kind, std::string_view title, int days, std::string_view from) {
    return R"({"kind":")" + std::string(kind) + R"(","title":")" + std::string(title) + R"(","delayDays":)" +
           std::to_string(days) + R"(,"delayFrom":")" + std::string(from) + R"("})";
  };
  const std::string ok = step("call", "Call", 0, "start");
  const std::string delays = "Delays are 0 to 365 days, from the start or the previous step";
  struct Case {
    std::string args;
    std::string why;
  };
  // Most cases carry several mistakes, and the message shows which is looked at first: name, then
  // at least one step, then mode, then each step's kind, title and delay. In the case with three
  // steps the blank title of the second wins over the bad kind of the third, so steps are checked
  // one after another. 366 and -1 lie just outside the allowed 0 to 365, and a missing delayFrom
  // is refused like a wrong one.
  const Case cases[] = {
      {plan(R"( \t)", "weekly", ""), "Plan name is required"},
      {plan("P", "weekly", ""), "Add at least one step"},
      {plan("P", "weekly", step("fax", "", 400, "end")), "Choose chained or fixed"},
      {plan("P", "", ok), "Choose chained or fixed"},
      {plan("P", "fixed", step("fax", "", 400, "end")), "Unknown step kind fax"},
      {plan("P", "fixed", step("call", "  ", 400, "end")), "Every step needs a title"},
      {plan("P", "fixed", ok + "," + step("call", " ", 0, "start") + "," + step("fax", "X", 0, "start")),
       "Every step needs a title"},
      {plan("P", "chained", step("task", "T", 366, "start")), delays},
      {plan("P", "chained", step("task", "T", -1, "previous")), delays},
      {plan("P", "chained", step("task", "T", 3, "end")), delays},
      {R"({"plan":{"name":"P","mode":"fixed","steps":[{"kind":"call","title":"T","delayDays":1}]}})", delays},
  };
  const int64_t plans = Int("SELECT count(*) FROM plans");
  for (const Case& c : cases) {
    apperr::Error e = FailsUnchanged("plan_save", c.args);
    EXPECT_EQ(e.Code + ": " + e.Message, "validation: " + c.why) << c.args;
  }
  EXPECT_EQ(Int("SELECT count(*) FROM plans"), plans);

  // An id that does not exist, with new steps, breaks the steps' foreign key.
  EXPECT_EQ(Fails("plan_save", plan("P", "fixed", ok).insert(9, R"("id":999,)")).Code, "db");
  // The refused save must not leave a plan row without its steps.
  EXPECT_EQ(Int("SELECT count(*) FROM plans"), plans);
}

TEST_F(PlansCmdTest, SaveTrimsAndReplacesStepsAndStages) {
  // One call covers several clean-ups: the no-break space after the name goes, a blank description
  // becomes null, and the stage ids 3, 1, 3 come back sorted and without the repeat.
  json::Value p = OkV("plan_save", R"({"plan":{"name":"  Outreach\u00a0","description":"  ","mode":"fixed",)"
                                   R"("steps":[{"kind":"call","title":" Ring ","delayDays":1,"delayFrom":"start"},)"
                                   R"({"kind":"email","title":"Mail","delayDays":2,"delayFrom":"previous",)"
                                   R"("businessDays":true,"templateId":1}],"stageIds":[3,1,3]}})");
  EXPECT_EQ(p.Get("name").AsString(), "Outreach");
  EXPECT_TRUE(p.Get("description").IsNull());
  EXPECT_EQ(json::Encode(p.Get("stageIds")), "[1,3]");
  ASSERT_EQ(p.Get("steps").Items().size(), 2u);
  EXPECT_EQ(p.Get("steps").Items()[0].Get("title").AsString(), "Ring");
  const int64_t id = p.Get("id").Int64().value_or(0);
  // Kept so that the next save can send this step back under its own id.
  const int64_t mail = p.Get("steps").Items()[1].Get("id").Int64().value_or(0);
  EXPECT_EQ(writes_, 1);

  // Again with the second step (kept by id, moved first), a new one and other stages.
  json::Value again = OkV(
      "plan_save", R"({"plan":{"id":)" + std::to_string(id) +
                       R"(,"name":"Outreach","description":" Two steps ","mode":"chained","steps":[{"id":)" +
                       std::to_string(mail) +
                       R"(,"kind":"meeting","title":"Meet","delayDays":4,"delayFrom":"start","businessDays":false},)"
                       R"({"kind":"task","title":"Wrap up","delayDays":0,"delayFrom":"previous"}],"stageIds":[2]}})");
  // The list sent is the whole truth. The step sent with its id keeps that id, the one without
  // gets the next free id, and "Ring", which is not sent, is removed. The kept step had templateId
  // 1; leaving it out this time clears it to null.
  EXPECT_EQ(json::Encode(again),
            R"({"id":)" + std::to_string(id) +
                R"(,"name":"Outreach","description":"Two steps","mode":"chained",)"
                R"("steps":[{"id":)" +
                std::to_string(mail) +
                R"(,"kind":"meeting","title":"Meet","delayDays":4,"delayFrom":"start","businessDays":false,)"
                R"("templateId":null},{"id":)" +
                std::to_string(mail + 1) +
                R"(,"kind":"task","title":"Wrap up","delayDays":0,"delayFrom":"previous","businessDays":false,)"
                R"("templateId":null}],"stageIds":[2]})");
  // Counts the rows themselves, since the answer alone could hide a leftover step.
  EXPECT_EQ(Int("SELECT count(*) FROM plan_steps WHERE plan_id = " + std::to_string(id)), 2);

  // The list is by name without regard to case: the two built-in plans, then this one.
  std::string names;
  const json::Value list = OkV("plan_list");
  for (const json::Value& v : list.Items()) names += v.Get("name").AsString() + ";";
  EXPECT_EQ(names, "New lead outreach;Outreach;Proposal chase;");
}

TEST_F(PlansCmdTest, FixedPlanCreatesEveryFollowupAtOnce) {
  // One step for each way of counting: zero days, days from the previous step and days from the
  // start.
  const int64_t plan = SavePlan(R"({"name":"Fixed","mode":"fixed","steps":[)"
                                R"({"kind":"call","title":"Now","delayDays":0,"delayFrom":"previous"},)"
                                R"({"kind":"email","title":"Later","delayDays":2,"delayFrom":"previous"},)"
                                R"({"kind":"task","title":"Next day","delayDays":1,"delayFrom":"start"}]})");
  // Pinned before the start, because due times are worked out from the moment the run begins.
  PinNow(At("2026-03-04 14:37"));  // a Wednesday
  const int hooks = followupHooks_;
  json::Value run = OkV("plan_start", R"({"planId":)" + std::to_string(plan) + R"(,"contactId":1})");
  EXPECT_EQ(followupHooks_, hooks + 1);
  EXPECT_EQ(run.Get("status").AsString(), "running");
  EXPECT_EQ(run.Get("startedAt").Int64(), At("2026-03-04 14:37"));
  EXPECT_TRUE(run.Get("dealId").IsNull());
  const int64_t id = run.Get("id").Int64().value_or(0);
  // Listed by id, which is step order, not date order. Zero days means this very minute, 14:37,
  // while whole days land at 09:00. "Later" is two days after the first step, 6 March; "Next day"
  // counts one day from the start and so falls before it, on 5 March.
  EXPECT_EQ(Dues(id), "2026-03-04 14:37 Wed, 2026-03-06 09:00 Fri, 2026-03-05 09:00 Thu");
  // Each follow-up takes the step's kind and title, the run's contact and a link to its step; the
  // final 1 is the outcome of the IS NOT NULL test.
  EXPECT_EQ(
      Text("SELECT group_concat(kind || ':' || note || ':' || contact_id || ':' || (plan_step_id IS NOT NULL), ' ') "
           "FROM followups WHERE plan_run_id = " +
           std::to_string(id)),
      "call:Now:1:1 email:Later:1:1 task:Next day:1:1");
  EXPECT_EQ(PlanLog(), "Started the plan “Fixed”");

  // Done out of order: the run ends with the last open follow-up, whichever step it is.
  const int64_t first = OpenFollowup(id);
  Complete(first + 2);
  Complete(first);
  // The second step is still open, so the run goes on.
  EXPECT_EQ(Status(id), "running|NULL");
  Complete(first + 1);
  EXPECT_EQ(Status(id), "completed|NULL");
  EXPECT_EQ(PlanLog(), "Started the plan “Fixed” / Finished the plan “Fixed”");
}

TEST_F(PlansCmdTest, ChainedPlanCreatesEachStepWhenThePreviousIsDone) {
  // The steps mix both starting points on purpose: "Two" counts from the start of the run, "Three"
  // from the step before it.
  const int64_t plan = SavePlan(R"({"name":"Chain","mode":"chained","steps":[)"
                                R"({"kind":"email","title":"One","delayDays":1,"delayFrom":"previous"},)"
                                R"({"kind":"call","title":"Two","delayDays":3,"delayFrom":"start"},)"
                                R"({"kind":"task","title":"Three","delayDays":1,"delayFrom":"previous"}]})");
  const int64_t start = At("2026-03-02 10:00");  // a Monday
  PinNow(start);
  // Two runs of one plan begin at the same moment; one completes its first step in good time, the
  // other after the second step's day has passed.
  const int64_t early = Start(plan, R"("contactId":1)");
  const int64_t late = Start(plan, R"("contactId":2)");
  EXPECT_EQ(Dues(early), "2026-03-03 09:00 Tue");  // only the first step; its delayFrom plays no part

  // The second step counts from the start, but never before the moment the first was done.
  PinNow(start + 2 * 86400);
  Complete(OpenFollowup(early));
  // Step one was done on Wednesday 4 March. Three days from Monday's start is Thursday the 5th,
  // which still lies ahead, so it stands.
  EXPECT_EQ(Dues(early), "2026-03-05 09:00 Thu");
  // Saturday 7 March, 11:00. Three days from the start would have been Thursday, already past, so
  // the step is due at this moment instead.
  PinNow(start + 5 * 86400 + 3600);
  Complete(OpenFollowup(late));
  EXPECT_EQ(Int("SELECT due_at FROM followups WHERE note = 'Two' AND plan_run_id = " + std::to_string(late)),
            start + 5 * 86400 + 3600);

  // The last step completes the run only when nothing of it is still open.
  Complete(OpenFollowup(early));
  // One day after Saturday's completion. Clocks in this zone go forward that Sunday, so a day of
  // 86400 seconds counted from Saturday 09:00 would give 10:00; the due time has to be worked out
  // in calendar days.
  EXPECT_EQ(Dues(early), "2026-03-08 09:00 Sun");
  // Belongs to the run but to no step, and stands in for a follow-up that is still open when the
  // last step is done.
  Sql("INSERT INTO followups (contact_id, due_at, note, plan_run_id) VALUES (1, 1, 'extra', " + std::to_string(early) +
      ")");
  // The id is needed after the follow-up is done, when OpenFollowup can no longer find it.
  const int64_t three = Int("SELECT id FROM followups WHERE note = 'Three' AND plan_run_id = " + std::to_string(early));
  Complete(three);
  EXPECT_EQ(Status(early), "running|NULL");
  // Deleting the extra row with SQL does not end the run, because that check happens on
  // completion. The last step is therefore reopened and done once more.
  Ok("followup_complete", R"({"id":)" + std::to_string(three) + R"(,"done":false})");
  Sql("DELETE FROM followups WHERE note = 'extra'");
  Complete(three);
  EXPECT_EQ(Status(early), "completed|NULL");
  // The end time is the pinned moment of the completion that finished the run.
  EXPECT_EQ(Int("SELECT ended_at FROM plan_runs WHERE id = " + std::to_string(early)), start + 5 * 86400 + 3600);
  // "Three" was completed twice, but the finish is logged only once.
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE contact_id = 1 AND body = 'Finished the plan “Chain”'"), 1);

  // A step deleted instead of done leaves the run running: nothing is left to create.
  Ok("followup_delete", R"({"id":)" + std::to_string(OpenFollowup(late)) + "}");
  // This run had "Two" open and "Three" not yet created; deleting "Two" does not bring "Three"
  // about.
  EXPECT_EQ(Status(late), "running|NULL");
}

TEST_F(PlansCmdTest, StopRemovesOpenStepsAndLogsWhy) {
  // The three runs are prepared to have two, one and no open follow-ups when they are stopped, one
  // for each wording of the log.
  const int64_t two =
      SavePlan(R"({"name":"Two","mode":"fixed","steps":[)" + std::string(kStep) + "," + std::string(kStep) + "]}");
  const int64_t chained = SavePlan(R"({"name":"Chain","mode":"chained","steps":[)" + std::string(kStep) + "]}");
  const int64_t a = Start(two, R"("contactId":1)");
  const int64_t b = Start(two, R"("contactId":1,"dealId":null)");
  const int64_t c = Start(chained, R"("contactId":1)");
  Complete(OpenFollowup(b));
  Ok("followup_delete", R"({"id":)" + std::to_string(OpenFollowup(c)) + "}");
  // Drops the entries from starting the plans and completing steps, so the log below holds only
  // the stops.
  Sql("DELETE FROM activities");

  int hooks = followupHooks_;
  EXPECT_EQ(Ok("plan_stop", R"({"runId":)" + std::to_string(a) + "}"), "null");
  EXPECT_EQ(Ok("plan_stop", R"({"runId":)" + std::to_string(b) + R"(,"reason":""})"), "null");
  EXPECT_EQ(Ok("plan_stop", R"({"runId":)" + std::to_string(c) + R"(,"reason":"Not now"})"), "null");
  // One call of the hook for each stop, even for the run with no follow-up left to remove.
  EXPECT_EQ(followupHooks_, hooks + 3);
  EXPECT_EQ(Status(a), "stopped|Stopped by you");
  // The empty reason is stored as it was given, not replaced by the default.
  EXPECT_EQ(Status(b), "stopped|");
  EXPECT_EQ(Status(c), "stopped|Not now");
  EXPECT_EQ(Dues(a), "");
  // The count in brackets covers only the steps still open at the stop, with "step" or "steps" to
  // match, and is left out when there were none.
  EXPECT_EQ(PlanLog(),
            "Stopped the plan “Two”: Stopped by you (2 steps removed) / Stopped the plan “Two”:  (1 step removed) / "
            "Stopped the plan “Chain”: Not now");

  // A run that is no longer running: null, nothing written, the scheduler still told.
  Sql("UPDATE plan_runs SET status = 'completed', stop_reason = NULL WHERE id = " + std::to_string(c));
  // Run a is stopped and run c now completed, so both ways of having ended are covered. Their
  // statuses are added to the dump to compare them explicitly.
  const std::string before = Dump() + Status(a) + Status(c);
  const int writes = writes_;
  hooks = followupHooks_;
  EXPECT_EQ(Ok("plan_stop", R"({"runId":)" + std::to_string(a) + "}"), "null");
  EXPECT_EQ(Ok("plan_stop", R"({"runId":)" + std::to_string(c) + "}"), "null");
  EXPECT_EQ(Dump() + Status(a) + Status(c), before);
  EXPECT_EQ(followupHooks_, hooks + 2);
  EXPECT_EQ(writes_, writes + 2);  // committed, though it changed nothing

  apperr::Error e = Fails("plan_stop", R"({"runId":999})");
  EXPECT_EQ(e.Code + ": " + e.Message, "not_found: plan run not found");
  // The failed stop reached the hook too, after the two that changed nothing.
  EXPECT_EQ(followupHooks_, hooks + 3);
}

TEST_F(PlansCmdTest, StartNeedsARecordAndAPlan) {
  const int64_t plan = SavePlan(R"({"name":"P","mode":"fixed","steps":[)" + std::string(kStep) + "]}");
  const int hooks = followupHooks_;
  // Neither a contact nor a deal is named.
  apperr::Error e = FailsUnchanged("plan_start", R"({"planId":)" + std::to_string(plan) + "}");
  EXPECT_EQ(e.Code + ": " + e.Message, "validation: Start a plan on a contact or a deal");
  // The start failed, yet the hook ran, since plan_start calls it whatever the outcome of the
  // write.
  EXPECT_EQ(followupHooks_, hooks + 1);
  e = FailsUnchanged("plan_start", R"({"planId":999,"contactId":1})");
  EXPECT_EQ(e.Code + ": " + e.Message, "not_found: plan not found");
  // An unknown deal has no message of its own, unlike an unknown plan, and comes back as a
  // database error.
  EXPECT_EQ(FailsUnchanged("plan_start", R"({"planId":)" + std::to_string(plan) + R"(,"dealId":77})").Code, "db");
  EXPECT_EQ(followupHooks_, hooks + 3);
  // None of the three refused starts left a run behind.
  EXPECT_EQ(Int("SELECT count(*) FROM plan_runs"), 0);
}

TEST_F(PlansCmdTest, RecordChangesStartAndStopRuns) {
  // Both plans are linked to stage 2 and only the second also to stage 3, so entering stage 2
  // should start two runs.
  const int64_t p1 =
      SavePlan(R"({"name":"First","mode":"chained","steps":[)" + std::string(kStep) + R"(],"stageIds":[2]})");
  const int64_t p2 =
      SavePlan(R"({"name":"Second","mode":"chained","steps":[)" + std::string(kStep) + R"(],"stageIds":[2,3]})");
  // Lists a deal's runs as plan:status:reason in the order they were made. A run without a reason
  // ends in a bare colon, which is why the expected text below does too.
  auto runsOf = [&](int64_t deal) {
    return Text(
        "SELECT coalesce(group_concat(plan_id || ':' || status || ':' || coalesce(stop_reason, ''), ' '), '') "
        "FROM (SELECT * FROM plan_runs WHERE deal_id = " +
        std::to_string(deal) + " ORDER BY id)");
  };
  const std::string started = std::to_string(p1) + ":running: " + std::to_string(p2) + ":running:";

  // Created in a linked stage: both plans, in plan-id order, on the deal and its contact.
  const int64_t d1 =
      OkV("deal_create", R"({"input":{"title":"D1","stageId":2,"contactId":1}})").Get("id").Int64().value_or(0);
  EXPECT_EQ(runsOf(d1), started);
  // The runs carry the deal's contact as well as the deal.
  EXPECT_EQ(Int("SELECT count(*) FROM plan_runs WHERE contact_id = 1"), 2);
  // Out and back in: nothing new.
  Ok("deal_move", R"({"id":)" + std::to_string(d1) + R"(,"stageId":1})");
  Ok("deal_move", R"({"id":)" + std::to_string(d1) + R"(,"stageId":2})");
  EXPECT_EQ(runsOf(d1), started);

  // Moved into the stage.
  const int64_t d2 =
      OkV("deal_create", R"({"input":{"title":"D2","stageId":1,"contactId":2}})").Get("id").Int64().value_or(0);
  // Stage 1 has no linked plan, so creating a deal there starts nothing.
  EXPECT_EQ(runsOf(d2), "");
  Ok("deal_move", R"({"id":)" + std::to_string(d2) + R"(,"stageId":2})");
  EXPECT_EQ(runsOf(d2), started);

  // Won and lost stop the deal's runs.
  Ok("deal_move", R"({"id":)" + std::to_string(d1) + R"(,"stageId":5})");
  EXPECT_EQ(runsOf(d1),
            std::to_string(p1) + ":stopped:The deal was won " + std::to_string(p2) + ":stopped:The deal was won");
  Ok("deal_move", R"({"id":)" + std::to_string(d2) + R"(,"stageId":6,"patch":{"lostReasonId":1}})");
  EXPECT_EQ(runsOf(d2),
            std::to_string(p1) + ":stopped:The deal was lost " + std::to_string(p2) + ":stopped:The deal was lost");

  // Inbound mail or a call on the contact stops the contact's runs; outbound does not.
  const int64_t r1 = Start(p1, R"("contactId":1)");
  const int64_t r2 = Start(p1, R"("contactId":2)");
  Ok("activity_add", R"({"input":{"contactId":1,"kind":"email","body":"sent","direction":"out"}})");
  EXPECT_EQ(Status(r1), "running|NULL");
  Ok("activity_add", R"({"input":{"contactId":1,"kind":"email","body":"re","direction":"in"}})");
  Ok("activity_add", R"({"input":{"contactId":2,"kind":"call","direction":"in"}})");
  // The reason follows the kind of activity: an inbound email gives "Reply received", an inbound
  // call "They called".
  EXPECT_EQ(Status(r1), "stopped|Reply received");
  EXPECT_EQ(Status(r2), "stopped|They called");
}

TEST_F(PlansCmdTest, DeleteStopsRunsAndKeepsDoneFollowups) {
  const int64_t plan = SavePlan(R"({"name":"Gone","mode":"fixed","steps":[)" + std::string(kStep) + "," +
                                std::string(kStep) + R"(],"stageIds":[2]})");
  const int64_t run = Start(plan, R"("contactId":1)");
  const int64_t done = OpenFollowup(run);
  // Leaves one done and one open follow-up, which the delete treats differently.
  Complete(done);
  const int hooks = followupHooks_;
  EXPECT_EQ(Ok("plan_delete", R"({"id":)" + std::to_string(plan) + "}"), "null");
  // Unlike plan_start and plan_stop, plan_delete does not call the hook.
  EXPECT_EQ(followupHooks_, hooks);
  EXPECT_EQ(Int("SELECT count(*) FROM plans WHERE id = " + std::to_string(plan)), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM plan_runs"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM stage_plans WHERE plan_id = " + std::to_string(plan)), 0);
  // Each row reads done, deleted, run, step. The done follow-up stays, the open one is only marked
  // deleted, and both lose their links because the run and the step rows are gone.
  EXPECT_EQ(Text("SELECT group_concat((done_at IS NOT NULL) || ':' || (deleted_at IS NOT NULL) || ':' || "
                 "coalesce(plan_run_id, 'NULL') || ':' || coalesce(plan_step_id, 'NULL'), ' ') FROM followups"),
            "1:0:NULL:NULL 0:1:NULL:NULL");
  // The run was stopped and logged before it was removed. Only the open step is counted, not the
  // done one.
  EXPECT_EQ(Int("SELECT count(*) FROM activities WHERE body = 'Stopped the plan “Gone”: The plan was deleted (1 step "
                "removed)'"),
            1);
  EXPECT_EQ(Ok("plan_delete", R"({"id":)" + std::to_string(plan) + "}"), "null");
}

TEST_F(PlansCmdTest, RunsListsRunningAndRecentlyEnded) {
  // The clock is pinned because one run below ended exactly 30 days ago, and a second's drift
  // would push it past the limit.
  const int64_t now = At("2026-03-04 12:00");
  PinNow(now);
  // Written with SQL because the commands offer no way to choose an end time in the past. Plans 1
  // and 2 are the built-in ones.
  Sql("INSERT INTO plan_runs (id, plan_id, contact_id, status, started_at, ended_at) VALUES "
      "(1, 1, 1, 'running', 1, NULL), (2, 1, 1, 'stopped', 1, " +
      std::to_string(now - 29 * 86400) +
      "), "
      "(3, 1, 1, 'completed', 1, " +
      std::to_string(now - 31 * 86400) +
      "), "
      "(4, 2, 2, 'completed', 1, " +
      std::to_string(now - 30 * 86400) + ")");
  json::Value runs = OkV("plan_runs");
  std::string ids;
  for (const json::Value& r : runs.Items()) ids += std::to_string(r.Get("id").Int64().value_or(0)) + " ";
  // Runs that ended 29 and exactly 30 days ago are listed and the one from 31 days ago is not, so
  // the limit itself is included. Running ones have no end time and are kept however old they are.
  EXPECT_EQ(ids, "1 2 4 ");
  // Pins the member names and their order, and shows that missing values are sent as null instead
  // of being left out.
  EXPECT_EQ(json::Encode(runs.Items()[1]),
            R"({"id":2,"planId":1,"contactId":1,"dealId":null,"status":"stopped","stopReason":null,"startedAt":1,)"
            R"("endedAt":)" +
                std::to_string(now - 29 * 86400) + "}");
}

}  // namespace
}  // namespace qv::commands
