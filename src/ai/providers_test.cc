// The two vendor clients and their HTTP layer against the loopback fake vendor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ai/anthropic.h"
#include "ai/fakevendor.h"
#include "ai/openai.h"
#include "apperr/error.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using testing::End;
using testing::Events;
using testing::FakeVendor;
using testing::Piece;
using testing::Script;

std::string Code(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Code : "(plain: " + e.Text() + ")";
}
std::string Message(const Err& e) {
  const apperr::Error* a = apperr::As(e);
  return a ? a->Message : e.Text();
}
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// One transcript re-cut into pieces of n bytes, so events and characters straddle writes.
Script Recut(const Script& s, size_t n) {
  std::string all;
  for (const Piece& p : s.Pieces) all += p.Bytes;
  Script out = s;
  out.Pieces.clear();
  for (size_t i = 0; i < all.size(); i += n) out.Pieces.push_back(Piece{all.substr(i, n)});
  return out;
}

struct Collected {
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  OnDelta Fn() {
    return [this](const Delta& d) {
      if (d.IsTool)
        tools.push_back(d.ToolStarted);
      else
        texts.push_back(d.Text);
    };
  }
};

crmtools::ToolSpec Spec(std::string name) {
  return crmtools::ToolSpec{std::move(name), "does things", crmtools::Risk::Read, J(R"({"type":"object"})")};
}

class Vendors : public ::testing::Test {
 protected:
  std::unique_ptr<AnthropicProvider> Anthropic() {
    auto p = std::make_unique<AnthropicProvider>();
    p->Root = fake.Root();
    return p;
  }
  std::unique_ptr<OpenAi> OpenAI() {
    auto p = std::make_unique<OpenAi>();
    p->Root = fake.Root();
    return p;
  }
  Request Simple() {
    Request r;
    r.Model = "m";
    r.System = "sys";
    r.Messages = {Msg::User("hello")};
    return r;
  }
  FakeVendor fake;
};

// ---- the HTTP layer ----

TEST_F(Vendors, TextReachesTheCallerWhileTheModelWrites) {
  Script s = Events({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"first "}})"});
  s.Pieces.push_back(
      Piece{R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"second"}})"
            "\n\n",
            400ms});
  fake.Add("/v1/messages", s);
  std::vector<std::chrono::steady_clock::time_point> at;
  auto turn =
      Anthropic()->Send({}, "k", Simple(), [&](const Delta&) { at.push_back(std::chrono::steady_clock::now()); });
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_EQ(turn->Text, "first second");
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 300ms) << "the first piece waited for the second";
}

TEST_F(Vendors, TransportFailures) {
  // A port nobody listens on.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(sock);
  AnthropicProvider refused;
  refused.Root = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = refused.Send({}, "k", Simple(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_offline");
  auto models = refused.Models({}, "k");
  ASSERT_FALSE(models);
  EXPECT_EQ(Code(models.error()), "ai_offline");

  // The connection ends in the middle of a chunked body.
  fake.Add("/v1/messages", Events({R"({"type":"ping"})"}, End::Cut));
  r = Anthropic()->Send({}, "k", Simple(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_provider");
  EXPECT_NE(Message(r.error()).find("transfer closed"), std::string::npos) << Message(r.error());

  // The overall limit runs out while the stream is held open.
  fake.Add("/v1/responses", Events({R"({"type":"response.output_text.delta","delta":"x"})"}, End::HoldOpen));
  auto oa = OpenAI();
  oa->Limits.Total = 300ms;
  auto t = oa->Send({}, "k", Simple(), nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(Code(t.error()), "ai_offline");
}

// A server that answers the head and one event, then resets the connection.
TEST_F(Vendors, AResetWhileStreamingIsAProviderError) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    std::string got;
    char buf[4096];
    size_t want = std::string::npos;
    while (true) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && want == std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16)));
      }
      if (want != std::string::npos && got.size() >= want) break;
    }
    std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1a\r\ndata: {\"type\":\"ping\"}\n\n\r\n";
    (void)!::write(c, out.data(), out.size());
    std::this_thread::sleep_for(100ms);
    linger lg{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
  });
  AnthropicProvider p;
  p.Root = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = p.Send({}, "k", Simple(), nullptr);
  server.join();
  ::close(ls);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_provider");
  EXPECT_NE(Message(r.error()).find("reset"), std::string::npos) << Message(r.error());
}

