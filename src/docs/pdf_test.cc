// Renders real PDFs through WebKitGTK: run under Xvfb with a session bus (see CMakeLists.txt).
#include "docs/pdf.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poppler.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "docs/quote_html.h"

namespace qv::docs {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `sizes` and `texts` hold one entry per page in page order, so index k in both describes page k +
// 1. `pages` stays -1 when the file cannot be opened, and the vectors are then empty: check
// `pages` before indexing.
struct PdfInfo {
  int pages = -1;
  std::vector<std::pair<double, double>> sizes;
  std::vector<std::string> texts;
};

// Reads the file back through poppler, independently of the renderer. It doesn't fail the test by
// itself: an unreadable file comes back as the default PdfInfo, and the caller's assertion on
// `pages` reports it.
PdfInfo Read(const fs::path& p) {
  PdfInfo info;
  gchar* uri = g_filename_to_uri(fs::absolute(p).c_str(), nullptr, nullptr);
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (!doc) return info;
  info.pages = poppler_document_get_n_pages(doc);
  for (int i = 0; i < info.pages; ++i) {
    PopplerPage* page = poppler_document_get_page(doc, i);
    double w = 0, h = 0;
    poppler_page_get_size(page, &w, &h);
    info.sizes.emplace_back(w, h);
    // Poppler hands over a newly allocated string, so it is copied and then freed. The null check
    // matters because a std::string cannot be built from a null pointer.
    gchar* t = poppler_page_get_text(page);
    info.texts.emplace_back(t ? t : "");
    g_free(t);
    g_object_unref(page);
  }
  g_object_unref(doc);
  return info;
}

// Three digits, so that no line's name is the start of another's.
std::string ItemName(int i) {
  // "Item 120" needs 8 characters and the terminator, so 16 bytes leave room for far larger
  // numbers, and snprintf would cut a longer name rather than overrun the buffer.
  char buf[16];
  std::snprintf(buf, sizeof buf, "Item %03d", i);
  return buf;
}

// The text without white space, in capitals.
std::string Squash(std::string_view t) {
  std::string out;
  // Isspace and toupper accept only unsigned char values (or EOF), so bytes of multi-byte
  // characters are cast first; a negative char would be undefined behaviour.
  for (char c : t)
    if (!std::isspace(static_cast<unsigned char>(c))) out += char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Gives each test a temporary directory of its own. The test bodies run on the worker thread
// started in main, because Render blocks its caller while the GTK loop does the work on the main
// thread.
class PdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string. `dir_` is set only after
    // it succeeded, since a failed ASSERT leaves SetUp at once.
    std::string tmpl = (fs::temp_directory_path() / "qv-pdf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The same variable makes Finish keep the tall page, which lies beside the output, so the
    // directory has to survive as well for anyone to look at it.
    if (!std::getenv("QV_KEEP_TALL")) fs::remove_all(dir_);
  }

  // Builds the smallest page Render accepts. The title starts as the bare token, which titleToken
  // reads from the HTML text; the script then plays the part of the pagination by changing the
  // title. Nothing is escaped, so pass plain text.
  static std::string Page(std::string_view token, std::string_view script) {
    return "<!DOCTYPE html><html><head><title>" + std::string(token) + "</title></head><body><p>Hello</p><script>" +
           std::string(script) + "</script></body></html>";
  }

  // Builds a quote from fixed values only, so two calls with the same arguments give the same
  // page. The totals are computed here because QuoteHTML prints the stored totals and doesn't add
  // up the lines itself.
  static db::Quote Quote(int lines, std::string terms = "") {
    db::Quote q;
    q.ID = 7;
    q.Number = "Q-0042";
    q.Currency = "EUR";
    q.IssueDate = 1772668800;
    q.Style = "ledger";
    for (int i = 0; i < lines; ++i) {
      db::QuoteLine l;
      l.Description = ItemName(i + 1);
      l.UnitPriceCents = 1000 + i;
      q.Lines.push_back(l);
    }
    if (!terms.empty()) q.Terms = terms;
    q.Totals = db::QuotesTotals(q.Lines);
    return q;
  }

  fs::path dir_;
};

// Checks how the paper name is resolved: case is ignored for letter, and an unknown or empty name
// falls back to A4. Sizes may differ by half a point.
TEST_F(PdfTest, PaperSizes) {
  db::Quote q = Quote(2);
  struct Case {
    std::string paper;
    // Passed separately because QuoteHTML sizes its page boxes from this flag while Render sizes
    // the paper from the name. The two must agree, or the boxes would not line up with the cuts.
    bool letter;
    double w, h;
  };
  const Case cases[] = {
      {"LETTER", true, 612, 792}, {"a4", false, 595, 842}, {"legal", false, 595, 842}, {"", false, 595, 842}};
  for (const Case& c : cases) {
    fs::path out = dir_ / ("p-" + c.paper + ".pdf");
    Status st = Render(QuoteHTML(q, {"Acme", "", "", "", "", ""}, {"Ada", {}, {}, "Deal"}, c.letter, "quote-7-1"),
                       c.paper, out.string());
    ASSERT_TRUE(st) << st.error().Text();
    PdfInfo info = Read(out);
    // Asserted rather than expected: the lines below index the first page, which doesn't exist if
    // reading failed.
    ASSERT_EQ(info.pages, 1) << c.paper;
    EXPECT_NEAR(info.sizes[0].first, c.w, 0.5) << c.paper;
    EXPECT_NEAR(info.sizes[0].second, c.h, 0.5) << c.paper;
    EXPECT_EQ(mv_page_count(out.string()), 1);
    EXPECT_NE(info.texts[0].find("Q-0042"), std::string::npos);
    EXPECT_EQ(info.texts[0].find("Page 1 of"), std::string::npos);  // one page: no footer
  }
  EXPECT_EQ(mv_page_count((dir_ / "none.pdf").string()), -1);
}

// The file depends only on the page: the same quote rendered twice (a second apart, so a stamped
// time would differ) gives the same bytes, which is what keeps its attachment to one.
TEST_F(PdfTest, SamePageGivesSameBytes) {
  std::string html = QuoteHTML(Quote(3), {"Acme", "", "", "", "", ""}, {"Ada", {}, {}, "Deal"}, false, "quote-7-1");
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  fs::path a = dir_ / "a.pdf", b = dir_ / "b.pdf";
  Status st = Render(html, "a4", a.string());
  ASSERT_TRUE(st) << st.error().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  st = Render(html, "a4", b.string());
  ASSERT_TRUE(st) << st.error().Text();
  std::string ba = bytes(a), bb = bytes(b);
  // Two unreadable files would both give an empty string and compare equal, so that case is ruled
  // out first.
  ASSERT_FALSE(ba.empty());
  // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content of both PDFs.
  EXPECT_TRUE(ba == bb) << "the two renders differ";
}

// Each page box lands on a page of its own at exactly the same place, on both papers.
TEST_F(PdfTest, BoxesBecomePagesOneToOne) {
  for (bool letter : {false, true}) {
    // The boxes below take these numbers as CSS pixels and the checks take them as points, which
    // holds only while PrintScale makes one pixel one point.
    const int w = letter ? 612 : 595, h = letter ? 792 : 842;
    std::string html =
        "<!DOCTYPE html><html><head><title>x</title><style>*{box-sizing:border-box}"
        "html,body{margin:0;padding:0}.page{width:" +
        std::to_string(w) + "px;height:" + std::to_string(h) +
        "px;position:relative;overflow:hidden;padding:40px 48px}"
        "p{margin:0;font-size:12px}.end{position:absolute;left:48px;bottom:20px}</style></head><body>";
    for (int i = 0; i < 8; i++)
      html += "<div class=\"page\"><p>Top" + std::to_string(i) + "</p><p class=\"end\">End" + std::to_string(i) +
              "</p></div>";
    // The title is "x" while the page is parsed, so the token is "x". This script's "x:8" then
    // matches the prefix Poll waits for and asks for 8 pages: on A4 a tall page of 8 × 842 = 6736
    // points.
    html += "<script>document.title='x:8'</script></body></html>";
    fs::path out = dir_ / (letter ? "letter.pdf" : "a4.pdf");
    Status st = Render(html, letter ? "letter" : "a4", out.string());
    ASSERT_TRUE(st) << st.error().Text();
    gchar* uri = g_filename_to_uri(out.c_str(), nullptr, nullptr);
    PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
    g_free(uri);
    ASSERT_TRUE(doc);
    ASSERT_EQ(poppler_document_get_n_pages(doc), 8);
    // Checking all eight pages exposes drift: a scale slightly off would move the text a little
    // further on each page, so page 8 would fail even if page 1 passed.
    for (int i = 0; i < 8; ++i) {
      PopplerPage* page = poppler_document_get_page(doc, i);
      for (std::string word : {"Top" + std::to_string(i), "End" + std::to_string(i)}) {
        GList* found = poppler_page_find_text(page, word.c_str());
        ASSERT_TRUE(found) << word << (letter ? " letter" : " a4");
        auto* r = static_cast<PopplerRectangle*>(found->data);
        // Both words start 48 pixels from the left: "Top" through the box's side padding, "End"
        // through its absolute position.
        EXPECT_NEAR(r->x1, 48, 0.5) << word;
        // PDF coordinates from the bottom: the first line's box starts 40 pt below the top.
        if (word.starts_with("Top"))
          EXPECT_NEAR(h - r->y2, 40, 2) << word << (letter ? " letter" : " a4");
        else
          EXPECT_NEAR(r->y1, 20, 2) << word << (letter ? " letter" : " a4");
        // The caller owns the list and the rectangles in it, so both are freed, after the last use
        // of `r`.
        g_list_free_full(found, reinterpret_cast<GDestroyNotify>(poppler_rectangle_free));
      }
      g_object_unref(page);
    }
    g_object_unref(doc);
  }
}

// Sends 120 lines and 40 clauses through the real pagination script, then checks footers, the
// repeated table header, that nothing is lost, and that no clause is split between pages.
TEST_F(PdfTest, LongQuotePaginates) {
  std::string terms;
  for (int i = 0; i < 40; ++i)
    terms += "Clause " + std::to_string(i + 1) +
             ": the parties agree on this paragraph, which is long enough to wrap over a line or two of the "
             "page so that the terms run over more than one page, ending with mark" +
             std::to_string(i + 1) + "z.\n";
  db::Quote q = Quote(120, terms);
  fs::path out = dir_ / "long.pdf";
  Status st = Render(QuoteHTML(q, {"Acme", "1 Road", "", "", "", ""}, {"Ada", {}, {}, "Deal"}, false, "quote-7-9"),
                     "a4", out.string());
  ASSERT_TRUE(st) << st.error().Text();
  PdfInfo info = Read(out);
  // At least three pages are needed before `texts[1]` may be read below, and they show that both
  // the table and the terms really ran over.
  ASSERT_GE(info.pages, 3);
  const int n = info.pages;
  for (int k = 0; k < n; ++k) {
    EXPECT_NEAR(info.sizes[k].first, 595, 0.5);
    EXPECT_NEAR(info.sizes[k].second, 842, 0.5);
    EXPECT_NE(info.texts[k].find("Page " + std::to_string(k + 1) + " of " + std::to_string(n)), std::string::npos)
        << "page " << k + 1 << ":\n"
        << info.texts[k];
  }
  // Headings are letter-spaced capitals, which text extraction breaks up.
  EXPECT_NE(Squash(info.texts[0]).find("PREPAREDFOR"), std::string::npos);  // the top on page 1
  EXPECT_NE(Squash(info.texts[1]).find("DESCRIPTION"), std::string::npos);  // the header repeats
  EXPECT_EQ(Squash(info.texts[1]).find("PREPAREDFOR"), std::string::npos);
  // Every line and every clause is printed once, whole, on some page.
  std::string all;
  // The newline keeps the end of one page and the start of the next from joining into a name that
  // neither page contains.
  for (const auto& t : info.texts) all += t + "\n";
  for (int i = 1; i <= 120; ++i) EXPECT_NE(all.find(ItemName(i)), std::string::npos) << ItemName(i);
  // Each paragraph of the terms starts and ends on the same page.
  for (int i = 1; i <= 40; ++i) {
    // The colon and the "z" close the numbers: without them "Clause 1" would also be found in
    // "Clause 12", and "mark1" in "mark12".
    std::string head = "Clause " + std::to_string(i) + ":", tail = "mark" + std::to_string(i) + "z";
    int pageOfHead = -1, pageOfTail = -1;
    for (int k = 0; k < n; ++k) {
      if (info.texts[k].find(head) != std::string::npos) pageOfHead = k;
      if (info.texts[k].find(tail) != std::string::npos) pageOfTail = k;
    }
    EXPECT_NE(pageOfHead, -1) << head;
    EXPECT_EQ(pageOfHead, pageOfTail) << head;
  }
  // The terms come last here, as the ledger look has no tail, so the final clause has to be on the
  // final page.
  EXPECT_NE(info.texts[n - 1].find("Clause 40"), std::string::npos);
}

TEST_F(PdfTest, RefusalsAndLimits) {
  fs::path out = dir_ / "x.pdf";
  // No title: at once, without WebKit.
  auto t0 = Clock::now();
  Status st = Render("<html><body>none</body></html>", "a4", out.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(apperr::From(st.error())->Message, "The quote page has no title token");
  EXPECT_EQ(apperr::From(st.error())->Code, "internal");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));

