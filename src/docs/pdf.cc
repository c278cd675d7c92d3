#include "docs/pdf.h"

#include <cairo-pdf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <poppler.h>
#include <syslog.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>

#include "apperr/ascii.h"
#include "apperr/error.h"
#include "docs/quote_html.h"

namespace qv::docs {

namespace {

using Clock = std::chrono::steady_clock;

std::once_flag gInitOnce;
std::atomic<bool> gHaveDisplay{false};
std::thread::id gMainThread;
GMainLoop* gLoop = nullptr;

std::string GErrorText(GError* e, std::string_view fallback) {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

// One rendering. Every step after creation runs on the main loop; `finished` makes any later
// callback (a late title, a print that ends after the caller gave up) do nothing.
struct Job {
  std::string html, token, outPath;
  double w = 0, h = 0;
  GtkWidget* win = nullptr;
  WebKitWebView* wv = nullptr;
  Clock::time_point started;
  std::binary_semaphore done{0};
  std::optional<std::string> error;
  bool finished = false;
  std::string tallPath;  // the one tall page, beside the output
  long pages = 0;
  guint pollSource = 0;
};

using JobPtr = std::shared_ptr<Job>;

// A job held by GLib callbacks; each holder owns one reference.
JobPtr* Hold(const JobPtr& j) { return new JobPtr(j); }
void Release(gpointer p) { delete static_cast<JobPtr*>(p); }

void Finish(const JobPtr& j, std::optional<std::string> err) {
  if (j->finished) return;
  j->finished = true;
  j->error = std::move(err);
  if (j->pollSource) {
    g_source_remove(j->pollSource);
    j->pollSource = 0;
  }
  if (j->wv) {
    g_signal_handlers_disconnect_matched(j->wv, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, j.get());
    webkit_web_view_stop_loading(j->wv);
  }
  if (j->win) gtk_widget_destroy(j->win);  // takes the web view with it
  j->win = nullptr;
  j->wv = nullptr;
  if (!j->tallPath.empty() && !std::getenv("QV_KEEP_TALL")) ::unlink(j->tallPath.c_str());
  j->done.release();
}

// Cuts the tall page into `pages` pages of w × h points; false when the data is unreadable.
bool SplitPages(const std::string& tallPath, long pages, double w, double h, const std::string& outPath) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(tallPath.c_str(), nullptr, &err);
  if (!uri) {
    g_clear_error(&err);
    return false;
  }
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &err);
  g_free(uri);
  g_clear_error(&err);
  if (!doc) return false;
  bool ok = false;
  if (PopplerPage* page = poppler_document_get_n_pages(doc) > 0 ? poppler_document_get_page(doc, 0) : nullptr) {
    double bw = 0, bh = 0;
    poppler_page_get_size(page, &bw, &bh);
    double scale = bw > 0 ? bw / w : 1;
    cairo_surface_t* surf = cairo_pdf_surface_create(outPath.c_str(), w, h);
    if (cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS) {
      // No creation date (cairo stamps the current time otherwise): the file's bytes depend only on
      // the page, so re-rendering an unchanged quote gives the same content hash and one attachment.
      cairo_pdf_surface_set_metadata(surf, CAIRO_PDF_METADATA_CREATE_DATE, "");
      cairo_t* cr = cairo_create(surf);
      for (long i = 0; i < pages; ++i) {
        cairo_save(cr);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_clip(cr);
        // Page i shows the band i page heights below the top (poppler draws top-down).
        cairo_translate(cr, 0, -double(i) * h);
        cairo_scale(cr, 1 / scale, 1 / scale);
        poppler_page_render_for_printing(page, cr);
        cairo_restore(cr);
        cairo_show_page(cr);
      }
      cairo_destroy(cr);
      cairo_surface_finish(surf);
      ok = cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS;
    }
    cairo_surface_destroy(surf);
    g_object_unref(page);
  }
  g_object_unref(doc);
  return ok;
}

}  // namespace