TEST_F(Vendors, StoppingEndsAHeldOpenStreamPromptly) {
  for (bool openai : {false, true}) {
    const std::string path = openai ? "/v1/responses" : "/v1/messages";
    const std::string ev =
        openai ? R"({"type":"response.output_text.delta","delta":"partial"})"
               : R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})";
    fake.Add(path, Events({ev}, End::HoldOpen));
    std::stop_source stop;
    std::chrono::steady_clock::time_point stoppedAt;
    std::thread stopper;
    std::unique_ptr<LlmProvider> p =
        openai ? std::unique_ptr<LlmProvider>(OpenAI()) : std::unique_ptr<LlmProvider>(Anthropic());
    auto r = p->Send(stop.get_token(), "k", Simple(), [&](const Delta&) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(200ms);  // the stream is idle by now
        stoppedAt = std::chrono::steady_clock::now();
        stop.request_stop();
      });
    });
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_FALSE(r) << path;
    EXPECT_LT(returned - stoppedAt, 2s) << path;
  }
  // Stopped before it starts: nothing is sent.
  std::stop_source early;
  early.request_stop();
  auto r = Anthropic()->Send(early.get_token(), "k", Simple(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_offline");
}

TEST_F(Vendors, ErrorStatusesAreClassifiedWithTheBody) {
  fake.Add("/v1/messages", testing::Body(401, R"({"type":"error","error":{"type":"authentication_error"}})"));
  fake.Add("/v1/messages",
           testing::Body(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  fake.Add("/v1/messages", testing::Body(400, "prompt is too long"));
  fake.Add("/v1/responses", testing::Body(429, R"({"error":{"code":"rate_limit_exceeded"}})"));
  fake.Add("/v1/models", testing::Body(404, R"({"error":{"type":"not_found_error"}})"));
  auto a = Anthropic();
  auto r = a->Send({}, "k", Simple(), nullptr);
  EXPECT_EQ(Code(r.error()), "ai_key_rejected");
  r = a->Send({}, "k", Simple(), nullptr);
  EXPECT_EQ(Code(r.error()), "ai_overloaded");
  r = a->Send({}, "k", Simple(), nullptr);
  EXPECT_EQ(Code(r.error()), "ai_provider");
  EXPECT_EQ(Message(r.error()), "Anthropic returned an error: prompt is too long");
  r = OpenAI()->Send({}, "k", Simple(), nullptr);
  EXPECT_EQ(Code(r.error()), "ai_rate_limited");
  EXPECT_EQ(Message(r.error()), "OpenAI is limiting requests right now. Try again in a minute.");
  auto m = a->Models({}, "k");
  EXPECT_EQ(Code(m.error()), "ai_model_unavailable");
}

// ---- Anthropic ----

TEST_F(Vendors, AnthropicTextWithPingAndCacheTokens) {
  Script s = Events({
      R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":1}}})",
      R"({"type":"ping"})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Grüße, "}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Welt"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
      R"({"type":"message_stop"})",
  });
  s.Pieces.insert(s.Pieces.begin() + 1, Piece{"event: ping\n: keep-alive comment\n"});
  fake.Add("/v1/messages", Recut(s, 7));
  Collected got;
  auto turn = Anthropic()->Send({}, "k", Simple(), got.Fn());
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_EQ(turn->Text, "Grüße, Welt");
  EXPECT_EQ(got.texts, (std::vector<std::string>{"Grüße, ", "Welt"}));
  EXPECT_TRUE(turn->Calls.empty());
  EXPECT_TRUE(turn->ProviderItems.empty());
  EXPECT_EQ(turn->Usage.Input, 17u);
  EXPECT_EQ(turn->Usage.Output, 9u);
  EXPECT_EQ(turn->Model, "claude-x");
  EXPECT_FALSE(turn->CutOff);
}

// Streams that end before the vendor's closing event ("message_stop", "response.completed" or
// "response.incomplete"): the turn keeps what arrived, is marked cut off, and its tokens count:
// those the stream reported, else an estimate of the request and of what arrived.
TEST_F(Vendors, CutOffStreamsAreMarkedAndCounted) {
  fake.Add(
      "/v1/messages",
      Events({
          R"({"type":"message_start","message":{"model":"claude-x","usage":{"input_tokens":40,"output_tokens":1}}})",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Sixteen bytes.. and more"}})",
      }));
  auto turn = Anthropic()->Send({}, "k", Simple(), nullptr);
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_TRUE(turn->CutOff);
  EXPECT_EQ(turn->Text, "Sixteen bytes.. and more");
  EXPECT_EQ(turn->Usage.Input, 40u);
  EXPECT_EQ(turn->Usage.Output, 6u);  // 24 bytes delivered

  fake.Add("/v1/responses", Events({R"({"type":"response.output_text.delta","delta":"Half"})"}));
  auto oa = OpenAI()->Send({}, "k", Simple(), nullptr);
  ASSERT_TRUE(oa) << oa.error().Text();
  EXPECT_TRUE(oa->CutOff);
  EXPECT_EQ(oa->Text, "Half");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(oa->Usage.Input, EstimateTokens(reqs[1].Body.size()));
  EXPECT_GT(oa->Usage.Input, 10u);
  EXPECT_EQ(oa->Usage.Output, 1u);

  // Closed streams are whole, an incomplete response included.
  for (const char* last : {R"({"type":"response.completed","response":{"usage":{"input_tokens":7}}})",
                           R"({"type":"response.incomplete","response":{}})"}) {
    OpenAIStreamState st;
    st.OnEvent(R"({"type":"response.output_text.delta","delta":"x"})", nullptr);
    st.OnEvent(last, nullptr);
    auto t = st.Finish();
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->CutOff) << last;
  }
  AnthropicStreamState st;
  st.OnEvent(R"({"type":"message_stop"})", nullptr);
  EXPECT_FALSE(st.Finish()->CutOff);
}

TEST_F(Vendors, AnthropicToolCallsInBlockOrder) {
  fake.Add(
      "/v1/messages",
      Recut(
          Events({
              R"({"type":"message_start","message":{"usage":{"input_tokens":50,"output_tokens":1}}})",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Looking."}})",
              R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu_b","name":"list_deals","input":{}}})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu_a","name":"get_contact","input":{}}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"id\": 1234567"}})",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"stage\":"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"8901234567890}"}})",
              R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":" \"won\"}"}})",
              R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"lost"}})",
              R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"tu_c","name":"pipeline_summary","input":{}}})",
              R"({"type":"message_delta","usage":{"input_tokens":40,"output_tokens":30}})",
          }),
          13));
  Collected got;
  auto turn = Anthropic()->Send({}, "k", Simple(), got.Fn());
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_EQ(turn->Text, "Looking.");
  EXPECT_EQ(got.tools, (std::vector<std::string>{"list_deals", "get_contact", "pipeline_summary"}));
  ASSERT_EQ(turn->Calls.size(), 3u);
  EXPECT_EQ(turn->Calls[0].ID, "tu_a");
  EXPECT_EQ(turn->Calls[0].ArgsJSON(), R"({"id":12345678901234567890})");
  EXPECT_EQ(turn->Calls[1].ID, "tu_b");
  EXPECT_EQ(turn->Calls[1].ArgsJSON(), R"({"stage":"won"})");
  EXPECT_EQ(turn->Calls[2].Name, "pipeline_summary");
  EXPECT_EQ(turn->Calls[2].ArgsJSON(), "{}");
  EXPECT_EQ(turn->Usage.Input, 50u) << "a smaller later count never lowers it";
  EXPECT_EQ(turn->Usage.Output, 30u);
  EXPECT_EQ(turn->Model, "");
}

