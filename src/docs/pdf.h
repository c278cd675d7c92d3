#pragma once
// Quote PDFs through WebKitGTK. The page (docs/quote_html.h) is loaded into a never-shown web
// view on the GTK main loop; once its own pagination has written "<token>:<pages>" into the
// title, the whole column of page boxes is printed as one tall page (one CSS pixel as one
// point) and cut into pages of the paper's size with poppler and a cairo PDF surface.
//
// The GTK main loop must run on the main thread (mv_run_main_loop, or the desktop window's
// loop); Render blocks its calling thread, which must be another one, for at most 30 s.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::docs {

// Opens the display once for the process (DISPLAY or WAYLAND_DISPLAY set, gtk_init_check
// succeeds) and records the calling thread as the main thread. False when there is none.
bool InitDisplay();
// Whether InitDisplay succeeded.
bool HaveDisplay();

// Renders the page to outputPath: "letter" (any case) gives 612 × 792 points, anything else
// A4 (595 × 842). Failures are internal errors with the renderer's text.
Status Render(std::string_view html, std::string_view paper, std::string_view outputPath);

// The work behind Render: none on success, else the failure text.
std::optional<std::string> mv_render_pdf(std::string_view html, std::string_view token, double w, double h,
                                         std::string_view outPath, double timeoutSeconds);
// The pages of the PDF file at path, -1 when it cannot be opened as one.
int mv_page_count(const std::string& path);
// Runs the GTK main loop on this (the main) thread until mv_quit_main_loop.
void mv_run_main_loop();
void mv_quit_main_loop();

// The print scale (percent) at which WebKit draws one CSS pixel as one point on paper w points wide.
double PrintScale(double w);

// Limits of one rendering.
inline constexpr auto kPollEvery = std::chrono::milliseconds(10);
inline constexpr double kLoadLimitSeconds = 8;
inline constexpr double kRenderLimitSeconds = 30;

}  // namespace qv::docs
