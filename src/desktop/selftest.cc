/*
 * Creates a quote and renders it to a PDF through the command layer, logging how it went.
 * StartPdfSelfTestIfAsked starts SelfTestPDF as a task, which takes the quote's id from the first
 * command's answer and passes it to the second.
 */
#include "desktop/selftest.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "commands/background.h"
#include "json/json.h"
#include "log/log.h"

namespace qv::desktop {

namespace {

#ifdef QV_DEV_BUILD
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

void SelfTestPDF(commands::State& state, std::stop_token stop, const std::string& path) {
  // The window's page gets its start first; the wait ends early when the program quits.
  for (int i = 0; i < 20 && !stop.stop_requested(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (stop.stop_requested()) return;
  commands::Answer created = commands::Invoke(state, "quote_create", R"({"dealId":1})");
  if (created.err) {
    log::Error("pdf selftest: create", {{"err", created.err->Message}});
    return;
  }
  auto quote = json::Parse(created.json);
  // An answer that does not parse or holds no integer id gives 0, and the render command is still
  // called with that.
  int64_t id = quote ? quote->Get("id").Int64().value_or(0) : 0;
  std::string args =
      R"({"id":)" + std::to_string(id) + R"(,"path":)" + json::Encode(json::Value(path)) + R"(,"letter":false})";
  commands::Answer rendered = commands::Invoke(state, "quote_render_pdf", args);
  if (rendered.err) {
    log::Error("pdf selftest failed", {{"err", rendered.err->Message}});
    return;
  }
  log::Info("pdf selftest ok", {{"result", rendered.json}});
}

}  // namespace

void StartPdfSelfTestIfAsked(commands::State& state, std::stop_token stop) {
  if (!kDevBuild) return;
  const char* path = std::getenv("QUORVANE_SELFTEST_PDF");
  if (!path || !*path) return;
  // The path is copied because getenv's text can change later; state is held by reference and must
  // outlive the task.
  commands::StartTask(state, [&state, stop, p = std::string(path)] { SelfTestPDF(state, stop, p); });
}

}  // namespace qv::desktop
