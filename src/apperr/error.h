#pragma once
// The one error record that reaches the interface: {code, message, stageId?, fields?}.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apperr/err.h"
#include "apperr/printf.h"

namespace qv::apperr {

namespace code {
inline constexpr const char* kValidation = "validation";
inline constexpr const char* kNotFound = "not_found";
inline constexpr const char* kConflict = "conflict";
inline constexpr const char* kIO = "io";
inline constexpr const char* kDB = "db";
inline constexpr const char* kInternal = "internal";
inline constexpr const char* kCSV = "csv";
inline constexpr const char* kRequiredFields = "required_fields";
inline constexpr const char* kLostReasonRequired = "lost_reason_required";
inline constexpr const char* kAINotSetUp = "ai_not_set_up";
inline constexpr const char* kAIKeyRejected = "ai_key_rejected";
inline constexpr const char* kAINoCredit = "ai_no_credit";
inline constexpr const char* kAIRateLimited = "ai_rate_limited";
inline constexpr const char* kAIModelUnavailable = "ai_model_unavailable";
inline constexpr const char* kAIOverloaded = "ai_overloaded";
inline constexpr const char* kAIProvider = "ai_provider";
inline constexpr const char* kAIOffline = "ai_offline";
inline constexpr const char* kAICapReached = "ai_cap_reached";
}  // namespace code

struct Error {
  std::string Code;
  std::string Message;
  std::optional<int64_t> StageID;
  std::vector<std::string> Fields;

  const std::string& Text() const { return Message; }
};
using ErrorPtr = std::shared_ptr<const Error>;

// An Err carrying a new Error.
Err New(std::string code, std::string message);
Err NewStage(std::string code, std::string message, int64_t stageId, std::vector<std::string> fields = {});

// validation; with no arguments the format is the message as written (a stray % stays).
template <class... A>
Err Validation(std::string_view format, A&&... args) {
  if constexpr (sizeof...(A) == 0)
    return New(code::kValidation, std::string(format));
  else
    return New(code::kValidation, Sprintf(format, std::forward<A>(args)...));
}
// not_found: "<noun> not found".
Err NotFound(std::string_view noun);
// conflict with a message written as is (or formatted when arguments are given).
template <class... A>
Err Conflict(std::string_view format, A&&... args) {
  if constexpr (sizeof...(A) == 0)
    return New(code::kConflict, std::string(format));
  else
    return New(code::kConflict, Sprintf(format, std::forward<A>(args)...));
}
template <class... A>
Err Internal(std::string_view format, A&&... args) {
  if constexpr (sizeof...(A) == 0)
    return New(code::kInternal, std::string(format));
  else
    return New(code::kInternal, Sprintf(format, std::forward<A>(args)...));
}
// io: "file error: " + the system's text.
Err IO(std::string_view systemText);

// Converts any failure into an Error at the boundary (see ARCHITECTURE.md).
ErrorPtr From(const Err& e);
ErrorPtr From(const Status& s);  // nullptr when s holds no failure
template <class T>
ErrorPtr From(const Result<T>& r) {
  return r ? nullptr : From(r.error());
}

// The Error behind a failure when it carries one (nullptr otherwise).
const Error* As(const Err& e);
inline bool HasCode(const Err& e, std::string_view c) {
  const Error* a = As(e);
  return a && a->Code == c;
}

}  // namespace qv::apperr
