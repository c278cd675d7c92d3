/*
 * Checks the shared side of the model clients: message encoding and decoding, provider lookup,
 * error translation and token-count parsing. Most cases are rows of a table run through one loop,
 * with the row's input printed on failure. Results are compared as whole strings, so member order,
 * digits and wording all count. The tests keep their data local except the factory test, which
 * changes process-wide state and has to put it back before it ends.
 */
#include "ai/llm.h"

#include <gtest/gtest.h>

#include "ai/anthropic.h"
#include "ai/openai.h"
#include "apperr/error.h"

namespace qv::ai {
namespace {

// An error that carries no apperr::Error yields "(plain)", so comparing with an expected code
// fails with readable output instead of dereferencing null.
std::string Code(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Code : "(plain)";
}
std::string Message(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Message : e.Text();
}

// Each expected text pins which members a role writes. An assistant message writes "calls" even
// when the list is empty, but "provider_items" only when there are some.
TEST(Msg, EncodesEachRoleWithItsOwnMembers) {
  Msg plain = Msg::Assistant("hi");
  EXPECT_EQ(*plain.MsgJSON(), R"({"calls":[],"role":"assistant","text":"hi"})");

  // The item is parsed with "type" before "id" and expected the other way round, which shows that
  // sorting reaches into nested objects too.
  Msg withItems = Msg::Assistant("", {}, {json::Parse(R"({"type":"reasoning","id":"r1"})").value()});
  EXPECT_EQ(*withItems.MsgJSON(),
            R"({"calls":[],"provider_items":[{"id":"r1","type":"reasoning"}],"role":"assistant","text":""})");

  Msg tool = Msg::Tool({ToolResult{"c1", "<b>", true}});
  EXPECT_EQ(*tool.MsgJSON(), R"({"results":[{"call_id":"c1","content":"<b>","is_error":true}],"role":"tool"})");
  EXPECT_EQ(*Msg::User("q").MsgJSON(), R"({"role":"user","text":"q"})");

  // Role is a plain public string, so a message can hold a role that none of the three factories
  // makes. Encoding has to report it rather than write a form that decoding would refuse.
  Msg odd = Msg::User("x");
  odd.Role = "system";
  auto r = odd.MsgJSON();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(unknown message role "system")");
}

TEST(Msg, RoundTripKeepsCallsItemsAndExactDigits) {
  // The digits are chosen to expose a detour through a native number: 12345678901234567890 is
  // above the int64 maximum and not exact as a double, and 1.50 would lose its last zero.
  json::Value args = json::Parse(R"({"id":12345678901234567890,"ratio":1.50,"tags":["a"]})").value();
  Msg m = Msg::Assistant("text", {ToolCall{"c1", "get_contact", args}, ToolCall{"c2", "x", nullptr}},
                         {json::Parse(R"({"type":"reasoning","encrypted_content":"zz"})").value()});
  auto back = DecodeMsgJSON(*m.MsgJSON());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Role, "assistant");
  EXPECT_EQ(back->Text, "text");
  EXPECT_EQ(back->Calls, m.Calls);
  // These arguments already have their members in byte order, so the written text can be compared
  // with the literal above.
  EXPECT_EQ(back->Calls[0].ArgsJSON(), R"({"id":12345678901234567890,"ratio":1.50,"tags":["a"]})");
  // Members come back in byte order; the content is the same.
  EXPECT_EQ(crmtools::ToJSON(back->ProviderItems), crmtools::ToJSON(m.ProviderItems));