// WebKit lays the print out floor(1.25 × w) CSS pixels wide (its minimum shrink factor), cuts
// pages of that width divided by the print scale, truncated to whole pixels, and draws each
// such page w points wide. Aiming the quotient at w + 1/4 (inside the bucket whether it
// truncates or rounds) makes the page exactly w pixels wide: one CSS pixel is one point, on
// every paper, with no drift down the tall page.
double PrintScale(double w) { return 100.0 * std::floor(1.25 * w) / (w + 0.25); }

namespace {

void OnPrintFailed(WebKitPrintOperation*, GError* e, gpointer p) {
  const JobPtr& j = *static_cast<JobPtr*>(p);
  Finish(j, GErrorText(e, "no data"));
}

void OnPrintFinished(WebKitPrintOperation* op, gpointer p) {
  JobPtr j = *static_cast<JobPtr*>(p);
  g_object_unref(op);
  if (j->finished) {
    // The caller gave up while WebKit was printing: the tall page it just wrote goes too.
    if (!j->tallPath.empty()) ::unlink(j->tallPath.c_str());
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(j->tallPath, ec) || std::filesystem::file_size(j->tallPath, ec) == 0) {
    Finish(j, "no data");
    return;
  }
  // Written aside and moved into place: an earlier file stays until the whole PDF exists.
  std::string tmp = j->outPath + ".part-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    Finish(j, "file error: " + j->outPath + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
  if (!SplitPages(j->tallPath, j->pages, j->w, j->h, tmp)) {
    ::unlink(tmp.c_str());
    Finish(j, "WebKit returned an unreadable PDF");
    return;
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), j->outPath.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    Finish(j, "file error: " + j->outPath + ": " + std::strerror(e));
    return;
  }
  Finish(j, std::nullopt);
}

void Capture(const JobPtr& j, long pages) {
  j->pages = pages;
  // The tall page goes beside the output, so a folder that does not exist fails here.
  std::string tall = j->outPath + ".tall-XXXXXX";
  int fd = ::mkstemp(tall.data());
  if (fd < 0) {
    Finish(j, "file error: " + j->outPath + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
  j->tallPath = tall;

  GtkPrintSettings* ps = gtk_print_settings_new();
  gtk_print_settings_set_printer(ps, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(tall.c_str(), nullptr, nullptr);
  gtk_print_settings_set(ps, GTK_PRINT_SETTINGS_OUTPUT_URI, uri ? uri : "");
  g_free(uri);
  gtk_print_settings_set_scale(ps, PrintScale(j->w));
  double tallH = j->h * double(pages);
  GtkPaperSize* paper = gtk_paper_size_new_custom("quorvane-tall", "quorvane-tall", j->w, tallH, GTK_UNIT_POINTS);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  for (auto side : {0, 1, 2, 3}) {
    switch (side) {
      case 0: gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS); break;
      case 1: gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS); break;
      case 2: gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS); break;
      case 3: gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS); break;
    }
  }
  gtk_print_settings_set_paper_size(ps, paper);
  WebKitPrintOperation* op = webkit_print_operation_new(j->wv);
  webkit_print_operation_set_print_settings(op, ps);
  webkit_print_operation_set_page_setup(op, setup);
  g_signal_connect_data(
      op, "failed", G_CALLBACK(OnPrintFailed), Hold(j), [](gpointer p, GClosure*) { Release(p); }, GConnectFlags(0));
  g_signal_connect_data(
      op, "finished", G_CALLBACK(OnPrintFinished), Hold(j), [](gpointer p, GClosure*) { Release(p); },
      GConnectFlags(0));
  webkit_print_operation_print(op);
  g_object_unref(setup);
  gtk_paper_size_free(paper);
  g_object_unref(ps);
}

