/*
 * Checks the envelope text byte for byte and the JSON checker beneath it. The first test registers
 * small commands on a fake invoker and drives them through InvokeJSON, covering successes, error
 * kinds and a thrown exception. The others call AppendCompact directly with valid, malformed and
 * deeply nested input.
 */
#include "serve/envelope.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "serve/testing.h"

namespace qv::serve {
namespace {

// Arguments as the command layer's binder reads them: empty or null is the zero
// record, anything else must be JSON.
Result<std::string> EchoArgs(std::string_view args) {
  // Empty text is not a JSON value, so it has to be handled before AppendCompact, which would
  // refuse it.
  if (args.empty() || args == "null") return std::string("{}");
  std::string out;
  if (!AppendCompact(out, args)) return Fail(apperr::Validation("invalid arguments: %s", "invalid character"));
  return out;
}

TEST(InvokeJSON, Envelopes) {
  FakeInvoker inv;
  inv.Add("nothing", [](std::string_view) { return std::string(); });
  // The spaces and the newline must vanish, giving [1,2,3] on one line.
  inv.Add("list", [](std::string_view) { return std::string("[1, 2,\n 3]"); });
  inv.Add("echo", EchoArgs);
  // The escapes are part of the JSON text here, and must come back as written, not decoded or
  // escaped again.
  inv.Add("text", [](std::string_view) { return std::string("\"a\\u003cb\\n\""); });
  inv.Add("rude", [](std::string_view) -> Result<std::string> {
    return Fail(apperr::Validation("Name <b>\"x\"\n</b> is taken"));
  });
  // Fails after part of the object has been copied; the reply must be a whole err envelope with no
  // trace of that partial ok text.
  inv.Add("broken", [](std::string_view) { return std::string("{\"a\":"); });
  // Blanks are not the same as the empty result of "nothing": they hold no value, so the answer is
  // an internal error, not null.
  inv.Add("blank", [](std::string_view) { return std::string("  "); });
  inv.Add("stage", [](std::string_view) -> Result<std::string> {
    // The stage id and field list must appear as extra members, after code and message.
    return Fail(
        apperr::NewStage(apperr::code::kRequiredFields, "Fill in the required fields", 7, {"value", "custom:x"}));
  });
  inv.Add("missing", [](std::string_view) -> Result<std::string> { return Fail(apperr::NotFound("contact")); });
  inv.Add("sqlite", [](std::string_view) -> Result<std::string> { return Fail(Err::Sqlite(5, "database is locked")); });
  // Leaves by exception instead of a returned error; InvokeJSON must catch it and put the what()
  // text in the message.
  inv.Add("throws", [](std::string_view) -> Result<std::string> { throw std::runtime_error("kaboom"); });

  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"nothing", "", R"({"ok":null})"},
      {"list", "{}", R"({"ok":[1,2,3]})"},
      {"echo", "", R"({"ok":{}})"},
      {"echo", "null", R"({"ok":{}})"},
      {"echo", " {\"id\" : 4} ", R"({"ok":{"id":4}})"},
      {"echo", "{id:4}", R"({"err":{"code":"validation","message":"invalid arguments: invalid character"}})"},
      {"no_such_command", "{}", R"({"err":{"code":"internal","message":"unknown command no_such_command"}})"},
      {"text", "", R"({"ok":"a\u003cb\n"})"},
      {"rude", "", R"({"err":{"code":"validation","message":"Name \u003cb\u003e\"x\"\n\u003c/b\u003e is taken"}})"},
      {"broken", "", R"({"err":{"code":"internal","message":"broken returned a result that is not JSON"}})"},
      {"blank", "", R"({"err":{"code":"internal","message":"blank returned a result that is not JSON"}})"},
      {"stage", "",
       R"({"err":{"code":"required_fields","message":"Fill in the required fields","stageId":7,"fields":["value","custom:x"]}})"},
      {"missing", "", R"({"err":{"code":"not_found","message":"contact not found"}})"},
      {"sqlite", "", R"({"err":{"code":"db","message":"database error: database is locked"}})"},
      {"throws", "", R"({"err":{"code":"internal","message":"throws failed: kaboom"}})"},
  };
  // Prints the command and its arguments on a mismatch, since "echo" appears in several rows.
  for (const Case& c : cases) EXPECT_EQ(InvokeJSON(inv, c.name, c.args), c.want) << c.name << " " << c.args;
}

// The refused rows break one grammar rule each, such as a leading zero, a trailing comma, an
// unquoted key or a raw newline inside a string.
TEST(AppendCompact, ValidatesAndCompacts) {
  struct Case {
    std::string in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {" {\"a\" : [1 , 2.5e-3, -0, true,false , null] ,\"b\":{}}\n", R"({"a":[1,2.5e-3,-0,true,false,null],"b":{}})"},
      {"\"tab\\tq\\\"u\\u00e9 / \\/ \xC3\xA9\"", "\"tab\\tq\\\"u\\u00e9 / \\/ \xC3\xA9\""},
      {"[ \" a b \" ]", R"([" a b "])"},
      {"[]", "[]"},
      {"0", "0"},
      {"", nullptr},
      {"   ", nullptr},
      {"01", nullptr},
      {"1.", nullptr},
      {".5", nullptr},
      {"1e", nullptr},
      {"+1", nullptr},
      {"[1,]", nullptr},
      {"{\"a\"}", nullptr},
      {"{\"a\":1,}", nullptr},
      {"{1:2}", nullptr},
      {"tru", nullptr},
      {"nul", nullptr},
      {"1 2", nullptr},
      {"\"unterminated", nullptr},
      {"\"bad \\x escape\"", nullptr},
      {"\"short \\u12\"", nullptr},
      {"\"raw\nline\"", nullptr},
      {"[1]]", nullptr},
  };
  for (const Case& c : cases) {
    // Text already in the output shows both promises at once: success appends after it, and
    // failure restores it. For "1 2" the 1 has been copied before the refusal, so only the
    // rollback leaves "keep".
    std::string out = "keep";
    bool ok = AppendCompact(out, c.in);
    if (c.want) {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, std::string("keep") + c.want) << c.in;
    } else {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(out, "keep") << c.in;
    }
  }
}

TEST(AppendCompact, NestingIsBounded) {
  // Exactly at the limit: the innermost of 1000 arrays is entered at depth 999 and accepted.
  std::string deep = std::string(1000, '[') + std::string(1000, ']');
  std::string out;
  EXPECT_TRUE(AppendCompact(out, deep));
  // Far past the limit, so unbounded recursion would risk overflowing the stack here; the checker
  // must return false at the 1001st bracket instead.
  std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
  out.clear();
  EXPECT_FALSE(AppendCompact(out, tooDeep));
}

}  // namespace
}  // namespace qv::serve