TEST(AnthropicStream, ArgumentsAndCountsAtTheEdges) {
  AnthropicStreamState st;
  auto ev = [&](std::string_view d) { st.OnEvent(d, nullptr); };
  ev(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1.0}}})");
  ev("not json");
  ev("null");
  ev(R"({"type":5})");
  ev(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x"}})");
  ev(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"note\": \"cut he"}})");
  ev(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"y"}})");
  ev(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" null "}})");
  ev(R"({"type":"message_delta","usage":{"input_tokens":25,"output_tokens":"9"}})");
  auto turn = st.Finish();
  ASSERT_TRUE(turn);
  ASSERT_EQ(turn->Calls.size(), 2u);
  EXPECT_EQ(turn->Calls[0].ArgsJSON(), R"({"_unparsed":"{\"note\": \"cut he"})");
  EXPECT_TRUE(turn->Calls[1].Args.IsNull());
  EXPECT_EQ(turn->Usage.Input, 25u) << "a larger later count replaces it";
  EXPECT_EQ(turn->Usage.Output, 0u) << "unreadable counts count 0";
}

TEST(AnthropicStream, ErrorEventsFailTheTurn) {
  AnthropicStreamState busy;
  busy.OnEvent(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})", nullptr);
  busy.OnEvent(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", nullptr);
  auto r = busy.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_overloaded");

  AnthropicStreamState bare;
  bare.OnEvent(R"({"type":"error","error":{"message":42}})", nullptr);
  r = bare.Finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "ai_provider");
  EXPECT_EQ(Message(r.error()), "Anthropic returned an error: stream error");
}