  // Titles that never report pages: after about 8 s, all three at once.
  std::vector<std::future<std::pair<Status, double>>> slow;
  // Each script fails Poll's test differently: the empty one leaves "tok" without a colon, "tok:0"
  // gives a count of zero, and "tok:x" has no digit after the prefix.
  for (std::string script : {"", "document.title='tok:0'", "document.title='tok:x'"}) {
    // `script` is copied because the loop variable is gone before the thread may read it. The
    // references are fine, as every future is collected within this test.
    slow.push_back(std::async(std::launch::async, [&, script] {
      auto start = Clock::now();
      Status s = Render(Page("tok", script), "a4", (dir_ / "slow.pdf").string());
      return std::make_pair(s, std::chrono::duration<double>(Clock::now() - start).count());
    }));
  }
  for (auto& f : slow) {
    auto [s, secs] = f.get();
    ASSERT_FALSE(s);
    EXPECT_EQ(apperr::From(s.error())->Message, "The quote page didn't finish loading");
    EXPECT_GE(secs, 7.9);
    // One after another the three would need about 3 × 8 = 24 s, so a bound of 15 s also shows
    // that the waits overlap.
    EXPECT_LT(secs, 15);
  }
  // Poll gives up before Capture is reached, and it is Capture that starts writing beside the
  // output.
  EXPECT_FALSE(fs::exists(dir_ / "slow.pdf"));

