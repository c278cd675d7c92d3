/*
 * Creates coded application errors and reduces an Err chain to a single one. From checks for an
 * App link first, then database kinds, then paths, and falls back to the internal code.
 */
#include "apperr/error.h"

namespace qv::apperr {

Err New(std::string code, std::string message) {
  return Err::App(std::make_shared<const Error>(Error{std::move(code), std::move(message), std::nullopt, {}}));
}

Err NewStage(std::string code, std::string message, int64_t stageId, std::vector<std::string> fields) {
  return Err::App(
      std::make_shared<const Error>(Error{std::move(code), std::move(message), stageId, std::move(fields)}));
}

Err NotFound(std::string_view noun) {
  std::string m(noun);
  m += " not found";
  return New(code::kNotFound, std::move(m));
}

Err IO(std::string_view systemText) {
  std::string m = "file error: ";
  m += systemText;
  return New(code::kIO, std::move(m));
}

// The returned pointer is borrowed: it lasts only while something still owns the error.
const Error* As(const Err& e) {
  const Err* a = e.Find(Err::Kind::App);
  return a ? a->AppError().get() : nullptr;
}

ErrorPtr From(const Err& e) {
  // Wrap text is dropped here: Prefix("load: ", NotFound("page")) still yields "page not found".
  if (const Err* a = e.Find(Err::Kind::App)) return a->AppError();
  // Uses the outermost text, so Prefix("load: ", Err::NoRows()) becomes "database error: load:
  // sql: no rows in result set".
  if (e.Is(Err::Kind::Sqlite) || e.Is(Err::Kind::NoRows) || e.Is(Err::Kind::TxDone)) {
    return std::make_shared<const Error>(Error{code::kDB, "database error: " + e.Text(), std::nullopt, {}});
  }
  if (e.Is(Err::Kind::Path)) {
    return std::make_shared<const Error>(Error{code::kIO, "file error: " + e.Text(), std::nullopt, {}});
  }
  return std::make_shared<const Error>(Error{code::kInternal, e.Text(), std::nullopt, {}});
}

ErrorPtr From(const Status& s) { return s ? nullptr : From(s.error()); }

}  // namespace qv::apperr