  Msg t = Msg::Tool({ToolResult{"c1", "{}", false}, ToolResult{"c2", "No such tool", true}});
  auto tb = DecodeMsgJSON(*t.MsgJSON());
  ASSERT_TRUE(tb);
  EXPECT_EQ(tb->Results, t.Results);
}

TEST(Msg, DecodeCases) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
    size_t calls = 0;
  } cases[] = {
      {R"({"role":"tool"})", "missing field `results`"},
      {R"({"role":"tool","results":null})", "missing field `results`"},
      {R"({"role":"user"})", "missing field `text`"},
      {R"({"role":"assistant","text":null})", "missing field `text`"},
      {R"({"role":"system","text":"x"})", "unknown variant `system`, expected one of `user`, `assistant`, `tool`"},
      {R"({"text":"x"})", "unknown variant ``, expected one of `user`, `assistant`, `tool`"},
      {R"({"role":"assistant","text":"a","calls":null})", ""},
      {R"({"role":"assistant","text":"a"})", ""},
      {R"({"ROLE":"assistant","Text":"a","Calls":[{"id":"1","name":"n","args":{}}]})", "", 1},
      {R"({"role":"assistant","text":"a","calls":{}})", "cannot read `calls`: an object is not a list"},
      {R"({"role":"assistant","text":"a","provider_items":5})", ""},
      {R"({"role":"tool","results":[],"text":"ignored"})", ""},
  };
  for (const Case& c : cases) {
    auto r = DecodeMsgJSON(std::string_view(c.json));
    // Tests the first character of the expected error: an empty string starts with its terminator,
    // so the row goes to the branch that expects a decoded message.
    if (*c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    } else {
      // A failed ASSERT returns from the whole test, so r is not dereferenced without a value, and
      // the rows after it do not run.
      ASSERT_TRUE(r) << c.json << ": " << r.error().Text();
      EXPECT_EQ(r->Calls.size(), c.calls) << c.json;
      // Holds for each decoded row, including the one with "provider_items":5: a wrong type there
      // reads as no items, while a wrong type for "calls" is an error.
      EXPECT_TRUE(r->ProviderItems.empty()) << c.json;
    }
  }
  // A user message keeps only its role and text.
  auto u = DecodeMsgJSON(std::string_view(R"({"role":"user","text":"q","calls":[{"id":"1"}],"results":[]})"));
  // The stored call has no name or arguments, yet decoding succeeds, because a user message's
  // calls are dropped without being reported.
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->Calls.empty());
  EXPECT_TRUE(u->Results.empty());
  // A tool message has no text even when one was stored.
  auto t = DecodeMsgJSON(std::string_view(R"({"role":"tool","results":[],"text":"ignored"})"));
  EXPECT_EQ(t->Text, "");
}