  // Two good renders at once succeed (after the slow ones: fewer engines start at a time).
  auto good = [&](std::string name) {
    return std::async(std::launch::async,
                      [&, name] { return Render(Page("ok", "document.title='ok:1'"), "a4", (dir_ / name).string()); });
  };
  auto g1 = good("a.pdf"), g2 = good("b.pdf");
  EXPECT_TRUE(g1.get());
  EXPECT_TRUE(g2.get());
  EXPECT_EQ(mv_page_count((dir_ / "a.pdf").string()), 1);
  EXPECT_EQ(mv_page_count((dir_ / "b.pdf").string()), 1);

  // A caller that gave up: nothing is written, even when the page finishes later.
  auto r = mv_render_pdf(Page("late", "setTimeout(function(){document.title='late:1'},400)"), "late", 595, 842,
                         (dir_ / "late.pdf").string(), 0.05);
  // The caller waits 50 ms while the title changes after 400 ms, so the wait ends first and
  // FinishLate is queued to close the job.
  EXPECT_EQ(r, "WebKit took too long to make the PDF");
  // Long enough for the 400 ms timer to fire and for a print, if one were wrongly started, to
  // leave its file.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dir_ / "late.pdf"));

  // A folder that does not exist: a file error, and no file.
  st = Render(Page("ok", "document.title='ok:1'"), "a4", (dir_ / "nope" / "x.pdf").string());
  // The failure comes from Capture, whose mkstemp for the tall page needs the output's folder to
  // exist.
  ASSERT_FALSE(st);
  EXPECT_TRUE(apperr::From(st.error())->Message.starts_with("file error: ")) << apperr::From(st.error())->Message;

