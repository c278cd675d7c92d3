/*
 * Checks the event reader and the SseStream that hands its events on. Parse runs a body through
 * the parser in given chunks and Show turns the events into text, so each way of cutting a body is
 * held against one expected string. The later tests look at when an event leaves the parser and at
 * how an error from the event handler ends the stream.
 */
#include "ai/sse.h"

#include <gtest/gtest.h>

#include "ai/http.h"
#include "apperr/error.h"

namespace qv::ai {
namespace {

// Finish follows the last chunk, as at the end of a body, and its event goes behind those of the
// pushes.
std::vector<SseEvent> Parse(const std::vector<std::string_view>& chunks) {
  SseParser p;
  std::vector<SseEvent> out;
  for (auto c : chunks) p.Push(c, out);
  if (auto last = p.Finish()) out.push_back(std::move(*last));
  return out;
}

SseEvent Ev(std::string data) { return SseEvent{std::nullopt, std::move(data)}; }
SseEvent Named(std::string name, std::string data) { return SseEvent{std::move(name), std::move(data)}; }

// An event without a name shows as "-", so [-|x] differs from one with an empty name, and a failed
// check prints readable text.
std::string Show(const std::vector<SseEvent>& evs) {
  std::string s;
  for (const auto& e : evs) s += "[" + e.Event.value_or("-") + "|" + e.Data + "]";
  return s;
}

// Every transcript must give the same events whole, cut once at any byte (inside a UTF-8
// character and between CR and LF included), and fed one byte at a time.
TEST(SseParser, SameEventsForEverySplit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<SseEvent> want;
  } cases[] = {
      {"plain", "data: a\n\n", {Ev("a")}},
      {"crlf and multibyte", "event: delta\r\ndata: é€😀\r\n\r\ndata: x\r\n\r\n", {Named("delta", "é€😀"), Ev("x")}},
      {"data spacing", "data:a\n\ndata: a\n\ndata:  a\n\n", {Ev("a"), Ev("a"), Ev(" a")}},
      {"two data lines", "data: a\ndata: b\n\n", {Ev("a\nb")}},
      {"dangling event name", "event: ping\n\ndata: x\n\n", {Ev("x")}},
      {"later name wins", "event: a\nevent:  b \ndata: x\n\n", {Named("b", "x")}},
      {"empty data", "data:\n\n", {Ev("")}},
      {"empty data line inside", "data: a\ndata:\ndata: b\n\n", {Ev("a\n\nb")}},
      {"comments only", ": hello\n:\n: there\n\n", {}},
      {"other fields", "id: 1\nretry: 10\nfoo: bar\ndata\nDATA: no\ndata: z\n\n", {Ev("z")}},
      {"lone CR stays", "data: a\rb\n\n", {Ev("a\rb")}},
      {"invalid UTF-8 run",
       "data: a\xff\xfe"
       "b\xc3\n\n",
       {Ev("a\xEF\xBF\xBD"
           "b\xEF\xBF\xBD")}},
      {"ends without line feed", "data: a\n\ndata: tail", {Ev("a"), Ev("tail")}},
      {"ends after one line feed", "event: e\ndata: t1\ndata: t2\n", {Named("e", "t1\nt2")}},
      {"ends with a bare CR", "data: x\r", {Ev("x")}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    const std::string want = Show(c.want);
    EXPECT_EQ(Show(Parse({c.body})), want) << c.name;
    // i runs up to the size itself, so the first and the last cut push one empty chunk, which must
    // change nothing.
    for (size_t i = 0; i <= c.body.size(); i++) {
      std::string_view b = c.body;
      ASSERT_EQ(Show(Parse({b.substr(0, i), b.substr(i)})), want) << c.name << " cut at " << i;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.body.size(); i++) bytes.push_back(std::string_view(c.body).substr(i, 1));
    EXPECT_EQ(Show(Parse(bytes)), want) << c.name << " byte by byte";
  }
}

TEST(SseParser, EventsLeaveAsSoonAsTheirBlankLineArrives) {
  SseParser p;
  EXPECT_TRUE(p.Push("data: one\n").empty());
  // This chunk completes the first event and begins the second, which has no line feed yet and
  // stays held until Finish.
  auto evs = p.Push("\ndata: two");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Data, "one");
  EXPECT_EQ(p.Finish()->Data, "two");
  // The first Finish emptied the parser, so a second one has nothing to give.
  EXPECT_FALSE(p.Finish());
}

TEST(SseStream, AnEventErrorStopsAtOnce) {
  std::vector<std::string> seen;
  SseStream s([&](const SseEvent& e) -> Status {
    seen.push_back(e.Data);
    if (e.Data == "bad") return Fail(apperr::Internal("refused"));
    return {};
  });
  Status st = s.Chunk("data: ok\n\ndata: bad\n\ndata: later\n\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused");
  // The three events came in one chunk; "later" is missing because nothing is handed on after the
  // refusal.
  EXPECT_EQ(seen, (std::vector<std::string>{"ok", "bad"}));

  // The held last event is delivered by Finish, and its error returned.
  SseStream tail([](const SseEvent& e) -> Status {
    if (e.Data == "end") return Fail(apperr::Internal("at the end"));
    return {};
  });
  ASSERT_TRUE(tail.Chunk("data: end"));
  Status fin = tail.Finish();
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().Text(), "at the end");
}

}  // namespace
}  // namespace qv::ai