TEST_F(Vendors, AnthropicRequestOnTheWire) {
  fake.Add("/v1/messages", Events({R"({"type":"message_stop"})"}));
  fake.Add("/v1/models",
           testing::Body(200, R"({"data":[{"id":"claude-b"},{"id":5},{"x":1},{"id":"claude-a"}],"has_more":false})"));
  Request req = Simple();
  req.Tools = {Spec("search_records"), Spec("get_contact")};
  auto a = Anthropic();
  ASSERT_TRUE(a->Send({}, "sk-ant-secret", req, nullptr));
  auto models = a->Models({}, "sk-ant-secret");
  ASSERT_TRUE(models) << models.error().Text();
  EXPECT_EQ(*models, (std::vector<std::string>{"claude-b", "claude-a"}));

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[1].Method, "GET");
  EXPECT_EQ(reqs[1].Path, "/v1/models");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("x-api-key"), "sk-ant-secret");
    EXPECT_EQ(r.HeaderCount("x-api-key"), 1u);
    EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.Header("User-Agent"), "Quorvane/1.0.0");
    EXPECT_EQ(r.Header("Authorization"), "");
  }
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");
  EXPECT_EQ(J(reqs[0].Body), AnthropicBody(true, "m", "sys", "", req.Messages, req.Tools, 4096));
}

TEST(AnthropicBody, MembersAndMessageConversion) {
  std::vector<Msg> msgs = {
      Msg::User("question <b>"),
      Msg::Assistant(""),  // nothing to send
      Msg::Assistant("calling", {ToolCall{"t1", "get_contact", J(R"({"id":7})")}, ToolCall{"t2", "x", nullptr},
                                 ToolCall{"t3", "y", J("[]")}, ToolCall{"t4", "z", J("5")}}),
      Msg::Tool({ToolResult{"t1", "{\"ok\":1}", false}, ToolResult{"t2", "No such tool", true}}),
  };
  json::Value body = AnthropicBody(true, "claude", "SYS", "", msgs, {Spec("a"), Spec("b"), Spec("c")}, 4096);
  EXPECT_EQ(crmtools::ToJSON(body.Get("system")),
            R"([{"cache_control":{"type":"ephemeral"},"text":"SYS","type":"text"}])");
  EXPECT_EQ(body.Get("max_tokens"), json::Value(4096));
  EXPECT_EQ(body.Get("stream"), json::Value(true));
  EXPECT_EQ(body.Get("model"), json::Value("claude"));
  const auto& tools = body.Get("tools").Items();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Find("cache_control"), nullptr);
  EXPECT_EQ(tools[1].Find("cache_control"), nullptr);
  EXPECT_EQ(
      crmtools::ToJSON(tools[2]),
      R"({"cache_control":{"type":"ephemeral"},"description":"does things","input_schema":{"type":"object"},"name":"c"})");
  const auto& m = body.Get("messages").Items();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(crmtools::ToJSON(m[0]), R"({"content":"question <b>","role":"user"})");
  EXPECT_EQ(crmtools::ToJSON(m[1]), R"({"content":[{"text":"calling","type":"text"},)"
                                    R"({"id":"t1","input":{"id":7},"name":"get_contact","type":"tool_use"},)"
                                    R"({"id":"t2","input":{},"name":"x","type":"tool_use"},)"
                                    R"({"id":"t3","input":{},"name":"y","type":"tool_use"},)"
                                    R"({"id":"t4","input":{},"name":"z","type":"tool_use"}],"role":"assistant"})");
  EXPECT_EQ(crmtools::ToJSON(m[2]),
            R"({"content":[{"content":"{\"ok\":1}","is_error":false,"tool_use_id":"t1","type":"tool_result"},)"
            R"({"content":"No such tool","is_error":true,"tool_use_id":"t2","type":"tool_result"}],"role":"user"})");
  // The stored call keeps what came.
  EXPECT_TRUE(msgs[2].Calls[1].Args.IsNull());

  json::Value withContext = AnthropicBody(true, "c", "SYS", "Now: today.", {}, {}, 64);
  EXPECT_EQ(
      crmtools::ToJSON(withContext.Get("system")),
      R"([{"cache_control":{"type":"ephemeral"},"text":"SYS","type":"text"},{"text":"Now: today.","type":"text"}])");
  EXPECT_EQ(withContext.Find("tools"), nullptr);
  EXPECT_EQ(withContext.Get("max_tokens"), json::Value(64));
}