gboolean Poll(gpointer p) {
  const JobPtr& j = *static_cast<JobPtr*>(p);
  if (j->finished) return G_SOURCE_REMOVE;
  const gchar* t = webkit_web_view_get_title(j->wv);
  std::string_view title = t ? t : "";
  std::string prefix = j->token + ":";
  if (title.starts_with(prefix)) {
    std::string_view rest = title.substr(prefix.size());
    long n = 0;
    size_t i = 0;
    for (; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && n < 1'000'000; ++i)
      n = n * 10 + (rest[i] - '0');
    if (i > 0 && n > 0) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - j->started).count();
      syslog(LOG_INFO, "pdf: laid out %ld page(s) in %.0f ms", n, ms);
      j->pollSource = 0;
      Capture(j, n);
      return G_SOURCE_REMOVE;
    }
  }
  if (Clock::now() - j->started > std::chrono::duration<double>(kLoadLimitSeconds)) {
    j->pollSource = 0;
    Finish(j, "The quote page didn't finish loading");
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean Start(gpointer p) {
  const JobPtr& j = *static_cast<JobPtr*>(p);
  if (j->finished) return G_SOURCE_REMOVE;
  j->started = Clock::now();
  j->win = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(j->win), int(j->w), int(j->h));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  j->wv = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
  g_object_unref(ctx);
  g_object_unref(data);
  gtk_widget_set_size_request(GTK_WIDGET(j->wv), int(j->w), int(j->h));
  gtk_container_add(GTK_CONTAINER(j->win), GTK_WIDGET(j->wv));
  g_signal_connect_data(
      j->wv, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer q) -> gboolean {
        const JobPtr& jj = *static_cast<JobPtr*>(q);
        Finish(jj, GErrorText(e, "load failed"));
        return TRUE;
      }),
      Hold(j), [](gpointer q, GClosure*) { Release(q); }, GConnectFlags(0));
  gtk_widget_show_all(j->win);
  webkit_web_view_load_html(j->wv, j->html.c_str(), nullptr);
  j->pollSource = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(kPollEvery.count()), Poll, Hold(j), Release);
  return G_SOURCE_REMOVE;
}

gboolean FinishLate(gpointer p) {
  Finish(*static_cast<JobPtr*>(p), "timed out");
  return G_SOURCE_REMOVE;
}

bool OnMainThread() { return gHaveDisplay && std::this_thread::get_id() == gMainThread; }

}  // namespace

bool InitDisplay() {
  std::call_once(gInitOnce, [] {
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wl || !*wl)) return;
    if (!gtk_init_check(nullptr, nullptr)) return;
    gMainThread = std::this_thread::get_id();
    gLoop = g_main_loop_new(nullptr, FALSE);
    gHaveDisplay = true;
  });
  return gHaveDisplay;
}

bool HaveDisplay() { return gHaveDisplay; }

void mv_run_main_loop() {
  if (!InitDisplay()) return;
  g_main_loop_run(gLoop);
}

void mv_quit_main_loop() {
  // Queued on the loop's context, so a quit asked for before the loop runs is not lost.
  if (gLoop)
    g_main_context_invoke(
        nullptr,
        +[](gpointer) -> gboolean {
          g_main_loop_quit(gLoop);
          return G_SOURCE_REMOVE;
        },
        nullptr);
}

std::optional<std::string> mv_render_pdf(std::string_view html, std::string_view token, double w, double h,
                                         std::string_view outPath, double timeoutSeconds) {
  if (OnMainThread()) return "PDF rendering cannot run on the main thread";
  if (!gHaveDisplay) return "PDF rendering needs a display";
  auto j = std::make_shared<Job>();
  j->html = html;
  j->token = token;
  j->outPath = std::filesystem::absolute(std::string(outPath)).string();
  j->w = w;
  j->h = h;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, Start, Hold(j), Release);
  if (!j->done.try_acquire_for(std::chrono::duration<double>(timeoutSeconds))) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, FinishLate, Hold(j), Release);
    return "WebKit took too long to make the PDF";
  }
  return j->error;
}

int mv_page_count(const std::string& path) {
  gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  if (!uri) return -1;
  PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, nullptr);
  g_free(uri);
  if (!doc) return -1;
  int n = poppler_document_get_n_pages(doc);
  g_object_unref(doc);
  return n;
}

Status Render(std::string_view html, std::string_view paper, std::string_view outputPath) {
  const std::string p = ascii::ToLower(paper);
  double w = 595, h = 842;
  if (p == "letter") w = 612, h = 792;
  std::string token = titleToken(html);
  if (token.empty()) return Fail(apperr::Internal("The quote page has no title token"));
  if (auto err = mv_render_pdf(html, token, w, h, outputPath, kRenderLimitSeconds)) return Fail(apperr::Internal(*err));
  return {};
}

}  // namespace qv::docs
