/*
 * Calls the report, dashboard and lost-reason commands by name with JSON arguments and compares
 * the encoded replies, error codes and messages. Tests seed rows with raw SQL on top of the
 * built-in pipeline, reasons and dashboard, so expected ids and positions depend on that starting
 * data. ReportFilesTest builds on ReportCommandsTest with helpers rooted at `dir_`, so exports can
 * be checked by content, by mode bits and by absence after a failure. The counter `writes_` shows
 * whether a command went through as a database write.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "commands/cmdtest.h"

namespace qv::commands {
namespace {

class ReportCommandsTest : public CommandTest {};

TEST_F(ReportCommandsTest, ReportRunNamesAndConfig) {
  // Report names match by exact case: "Pipeline" is refused although "pipeline" runs below.
  auto e = Fails("report_run", R"({"report":"Pipeline"})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Unknown report Pipeline");
  // Empty argument text counts as no arguments, so the name is empty and the message ends right
  // after the space.
  e = Fails("report_run", "");
  EXPECT_EQ(e.Message, "Unknown report ");

  // An empty config, a missing one and a null one must give the same bytes.
  const std::string empty = Ok("report_run", R"({"report":"pipeline","config":{}})");
  EXPECT_EQ(Ok("report_run", R"({"report":"pipeline"})"), empty);
  EXPECT_EQ(Ok("report_run", R"({"report":"pipeline","config":null})"), empty);
  // The row key is the stage id as text. Without a pipelineId the label puts the pipeline name
  // before the stage name; with one, as in the next test, it is the stage name alone.
  EXPECT_TRUE(empty.starts_with(R"({"report":"pipeline","rows":[{"key":"1","label":"Sales ▸ Lead","values":{},)"))
      << empty;
  // An empty source is accepted. With no closed deals win_rate has no rows, whereas pipeline lists
  // its stages even when they hold no deals.
  EXPECT_EQ(Ok("report_run", R"({"report":"win_rate","config":{"source":""}})"),
            R"({"report":"win_rate","rows":[],"currencies":[]})");

  // Integer config fields take plain digits: a fraction, a quoted number and 1e3 are refused, the
  // last although its value is whole.
  for (const char* bad :
       {R"({"report":"pipeline","config":{"from":1.5}})", R"({"report":"pipeline","config":{"pipelineId":"1"}})",
        R"({"report":"pipeline","config":{"tagId":1e3}})"}) {
    e = Fails("report_run", bad);
    EXPECT_EQ(e.Code, "validation") << bad;
    EXPECT_TRUE(e.Message.starts_with("invalid arguments: ")) << e.Message;
  }
}

TEST_F(ReportCommandsTest, ReportRunFiltersThroughTheConfig) {
  // Deal 2 sits in stage 1 of the built-in pipeline, so a leak through the filter would add its
  // row and "EUR" to the reply. The weighted sum is 0 because neither the new stage nor deal 1 is
  // given a probability.
  Sql("INSERT INTO pipelines (id, name, position) VALUES (2, 'Partners', 1);"
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES (20, 'Intro', 0, 'open', 2);"
      "INSERT INTO deals (id, stage_id, title, position, value_cents, currency) VALUES "
      "(1, 20, 'a', 1, 1501, 'USD'), (2, 1, 'b', 1, 7, 'EUR')");
  EXPECT_EQ(Ok("report_run", R"({"report":"pipeline","config":{"pipelineId":2}})"),
            R"({"report":"pipeline","rows":[{"key":"20","label":"Intro","values":{"count":1,"open:USD":1501,)"
            R"("weighted:USD":0},"dealIds":[1]}],"currencies":["USD"]})");
}

TEST_F(ReportCommandsTest, ReportRunReachesTheRevenueAndKpiKinds) {
  // Grouping by reason yields a row for each of the six built-in reasons even though nothing has
  // been lost.
  EXPECT_EQ(Ok("report_run", R"({"report":"lost_reasons","config":{"groupBy":"reason"}})"),
            R"({"report":"lost_reasons","rows":[{"key":"Price","label":"Price","values":{},"dealIds":[]},)"
            R"({"key":"Timing","label":"Timing","values":{},"dealIds":[]},)"
            R"({"key":"Competitor","label":"Competitor","values":{},"dealIds":[]},)"
            R"({"key":"No response","label":"No response","values":{},"dealIds":[]},)"
            R"({"key":"Not a fit","label":"Not a fit","values":{},"dealIds":[]},)"
            R"({"key":"Other","label":"Other","values":{},"dealIds":[]}],"currencies":[]})");
  // 1000 cents at 25 % is 250 and 3 cents at 50 % is 1.5; the half cent rounds up, giving 252. The
  // ids come back as [2,1]: deal 2 is in stage 1, deal 1 in stage 3.
  Sql("INSERT INTO deals (id, stage_id, title, position, value_cents, currency, probability_override) VALUES "
      "(1, 3, 'a', 1, 1000, 'USD', 25), (2, 1, 'b', 1, 3, 'USD', 50)");
  EXPECT_EQ(Ok("report_run", R"({"report":"kpi","config":{"metric":"weighted_forecast"}})"),
            R"({"report":"kpi","rows":[{"key":"weighted_forecast","label":"weighted_forecast",)"
            R"("values":{"count":2,"value:USD":252},"dealIds":[2,1]}],"currencies":["USD"]})");
  EXPECT_EQ(Ok("report_run", R"({"report":"revenue_by_source"})"),
            R"({"report":"revenue_by_source","rows":[],"currencies":[]})");
  // Metrics match by exact case too, and an empty metric is an error rather than a request for a
  // default.
  for (const char* metric : {"Open_pipeline", ""}) {
    auto e = Fails("report_run", std::string(R"({"report":"kpi","config":{"metric":")") + metric + R"("}})");
    EXPECT_EQ(e.Code, "validation");
    EXPECT_EQ(e.Message, std::string("Unknown metric ") + metric);
  }
  auto mrr = OkV("report_run", R"({"report":"mrr"})");
  // Stops the test before the first row is indexed. Months without data still have rows, with
  // their counts at 0 and no money key.
  ASSERT_GE(mrr.Get("rows").size(), 12u);
  EXPECT_EQ(json::Encode(mrr.Get("rows").Items()[0].Get("values")), R"({"churnedCount":0,"count":0})");
}

TEST_F(ReportCommandsTest, DealsByIdsAnswersLiveDealsInIdOrder) {
  Sql("INSERT INTO deals (id, stage_id, title, position) VALUES (1, 1, 'one', 1), (2, 1, 'two', 2), "
      "(3, 1, 'gone', 3); UPDATE deals SET deleted_at = 1 WHERE id = 3");
  // The reply follows the order asked for, 2 before 1. The deleted deal 3 and the unknown id 99
  // drop out without an error.
  auto v = OkV("deals_by_ids", R"({"ids":[2,3,1,99]})");
  ASSERT_TRUE(v.IsArray());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.Items()[0].Get("title").AsString(), "two");
  EXPECT_EQ(v.Items()[1].Get("title").AsString(), "one");
  EXPECT_EQ(Ok("deals_by_ids", "{}"), "[]");
}

TEST_F(ReportCommandsTest, RetainersAndDashboards) {
  EXPECT_EQ(Ok("retainers"), "[[],[]]");
  auto list = OkV("dashboard_list");
  // The built-in dashboard and its six tiles hold the first ids, which is why the save below
  // answers dashboard 2 with tiles 7 and 8.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.Items()[0].Get("name").AsString(), "Sales overview");
  EXPECT_EQ(list.Items()[0].Get("tiles").size(), 6u);

  // Tiles are clamped to the grid instead of refused: x 14 becomes 11, y -2 becomes 0, w 0 becomes
  // 1 and h 20 becomes 12. The tile id 3 that was sent is ignored, a missing config is stored as
  // null, and the config number 1.0 comes back as 1.
  EXPECT_EQ(
      Ok("dashboard_save", R"({"dashboard":{"name":"Deals","position":1,"tiles":[)"
                           R"({"id":3,"report":"pipeline","x":14,"y":-2,"w":0,"h":20},)"
                           R"({"report":"win_rate","config":{"groupBy":"month","x":1.0},"x":0,"y":1,"w":4,"h":2}]}})"),
      R"({"id":2,"name":"Deals","position":1,"tiles":[{"id":7,"report":"pipeline","config":null,)"
      R"("x":11,"y":0,"w":1,"h":12},{"id":8,"report":"win_rate","config":{"groupBy":"month","x":1},)"
      R"("x":0,"y":1,"w":4,"h":2}]})");
  // The dashboard and its two tiles go in as one write.
  EXPECT_EQ(writes_, 1);
  // A refused save must leave the two stored tiles in place.
  auto e = Fails("dashboard_save", R"({"dashboard":{"id":2,"name":"Deals","tiles":[{"report":"foo"}]}})");
  EXPECT_EQ(e.Message, "Unknown report foo");
  EXPECT_EQ(Int("SELECT count(*) FROM dashboard_tiles WHERE dashboard_id = 2"), 2);
  // A name of spaces counts as missing.
  EXPECT_EQ(Fails("dashboard_save", R"({"dashboard":{"name":" "}})").Message, "Dashboard name is required");

  // Deleting an unknown id succeeds. Removing dashboard 1 then leaves 2 as the last one, which is
  // refused.
  EXPECT_EQ(Ok("dashboard_delete", R"({"id":99})"), "null");
  EXPECT_EQ(Ok("dashboard_delete", R"({"id":1})"), "null");
  e = Fails("dashboard_delete", R"({"id":2})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Keep at least one dashboard");
}

TEST_F(ReportCommandsTest, LostReasonsReachTheBootstrapData) {
  // Names are compared without regard to case, and the message quotes the later spelling.
  auto e = Fails("lost_reason_save", R"({"reasons":[{"name":"Price"},{"name":"price"}]})");
  EXPECT_EQ(e.Message, "There's already a reason called \u201cprice\u201d");
  // The saved list replaces the old one. The blank entry is dropped but still uses up its index,
  // so "Timing" gets position 2; sent without an id, it becomes a new row, 7, after the six
  // built-in reasons.
  const std::string saved =
      Ok("lost_reason_save", R"({"reasons":[{"id":1,"name":"Price"},{"name":""},{"name":"Timing"}]})");
  EXPECT_EQ(saved, R"([{"id":1,"name":"Price","position":0},{"id":7,"name":"Timing","position":2}])");
  EXPECT_EQ(Ok("lost_reason_list"), saved);
  auto boot = OkV("get_bootstrap_data");
  EXPECT_EQ(json::Encode(boot.Get("lostReasons")), saved);
}

class ReportFilesTest : public ReportCommandsTest {
 protected:
  // Binary mode keeps the line-end bytes of the PNG signature intact. A missing file also reads as
  // "", so absence has to be checked with Exists.
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  // The result is pasted unescaped into JSON text, so names must not contain quotes or
  // backslashes.
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
};

TEST_F(ReportFilesTest, SavePngTakesDataURLsAndBareBase64) {
  const std::string png = "iVBORw0KGgo=";  // the PNG signature
  EXPECT_EQ(Ok("report_save_png",
               R"({"path":")" + Path("a.png") + R"(","pngBase64":"data:image/png;base64,)" + png + R"("})"),
            "null");
  Ok("report_save_png", R"({"path":")" + Path("b.png") + R"(","pngBase64":")" + png + R"("})");
  EXPECT_EQ(Read("a.png"), std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(Read("b.png"), Read("a.png"));
  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // file mode is 0644, with 077 it is 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir_ / "a.png").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644 & ~mask));

  // This decodes as base64, but the bytes do not begin with the PNG signature.
  auto e = Fails("report_save_png", R"({"path":")" + Path("c.png") + R"(","pngBase64":"/9j/4AAQ"})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "Not a PNG image");
  // The offset counts from zero: four good characters come before the asterisk.
  e = Fails("report_save_png", R"({"path":")" + Path("c.png") + R"(","pngBase64":"iVBO*w0KGgo="})");
  EXPECT_EQ(e.Code, "validation");
  EXPECT_EQ(e.Message, "illegal base64 data at input byte 4");
  // Both refusals come before the file is created.
  EXPECT_FALSE(Exists("c.png"));
  // Missing parent directories are not made; the failed open is reported as "io".
  e = Fails("report_save_png", R"({"path":")" + Path("no/such/dir.png") + R"(","pngBase64":")" + png + R"("})");
  EXPECT_EQ(e.Code, "io");
  EXPECT_TRUE(e.Message.starts_with("file error: open ")) << e.Message;
}

TEST_F(ReportFilesTest, ExportCsvWritesRowsByValueKey) {
  // Closed in March 2025 (UTC noon keeps the month in any zone): two won, one lost.
  Sql("INSERT INTO deals (id, stage_id, title, position, closed_at) VALUES "
      "(1, 5, 'a', 1, 1741089600), (2, 5, 'b', 2, 1741089600), (3, 6, 'c', 3, 1741089600)");
  // The answer is the number of data rows, without the header.
  EXPECT_EQ(Ok("report_export_csv", R"({"report":"win_rate","path":")" + Path("w.csv") + R"("})"), "1");
  // Value columns are in alphabetical order. Two won out of three closed is 66.7.
  EXPECT_EQ(Read("w.csv"), "Label,lost,rate,won\n2025-03,1,66.7,2\n");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(dir_ / "w.csv").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644 & ~mask));

  // Labels are user text: quoted where a reader needs it, guarded against formulas. Stages
  // without deals still have rows, their money columns 0.00.
  Sql("INSERT INTO pipelines (id, name, position) VALUES (2, 'Partners', 1);"
      "INSERT INTO stages (id, name, position, kind, pipeline_id) VALUES "
      "(20, 'Intro, first', 0, 'open', 2), (21, '=SUM(A1)', 1, 'open', 2), (22, 'Empty', 2, 'open', 2);"
      "INSERT INTO deals (id, stage_id, title, position, value_cents, currency, probability_override) VALUES "
      "(10, 20, 'x', 1, 150100, 'USD', 50), (11, 21, 'y', 1, 5, 'USD', 100)");
  EXPECT_EQ(
      Ok("report_export_csv", R"({"report":"pipeline","config":{"pipelineId":2},"path":")" + Path("p.csv") + R"("})"),
      "3");
  // Money is stored in cents and written with two decimals: 150100 becomes 1501.00, and 50 % of it
  // 750.50. The count stays a whole number.
  EXPECT_EQ(Read("p.csv"),
            "Label,count,open:USD,weighted:USD\n"
            "\"Intro, first\",1,1501.00,750.50\n"
            "'=SUM(A1),1,0.05,0.05\n"
            "Empty,0,0.00,0.00\n");

  // An upper bound of 0 shuts out the 2025 deals. The file is still written, but without rows
  // there are no value keys, so the header is just "Label".
  EXPECT_EQ(Ok("report_export_csv", R"({"report":"win_rate","config":{"to":0},"path":")" + Path("e.csv") + R"("})"),
            "0");
  EXPECT_EQ(Read("e.csv"), "Label\n");
}

TEST_F(ReportFilesTest, ExportCsvFailuresLeaveNoFile) {
  // The report name is checked before the path is opened.
  auto e = Fails("report_export_csv", R"({"report":"Pipeline","path":")" + Path("x.csv") + R"("})");
  EXPECT_EQ(e.Message, "Unknown report Pipeline");
  EXPECT_FALSE(Exists("x.csv"));
  e = Fails("report_export_csv", R"({"report":"pipeline","path":")" + Path("no/such/x.csv") + R"("})");
  EXPECT_EQ(e.Code, "io");
  EXPECT_TRUE(e.Message.starts_with("file error: open ")) << e.Message;
  EXPECT_EQ(writes_, 0);
}

}  // namespace
}  // namespace qv::commands
