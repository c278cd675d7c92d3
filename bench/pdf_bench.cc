// Quote PDFs through WebKitGTK (needs a display: scripts/bench.sh runs this program under
// xvfb-run and dbus-run-session). BM_Render lays out the quote page, prints it as one tall page
// and cuts it into A4 pages; its floor prints a static page of the same size with the bare
// WebKit print operation, nothing cut. BM_RenderFifty reports memory over 50 renderings.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>

#include "db/quotes.h"
#include "docs/pdf.h"
#include "docs/quote_html.h"

namespace {

namespace fs = std::filesystem;

// Times PDF output while GTK's main loop runs on the main thread and the benchmarks run on a
// second one. The quote cases build a page with QuotePage, hand it to qv::docs::Render and read
// the finished file back for its page count and size. The floor first renders the same quote to
// learn how many pages it fills, then posts StartBare to the main loop for each print and blocks
// on a semaphore until WebKit reports the print finished. Output goes to one scratch directory per
// process, which main removes after the benchmark thread has been joined.
fs::path Dir() {
  // The directory is created on the first call and the same path is returned afterwards. The
  // process id in its name keeps two runs at the same time apart.
  static const fs::path d = [] {
    fs::path p = fs::temp_directory_path() / ("qv-pdf-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// Builds the same quote for a given line count on each call, with a fixed number and issue date,
// so timings compare equal input. Line i costs 12,500 + i cents at a quantity of 2000 thousandths,
// which is 2 units.
std::string QuotePage(int lines) {
  qv::db::Quote q;
  q.ID = 1;
  q.Number = "Q-0001";
  q.Currency = "EUR";
  q.IssueDate = 1772668800;
  q.Style = "ledger";
  q.Terms = "Payment within 30 days.\nPrices exclude travel.";
  for (int i = 0; i < lines; ++i) {
    qv::db::QuoteLine l;
    l.Description = "Consulting, phase " + std::to_string(i + 1);
    l.UnitPriceCents = 12'500 + i;
    l.QuantityMilli = 2000;
    q.Lines.push_back(l);
  }
  // Totals are worked out from the lines, so this has to follow the loop that adds them.
  q.Totals = qv::db::QuotesTotals(q.Lines);
  return qv::docs::QuoteHTML(q, {"Acme", "1 Road", "", "", "", ""}, {"Ada Lovelace", {}, {}, "Website"}, false,
                             "quote-1-1");
}

// Reads this process's resident memory in KiB; the WebKit child processes are not part of it.
// Returns 0 when the VmRSS entry cannot be found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    // Drops the rest of a line that did not match, so the next read starts at the following key
    // and not at a value.
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

// Counts direct children of this process whose command name contains "WebKit". Entries of /proc
// without a readable stat file fail the extraction and are passed over.
int WebKitProcesses() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == std::to_string(::getpid()) &&
        comm.find("WebKit") != std::string::npos)
      n++;
  }
  return n;
}

void Render(benchmark::State& st) {
  const std::string html = QuotePage(int(st.range(0)));
  const std::string out = (Dir() / ("render-" + std::to_string(st.range(0)) + ".pdf")).string();
  (void)qv::docs::Render(html, "a4", out);  // warm: the engine's first start is not measured
  for (auto _ : st) {
    if (qv::Status r = qv::docs::Render(html, "a4", out); !r) st.SkipWithError(r.error().Text().c_str());
  }
  // Page count and size come from the file left by the last rendering, since each iteration writes
  // to the same path.
  st.SetLabel(std::to_string(qv::docs::mv_page_count(out)) + " pages, " + std::to_string(fs::file_size(out) / 1024) +
              " KiB");
}
// The argument is the number of quote lines.
BENCHMARK(Render)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: a static page of the same size printed as one page by WebKit alone.
struct BarePrint {
  std::string html, out;
  // Width and height of the paper in points. RenderFloor replaces the height with 842 times the
  // page count, so 3 pages give 2526.
  double w = 595, h = 842;
  // Starts at zero, so acquire blocks until the print's finished handler releases it.
  std::binary_semaphore done{0};
  GtkWidget* win = nullptr;
};

// Runs on the main loop's thread, because GTK and WebKit objects must be used from there. The
// BarePrint lives on the waiting benchmark thread's stack and stays valid until done is released.
gboolean StartBare(gpointer p) {
  auto* b = static_cast<BarePrint*>(p);
  b->win = gtk_offscreen_window_new();
  auto* wv = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(b->win), GTK_WIDGET(wv));
  gtk_widget_show_all(b->win);
  // Connected before the load starts, so the finished event cannot be missed. The signal also
  // fires for earlier load stages, which the handler ignores.
  g_signal_connect(wv, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer q) {
                     if (ev != WEBKIT_LOAD_FINISHED) return;
                     auto* bb = static_cast<BarePrint*>(q);
                     GtkPrintSettings* ps = gtk_print_settings_new();
                     // GTK finds its file printer by the translated name, so the string is looked
                     // up in GTK's own catalogue; a fixed English name would not match in another
                     // locale.
                     gtk_print_settings_set_printer(ps, g_dgettext("gtk30", "Print to File"));
                     gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
                     gchar* uri = g_filename_to_uri(bb->out.c_str(), nullptr, nullptr);
                     gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
                     g_free(uri);
                     GtkPaperSize* paper = gtk_paper_size_new_custom("bare", "bare", bb->w, bb->h, GTK_UNIT_POINTS);
                     GtkPageSetup* setup = gtk_page_setup_new();
                     gtk_page_setup_set_paper_size_and_default_margins(setup, paper);
                     WebKitPrintOperation* op = webkit_print_operation_new(v);
                     webkit_print_operation_set_print_settings(op, ps);
                     webkit_print_operation_set_page_setup(op, setup);
                     // Printing is asynchronous, so the operation's reference is dropped here and
                     // not after the print call.
                     g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer r) {
                                        auto* b2 = static_cast<BarePrint*>(r);
                                        g_object_unref(o);
                                        gtk_widget_destroy(b2->win);
                                        // This must come last: once released, the benchmark thread
                                        // may destroy the BarePrint that b2 points to.
                                        b2->done.release();
                                      }),
                                      bb);
                     webkit_print_operation_print(op);
                     // The print operation keeps its own references to the setup and settings, and
                     // the setup copied the paper size, so these can go while printing is still
                     // under way.
                     g_object_unref(setup);
                     gtk_paper_size_free(paper);
                     g_object_unref(ps);
                   }),
                   b);
  webkit_web_view_load_html(wv, b->html.c_str(), nullptr);
  // Makes the callback run once; otherwise the main loop would call it again and start another
  // print.
  return G_SOURCE_REMOVE;
}