  // An earlier file stays when a later rendering fails.
  std::ofstream(out) << "old";
  EXPECT_FALSE(Render(Page("tok", "document.title='tok:1'; throw 1"), "a4", (dir_ / "nope" / "y.pdf").string()));
  EXPECT_EQ(fs::file_size(out), 3u);

  // On the main thread the renderer refuses.
  std::promise<std::optional<std::string>> onMain;
  // The main loop owns the default context, so the callback is queued there and runs on the main
  // thread, not on this one. The get() below waits for it, which also keeps `onMain` alive until
  // the value is set.
  g_main_context_invoke(
      nullptr,
      +[](gpointer p) -> gboolean {
        static_cast<std::promise<std::optional<std::string>>*>(p)->set_value(
            mv_render_pdf("<title>t</title>", "t", 595, 842, "/tmp/never.pdf", 1));
        return G_SOURCE_REMOVE;
      },
      &onMain);
  EXPECT_EQ(onMain.get_future().get(), "PDF rendering cannot run on the main thread");
}

}  // namespace
}  // namespace qv::docs

// Swaps the usual roles: the main thread runs the GTK loop and the tests run on a second thread,
// because Render blocks its caller and refuses the main thread.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Must be called here, before the test thread starts, since InitDisplay records its calling
  // thread as the main one.
  if (!qv::docs::InitDisplay()) {
    std::fprintf(stderr, "docs_pdf_test needs a display (run it under xvfb-run)\n");
    return 1;
  }
  int rc = 1;
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    // Without this the loop below would never return, and main would not reach the join.
    qv::docs::mv_quit_main_loop();
  });
  qv::docs::mv_run_main_loop();
  // `rc` is written by the test thread, so it may be read only after this join.
  tests.join();
  return rc;
}