// ---- OpenAI ----

TEST_F(Vendors, OpenAIReasoningTextAndCallRoundTrip) {
  const char* reasoning = R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAA=="})";
  fake.Add(
      "/v1/responses",
      Recut(
          Events({
              R"({"type":"response.created","response":{"id":"resp_1"}})",
              std::string(R"({"type":"response.output_item.done","item":)") + reasoning + "}",
              R"({"type":"response.output_item.added","item":{"type":"message","role":"assistant"}})",
              R"({"type":"response.output_text.delta","delta":"Let me "})",
              R"({"type":"response.output_text.delta","delta":"check."})",
              R"({"type":"response.output_item.done","item":{"type":"message","content":[{"type":"output_text","text":"Let me check."}]}})",
              R"({"type":"response.output_item.added","item":{"type":"function_call","name":"get_deal"}})",
              R"({"type":"response.function_call_arguments.delta","delta":"{\"id\""})",
              R"({"type":"response.output_item.done","item":{"type":"function_call","id":"fc_1","call_id":"call_9","name":"get_deal","arguments":"{\"id\":42}"}})",
              R"({"type":"response.completed","response":{"model":"gpt-5.1","usage":{"input_tokens":120,"output_tokens":33}}})",
          }),
          11));
  Collected got;
  Request req = Simple();
  req.Context = "Now: Monday.";
  req.Tools = {Spec("get_deal")};
  auto oa = OpenAI();
  auto turn = oa->Send({}, "sk-open", req, got.Fn());
  ASSERT_TRUE(turn) << turn.error().Text();
  EXPECT_EQ(turn->Text, "Let me check.");
  EXPECT_EQ(got.texts, (std::vector<std::string>{"Let me ", "check."}));
  EXPECT_EQ(got.tools, (std::vector<std::string>{"get_deal"}));
  ASSERT_EQ(turn->Calls.size(), 1u);
  EXPECT_EQ(turn->Calls[0], (ToolCall{"call_9", "get_deal", J(R"({"id":42})")}));
  ASSERT_EQ(turn->ProviderItems.size(), 1u);
  EXPECT_EQ(turn->ProviderItems[0], J(reasoning));
  EXPECT_EQ(turn->Usage.Input, 120u);
  EXPECT_EQ(turn->Usage.Output, 33u);
  EXPECT_EQ(turn->Model, "gpt-5.1");

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-open");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Quorvane/1.0.0");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "");
  json::Value body = J(reqs[0].Body);
  EXPECT_EQ(body.Get("instructions"), json::Value("sys\n\nNow: Monday."));
  EXPECT_EQ(body.Get("store"), json::Value(false));
  EXPECT_EQ(crmtools::ToJSON(body.Get("include")), R"(["reasoning.encrypted_content"])");
  EXPECT_EQ(body.Get("stream"), json::Value(true));
  EXPECT_EQ(body.Get("max_output_tokens"), json::Value(4096));
  EXPECT_EQ(
      crmtools::ToJSON(body.Get("tools")),
      R"([{"description":"does things","name":"get_deal","parameters":{"type":"object"},"strict":false,"type":"function"}])");

  // The answer goes back as reasoning, text, call, then the call's output.
  Msg answer = Msg::Assistant(turn->Text, turn->Calls, turn->ProviderItems);
  json::Value next = OpenAIBody(true, "gpt", "sys", "",
                                {Msg::User("q"), answer, Msg::Tool({ToolResult{"call_9", "fail", true}})}, {}, 4096);
  EXPECT_EQ(next.Get("instructions"), json::Value("sys"));
  EXPECT_EQ(next.Find("tools"), nullptr);
  const auto& in = next.Get("input").Items();
  ASSERT_EQ(in.size(), 5u);
  EXPECT_EQ(crmtools::ToJSON(in[0]), R"({"content":"q","role":"user"})");
  EXPECT_EQ(in[1], J(reasoning));
  EXPECT_EQ(crmtools::ToJSON(in[2]), R"({"content":"Let me check.","role":"assistant"})");
  EXPECT_EQ(crmtools::ToJSON(in[3]),
            R"({"arguments":"{\"id\":42}","call_id":"call_9","name":"get_deal","type":"function_call"})");
  EXPECT_EQ(crmtools::ToJSON(in[4]), R"({"call_id":"call_9","output":"fail","type":"function_call_output"})");
}