TEST(Provider, ParseAndDisplayAndFactory) {
  EXPECT_EQ(*ParseProvider("openai"), ProviderKind::OpenAI);
  EXPECT_EQ(*ParseProvider("anthropic"), ProviderKind::Anthropic);
  // Matching is exact, so a capital or a leading space is enough to be refused, and the message
  // repeats the text as given.
  for (const char* bad : {"OpenAI", " openai", "", "claude"}) {
    auto r = ParseProvider(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(Code(r.error()), "validation");
    EXPECT_EQ(Message(r.error()), std::string("Unknown provider ") + bad);
  }
  EXPECT_EQ(ProviderDisplay("openai"), "OpenAI");
  // Display and factory do not validate: "OpenAI" is not "openai", so it takes the fallback and
  // becomes Anthropic in both.
  EXPECT_EQ(ProviderDisplay("OpenAI"), "Anthropic");
  EXPECT_EQ(NewProvider("openai")->Kind(), ProviderKind::OpenAI);
  EXPECT_EQ(NewProvider("OpenAI")->Kind(), ProviderKind::Anthropic);
  EXPECT_NE(dynamic_cast<AnthropicProvider*>(NewProvider("anthropic").get()), nullptr);

  // The lambda keeps a reference to this local, so the factory must be gone before the test
  // returns. Left installed, it would write to a dead variable and hand later tests the wrong
  // client.
  int asked = 0;
  SetProviderFactory([&](std::string_view) -> std::shared_ptr<LlmProvider> {
    asked++;
    return std::make_shared<OpenAi>();
  });
  EXPECT_EQ(NewProvider("anthropic")->Kind(), ProviderKind::OpenAI);
  EXPECT_EQ(asked, 1);
  // Only EXPECT checks stand between installing the factory and this reset, so a failed comparison
  // cannot skip it.
  SetProviderFactory(nullptr);
  EXPECT_EQ(NewProvider("anthropic")->Kind(), ProviderKind::Anthropic);
}

// The rows also fix which rule wins. A 404 whose body has "insufficient_quota" is ai_no_credit,
// while a 404 with an empty body is ai_model_unavailable, so the credit text is weighed before
// that status. Status 600 does not count as overloaded as 503 does; it falls through to
// ai_provider, with the body's capitals kept.
TEST(HTTPError, ClassifiesByStatusThenText) {
  struct Case {
    const char* provider;
    long status;
    std::string body;
    const char* code;
    std::string message;
  } cases[] = {
      {"anthropic", 401, "whatever", "ai_key_rejected",
       "Anthropic didn't accept this key. Make a new one and paste it in Settings ▸ AI assistant."},
      {"openai", 403, "", "ai_key_rejected",
       "OpenAI didn't accept this key. Make a new one and paste it in Settings ▸ AI assistant."},
      {"anthropic", 0, "Authentication failed", "ai_key_rejected",
       "Anthropic didn't accept this key. Make a new one and paste it in Settings ▸ AI assistant."},
      {"openai", 400, "Incorrect API key provided", "ai_key_rejected",
       "OpenAI didn't accept this key. Make a new one and paste it in Settings ▸ AI assistant."},
      {"openai", 404, R"({"error":{"code":"insufficient_quota"}})", "ai_no_credit",
       "Your OpenAI account is out of credit. Add credit on OpenAI's billing page, then try again."},
      {"anthropic", 402, "", "ai_no_credit",
       "Your Anthropic account is out of credit. Add credit on Anthropic's billing page, then try again."},
      {"anthropic", 400, "Your credit balance is too low", "ai_no_credit",
       "Your Anthropic account is out of credit. Add credit on Anthropic's billing page, then try again."},
      {"anthropic", 429, "", "ai_rate_limited", "Anthropic is limiting requests right now. Try again in a minute."},
      {"openai", 0, "rate_limit_exceeded", "ai_rate_limited",
       "OpenAI is limiting requests right now. Try again in a minute."},
      {"openai", 404, "", "ai_model_unavailable",
       "This model isn't available on your OpenAI account. Pick another model."},
      {"openai", 400, "The model `x` does not exist", "ai_model_unavailable",
       "This model isn't available on your OpenAI account. Pick another model."},
      {"anthropic", 503, "", "ai_overloaded", "Anthropic is busy right now. Try again in a moment."},
      {"anthropic", 0, "Overloaded", "ai_overloaded", "Anthropic is busy right now. Try again in a moment."},
      {"anthropic", 600, "Teapot Trouble", "ai_provider", "Anthropic returned an error: Teapot Trouble"},
      {"anthropic", 0, "stream error", "ai_provider", "Anthropic returned an error: stream error"},
  };
  for (const Case& c : cases) {
    Err e = HTTPError(c.provider, c.status, c.body);
    EXPECT_EQ(Code(e), c.code) << c.status << " " << c.body;
    EXPECT_EQ(Message(e), c.message) << c.status << " " << c.body;
  }
}

TEST(HTTPError, CutsTheBodyAt200CharactersNeverInsideOne) {
  const std::string prefix = "Anthropic returned an error: ";
  // The limit counts characters, not bytes, and nothing marks the cut. A body of exactly 200 stays
  // whole.
  EXPECT_EQ(Message(HTTPError("anthropic", 400, std::string(250, 'x'))), prefix + std::string(200, 'x'));
  EXPECT_EQ(Message(HTTPError("anthropic", 400, std::string(200, 'y'))), prefix + std::string(200, 'y'));
  std::string wide;
  for (int i = 0; i < 250; i++) wide += "é";  // two bytes each
  // 200 characters of two bytes each make the 400 bytes expected here; a limit in bytes would stop
  // after 100 of them.
  EXPECT_EQ(Message(HTTPError("anthropic", 400, wide)), prefix + wide.substr(0, 400));
  std::string mixed = std::string(199, 'a') + "€€";  // the cut falls after the first euro sign
  EXPECT_EQ(Message(HTTPError("anthropic", 400, mixed)), prefix + std::string(199, 'a') + "€");
}

TEST(NetworkError, OfflineBeforeTheHeadOrOnTimeOut) {
  // A failure before the response head is offline even when it is no time-out, and its own text is
  // replaced by the fixed sentence.
  EXPECT_EQ(Code(NetworkError("Connection refused", true, false)), "ai_offline");
  EXPECT_EQ(Message(NetworkError("x", true, false)),
            "You're offline, or the provider can't be reached. Check the connection and try again.");
  EXPECT_EQ(Code(NetworkError("Operation timed out", false, true)), "ai_offline");
  Err reset = NetworkError("Recv failure: Connection reset by peer", false, false);
  EXPECT_EQ(Code(reset), "ai_provider");
  // Neither flag is set, so the transport's text becomes the message as it stands, without the
  // "returned an error" prefix that HTTPError adds.
  EXPECT_EQ(Message(reset), "Recv failure: Connection reset by peer");
}

TEST(AsU64, ReadsOnlyPlainWholeNumbers) {
  // Builds the value from its written form, since the notation decides: 12 is accepted and 12.0 is
  // not, although they are equal.
  auto num = [](const char* lit) { return json::Value::Number(lit); };
  EXPECT_EQ(AsU64(num("12")), 12u);
  EXPECT_EQ(AsU64(num("0")), 0u);
  // The largest 64-bit value, 2^64 - 1, passes; the last entry of the list below is one more and
  // must give none instead of wrapping to 0.
  EXPECT_EQ(AsU64(num("18446744073709551615")), 18446744073709551615ull);
  for (const char* bad : {"12.0", "1e3", "1E3", "-1", "18446744073709551616"}) {
    EXPECT_FALSE(AsU64(num(bad))) << bad;
  }
  EXPECT_FALSE(AsU64(json::Value(3.5)));
  EXPECT_FALSE(AsU64(json::Value("12")));
  EXPECT_FALSE(AsU64(json::Value()));
  EXPECT_EQ(AsU64(json::Value(int64_t(7))), 7u);
}

}  // namespace
}  // namespace qv::ai