void RenderFloor(benchmark::State& st) {
  // As many page boxes as the quote fills, each with a heading and some lines of text.
  const std::string probe = (Dir() / "probe.pdf").string();
  // This untimed rendering exists to learn the page count, so the floor covers as much paper as
  // the real quote.
  if (!qv::docs::Render(QuotePage(int(st.range(0))), "a4", probe)) st.SkipWithError("probe render failed");
  const int pages = qv::docs::mv_page_count(probe);
  // With border-box the 40px padding stays inside each 595 by 842 box, so the boxes stack to
  // exactly 842px per page.
  std::string html =
      "<!DOCTYPE html><html><head><style>body{margin:0}.p{width:595px;height:842px;"
      "box-sizing:border-box;padding:40px;font:12px sans-serif}</style></head><body>";
  for (int p = 0; p < pages; ++p) {
    html += "<div class=p><h1>Quote Q-0001</h1>";
    for (int i = 0; i < 30; ++i) html += "<p>Consulting, phase " + std::to_string(i) + " &mdash; 2 &times; €125</p>";
    html += "</div>";
  }
  html += "</body></html>";
  const std::string out = (Dir() / ("floor-" + std::to_string(st.range(0)) + ".pdf")).string();
  for (int warm = 0; warm < 2; ++warm) {
    BarePrint b;
    b.html = html;
    b.out = out;
    b.h = 842.0 * pages;
    if (warm == 0) {
      // An untimed print, so that start-up work is not charged to the first measured iteration.
      g_main_context_invoke(nullptr, StartBare, &b);
      b.done.acquire();
    }
  }
  for (auto _ : st) {
    BarePrint b;
    b.html = html;
    b.out = out;
    b.h = 842.0 * pages;
    g_main_context_invoke(nullptr, StartBare, &b);
    b.done.acquire();
  }
  st.SetLabel(std::to_string(pages) + " box(es), " + std::to_string(fs::file_size(out) / 1024) + " KiB");
}
// Wall-clock time is what counts: the benchmark thread sleeps on the semaphore while the main loop
// and WebKit's processes do the work.
BENCHMARK(RenderFloor)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void RenderFifty(benchmark::State& st) {
  const std::string html = QuotePage(20);
  const std::string out = (Dir() / "fifty.pdf").string();
  long before = 0, after10 = 0, after = 0;
  for (auto _ : st) {
    before = RssKiB();
    for (int i = 0; i < 50; ++i) {
      if (!qv::docs::Render(html, "a4", out)) st.SkipWithError("render failed");
      // Index 9 is the tenth rendering. Comparing this value with the final one separates early
      // growth from growth that continues over the other 40.
      if (i == 9) after10 = RssKiB();
    }
    after = RssKiB();
  }
  // Gives WebKit processes a second to exit before the label counts those still running.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  st.SetLabel("RSS " + std::to_string(before / 1024) + " MiB, after 10: " + std::to_string(after10 / 1024) +
              " MiB, after 50: " + std::to_string(after / 1024) +
              " MiB; WebKit processes left: " + std::to_string(WebKitProcesses()));
}
// One iteration holds all 50 renderings, so the reported time is for the whole batch.
BENCHMARK(RenderFifty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before the thread starts and before Dir is first called, so this early return leaves
  // no directory behind.
  if (!qv::docs::InitDisplay()) {
    std::fprintf(stderr, "pdf_bench needs a display (run it under xvfb-run)\n");
    return 1;
  }
  // The benchmarks need their own thread because the main one is busy in the main loop that serves
  // their prints.
  std::thread runs([] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Ends the loop once the last benchmark is done; without it main would never reach the join.
    qv::docs::mv_quit_main_loop();
  });
  qv::docs::mv_run_main_loop();
  runs.join();
  fs::remove_all(Dir());
  return 0;
}
