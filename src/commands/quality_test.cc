/*
 * Runs the duplicate commands by name with JSON arguments against a test database and compares the
 * exact JSON answers, error codes and emitted events. The fixture swaps in a shell that records
 * events, which can arrive from background work, so the list is shared under a mutex. Each test
 * seeds rows with SQL, calls commands, then drains the events to check which counts were
 * announced. Merge, undo and dismissal run in sequence on the same rows, so the later steps depend
 * on the earlier ones.
 */
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commands/background.h"
#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class QualityTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the recording shell is installed on state_ below.
    CommandTest::SetUp();
    auto shell = std::make_shared<NoShell>();
    shell->OnEmit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard g(mu_);
      events_.push_back(std::string(event) + " " + std::string(payload));
    };
    state_->Shell = shell;
  }
  // Every event sent so far, once background work has finished; then forgets them.
  std::vector<std::string> Events() {
    // Waiting comes before the lock: a background task that emits needs mu_ to finish, so waiting
    // while holding it would deadlock.
    WaitTasks(*state_);
    std::lock_guard g(mu_);
    // The list is emptied as it is returned, so each check sees only what was sent since the
    // previous one.
    return std::exchange(events_, {});
  }

  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(QualityTest, CountsAndScans) {
  EXPECT_EQ(Ok("duplicates_counts"), R"({"contacts":0,"companies":0})");
  Sql("INSERT INTO contacts (id, name, email_norm) VALUES (1, 'Ann', 'a@x.io'), (2, 'Ann B', 'a@x.io');"
      "INSERT INTO companies (id, name, name_norm) VALUES (1, 'Acme', 'acme'), (2, 'ACME', 'acme'), (3, 'Acme', "
      "'acme')");
  // The cached 7 is deliberately not the true contact count of 1. It shows that a company scan
  // keeps the other entity's number, and that the contact scan later replaces it.
  DuplicateCountsSet(*state_, {.Contacts = 7, .Companies = 0});

  json::Value pairs = OkV("duplicates_scan", R"({"entity":"company"})");
  // Three companies share one name_norm, yet 2 pairs are expected, not the 3 possible
  // combinations.
  EXPECT_EQ(pairs.Items().size(), 2u);
  EXPECT_EQ(Events(), std::vector<std::string>{R"(duplicates:changed {"contacts":7,"companies":2})"});
  EXPECT_EQ(Ok("duplicates_counts"), R"({"contacts":7,"companies":2})");

  EXPECT_EQ(Ok("duplicates_scan", R"({"entity":"contact"})"),
            R"([{"aId":1,"bId":2,"reason":"email","certain":true,"aName":"Ann","bName":"Ann B"}])");
  EXPECT_EQ(Events(), std::vector<std::string>{R"(duplicates:changed {"contacts":1,"companies":2})"});

  // The bad variant is rejected while the arguments are decoded, so no scan runs and the event
  // list stays empty.
  apperr::Error e = Fails("duplicates_scan", R"({"entity":"person"})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "invalid arguments: unknown variant `person`, expected `contact` or `company`");
  EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(QualityTest, MergeUnmergeDismiss) {
  Sql("INSERT INTO contacts (id, name, email, email_norm) VALUES (1, 'Ann', 'a@x.io', 'a@x.io'),"
      " (2, 'Annie', 'a@x.io', 'a@x.io'), (3, 'Bob', NULL, NULL)");
  apperr::Error e = FailsUnchanged("duplicates_merge", R"({"entity":"contact","survivorId":1,"loserId":1})");
  EXPECT_EQ(e.Message, "Pick two different records");
  e = FailsUnchanged("duplicates_dismiss", R"({"entity":"contact","aId":3,"bId":3})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "A record can't be its own duplicate");
  // Both refusals return before the rescan, so nothing may have been announced.
  EXPECT_EQ(Events(), std::vector<std::string>{});

  std::string id = Ok("duplicates_merge", R"({"entity":"contact","survivorId":1,"loserId":2,)"
                                          R"("fieldChoices":{"name":"loser"}})");
  // The merged loser gets deleted_at set, which leaves 2 of the 3 contacts live.
  EXPECT_EQ(Int("SELECT count(*) FROM contacts WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(Int("SELECT name = 'Annie' FROM contacts WHERE id = 1"), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{R"(duplicates:changed {"contacts":0,"companies":0})"});

  // The merge answered with its id as a bare JSON number, so the text can be spliced straight into
  // the next arguments.
  EXPECT_EQ(Ok("duplicates_unmerge", R"({"mergeId":)" + id + "}"), "null");
  // Undoing the merge brings back the second contact with the same email_norm, so the pair counts
  // again.
  EXPECT_EQ(Events(), std::vector<std::string>{R"(duplicates:changed {"contacts":1,"companies":0})"});
  e = FailsUnchanged("duplicates_unmerge", R"({"mergeId":)" + id + "}");
  EXPECT_EQ(e.Code, "conflict");
  EXPECT_EQ(e.Message, "This merge was already undone");

  // The ids are given in reverse order, 2 then 1, and the pair must still be recognised as
  // dismissed.
  EXPECT_EQ(Ok("duplicates_dismiss", R"({"entity":"contact","aId":2,"bId":1})"), "null");
  EXPECT_EQ(Events(), std::vector<std::string>{R"(duplicates:changed {"contacts":0,"companies":0})"});
  // Refused commands and background rescans must not add to this count.
  EXPECT_EQ(writes_, 3);  // merge, unmerge, dismiss
}

TEST_F(QualityTest, ImportDuplicates) {
  Sql("INSERT INTO contacts (name, email_norm) VALUES ('Ann', 'ann@x.io')");
  const std::string p = (dir_ / "in.csv").string();
  // Row numbers start at 0 after the header. Row 0 matches Ann although its email is in capitals;
  // row 2 repeats the address of row 1, so it is reported as "in file" with no existing name.
  std::ofstream(p) << "Name,Email,Phone\nA,ANN@x.io,\nB,new@x.io,\nC,new@x.io,\n";
  const std::string args = R"({"path":)" + json::Encode(p) + R"(,"mapping":{"email":1,"phone":2}})";
  EXPECT_EQ(Ok("import_csv_duplicates", args),
            R"({"existingEmail":1,"existingPhone":0,"inFile":1,"samples":[{"row":0,"reason":"email",)"
            R"("existing":"Ann"},{"row":2,"reason":"in file","existing":null}]})");
  // With only the name column mapped there is no email or phone to compare, so the same file
  // reports nothing.
  EXPECT_EQ(Ok("import_csv_duplicates", R"({"path":)" + json::Encode(p) + R"(,"mapping":{"name":0}})"),
            R"({"existingEmail":0,"existingPhone":0,"inFile":0,"samples":[]})");
  apperr::Error e = Fails("import_csv_duplicates", R"({"path":"/no/such/file.csv","mapping":{}})");
  EXPECT_EQ(e.Code, "io");
}

}  // namespace
}  // namespace qv::commands