TEST(OpenAIStream, ArgumentsIncompleteAndErrors) {
  OpenAIStreamState st;
  auto ev = [&](std::string_view d) { st.OnEvent(d, nullptr); };
  ev(R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"a","name":"x"}})");
  ev(R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"b","name":"x","arguments":""}})");
  ev(R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c","name":"x","arguments":" null "}})");
  ev(R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"d","name":"x","arguments":"{\"a\":<b>}"}})");
  ev(R"({"type":"response.output_text.delta","delta":"cut sho"})");
  ev(R"({"type":"response.incomplete","response":{"model":"o4","usage":{"input_tokens":5,"output_tokens":4096}}})");
  auto turn = st.Finish();
  ASSERT_TRUE(turn) << turn.error().Text();
  ASSERT_EQ(turn->Calls.size(), 4u);
  EXPECT_EQ(turn->Calls[0].ArgsJSON(), "{}");
  EXPECT_EQ(turn->Calls[1].ArgsJSON(), R"({"_unparsed":""})");
  EXPECT_TRUE(turn->Calls[2].Args.IsNull());
  EXPECT_EQ(turn->Calls[3].ArgsJSON(), R"({"_unparsed":"{\"a\":<b>}"})");
  EXPECT_EQ(turn->Text, "cut sho");
  EXPECT_EQ(turn->Usage.Output, 4096u);
  EXPECT_EQ(turn->Model, "o4");

  struct Case {
    std::vector<const char*> events;
    const char* code;
    const char* message;
  } cases[] = {
      {{R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"The server is overloaded"}}})"},
       "ai_overloaded",
       "OpenAI is busy right now. Try again in a moment."},
      {{R"({"type":"response.failed","response":{"error":{"code":"bad_thing"}}})"},
       "ai_provider",
       "OpenAI returned an error: bad_thing"},
      {{R"({"type":"response.failed","response":{}})"}, "ai_provider", "OpenAI returned an error: response failed"},
      {{R"({"type":"error","error":{"message":"inner"}})"}, "ai_provider", "OpenAI returned an error: inner"},
      {{R"({"type":"error","code":"c1"})"}, "ai_provider", "OpenAI returned an error: c1"},
      {{R"({"type":"error"})"}, "ai_provider", "OpenAI returned an error: stream error"},
      {{R"({"type":"error","message":"first"})",
        R"({"type":"response.failed","response":{"error":{"message":"Rate_limit hit"}}})"},
       "ai_rate_limited",
       "OpenAI is limiting requests right now. Try again in a minute."},
  };
  for (const Case& c : cases) {
    OpenAIStreamState s;
    for (const char* e : c.events) s.OnEvent(e, nullptr);
    auto r = s.Finish();
    ASSERT_FALSE(r) << c.events[0];
    EXPECT_EQ(Code(r.error()), c.code) << c.events[0];
    EXPECT_EQ(Message(r.error()), c.message) << c.events[0];
  }
}

TEST_F(Vendors, OpenAIModelListKeepsChatModelsSorted) {
  fake.Add("/v1/models", testing::Body(200, R"({"object":"list","data":[
    {"id":"gpt-5"},{"id":"text-embedding-3-large"},{"id":"o3"},{"id":"gpt-4o-audio-preview"},
    {"id":"gpt-4o-realtime"},{"id":"tts-1"},{"id":"gpt-4o-mini-tts"},{"id":"gpt-4o-transcribe"},
    {"id":"gpt-image-1"},{"id":"gpt-4o-search-preview"},{"id":"davinci-002"},{"id":"gpt-4.1"},
    {"id":"omni-moderation-latest"},{"id":"o1-mini"},{"id":"chatgpt-4o-latest"}]})"));
  fake.Add("/v1/models", testing::Body(200, "not json"));
  auto oa = OpenAI();
  auto ids = oa->Models({}, "k");
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"gpt-4.1", "gpt-5", "o1-mini", "o3", "omni-moderation-latest"}));
  EXPECT_EQ(fake.Requests()[0].Header("Authorization"), "Bearer k");
  auto bad = oa->Models({}, "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Code(bad.error()), "internal");
}

}  // namespace
}  // namespace qv::ai
