#include "serve/events.h"

#include <gtest/gtest.h>

namespace qv::serve {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Drain(Subscriber& s) {
  std::vector<Message> got;
  std::vector<std::string> out;
  if (s.Next(got, 0ms) != Subscriber::Wait::Messages) return out;
  for (auto& m : got) out.push_back(*m);
  return out;
}

TEST(EventHub, EncodesEvents) {
  struct Case {
    const char* payload;
    const char* want;  // nullptr: dropped
  } cases[] = {
      {"", R"({"event":"views:counts","payload":null})"},
      {"[[1, 3],\n [2, null]]", R"({"event":"views:counts","payload":[[1,3],[2,null]]})"},
      {R"({"done":2000,"total":4500})", R"({"event":"views:counts","payload":{"done":2000,"total":4500}})"},
      {"{ \"note\" : \"two words\" }", R"({"event":"views:counts","payload":{"note":"two words"}})"},
      {"{not json", nullptr},
      {"1 2", nullptr},
  };
  EventHub hub;
  auto s = hub.Subscribe(8);
  ASSERT_TRUE(s);
  for (const Case& c : cases) {
    hub.Publish("views:counts", c.payload);
    auto got = Drain(*s);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.payload;
      EXPECT_EQ(got[0], c.want);
      EXPECT_EQ(got[0].find('\n'), std::string::npos);
    } else {
      EXPECT_TRUE(got.empty()) << c.payload;
    }
  }
}

TEST(EventHub, EveryReaderGetsEveryEventInOrder) {
  EventHub hub;
  auto a = hub.Subscribe(8), b = hub.Subscribe(8);
  for (int i = 0; i < 5; i++) hub.Publish("n", std::to_string(i));
  auto ga = Drain(*a), gb = Drain(*b);
  ASSERT_EQ(ga.size(), 5u);
  EXPECT_EQ(ga, gb);
  EXPECT_EQ(ga[4], R"({"event":"n","payload":4})");
  hub.Unsubscribe(a);
  hub.Publish("n", "5");
  EXPECT_TRUE(Drain(*a).empty());
  EXPECT_EQ(Drain(*b).size(), 1u);
}

TEST(EventHub, FullQueueDropsOnlyThatReader) {
  EventHub hub(EventHub::Limits{.queueMessages = 3, .queueBytes = 1 << 20});
  auto slow = hub.Subscribe(8), fast = hub.Subscribe(8);
  for (int i = 0; i < 10; i++) {
    hub.Publish("n", std::to_string(i));
    EXPECT_EQ(Drain(*fast).size(), 1u);
  }
  EXPECT_TRUE(slow->Dropped());
  std::vector<Message> got;
  EXPECT_EQ(slow->Next(got, 0ms), Subscriber::Wait::Closed);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(hub.Readers(), 1u);
  EXPECT_EQ(hub.DroppedReaders(), 1u);
}

TEST(EventHub, ByteLimitKeepsALoneLargeMessage) {
  EventHub hub(EventHub::Limits{.queueMessages = 100, .queueBytes = 100});
  auto s = hub.Subscribe(8);
  std::string big = "\"" + std::string(500, 'x') + "\"";
  hub.Publish("big", big);
  EXPECT_FALSE(s->Dropped());
  hub.Publish("big", big);
  EXPECT_TRUE(s->Dropped());
}

TEST(EventHub, ReaderCapAndClose) {
  EventHub hub;
  auto a = hub.Subscribe(2), b = hub.Subscribe(2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(hub.Subscribe(2));
  std::vector<Message> got;
  EXPECT_EQ(a->Next(got, 0ms), Subscriber::Wait::Idle);
  hub.Close();
  EXPECT_EQ(a->Next(got, 1s), Subscriber::Wait::Closed);
  EXPECT_FALSE(hub.Subscribe(2));
  hub.Publish("n", "1");  // nobody left; nothing happens
  EXPECT_EQ(hub.Readers(), 0u);
}

}  // namespace
}  // namespace qv::serve
