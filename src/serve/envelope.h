#pragma once
// The reply of every command call, whatever carried it (window bridge or HTTP):
// {"ok":<result>} or {"err":{"code","message"[,"stageId"][,"fields"]}}.
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"

namespace qv::serve {

// What the transports need of the command layer.
class Invoker {
 public:
  virtual ~Invoker() = default;
  // Runs one command; the result is its JSON text (empty means null).
  virtual Result<std::string> Invoke(std::string_view name, std::string_view args) = 0;
  // Every registered command name, in any order.
  virtual std::vector<std::string> Names() = 0;
};

// Runs the command and answers the envelope as compact JSON. Nothing escapes
// as anything but the err member, an exception from the invoker included.
std::string InvokeJSON(Invoker& inv, std::string_view name, std::string_view args);

// The envelope of a success (result JSON text, empty for null) or of a failure.
// A result that is not exactly one JSON value answers an internal error instead.
std::string EnvelopeOk(std::string_view name, std::string_view result);
std::string EnvelopeErr(const apperr::Error& e);

// Appends one JSON value with the white space between its tokens removed; false,
// with out unchanged, when in is not exactly one JSON value. A streaming check:
// results and event data come already encoded, sometimes tens of megabytes, and
// must reach the page as one valid value on one line.
bool AppendCompact(std::string& out, std::string_view in);

}  // namespace qv::serve
