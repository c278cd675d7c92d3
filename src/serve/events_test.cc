/*
 * Drives the event hub from a single thread: events are published first and the queues are emptied
 * afterwards with a zero timeout, so no result hangs on timing. The tests check the encoded text,
 * the order of delivery, the count of missed events and what happens to readers at the limit and
 * after a close.
 */
#include "serve/events.h"

#include <gtest/gtest.h>

namespace qv::serve {
namespace {

using namespace std::chrono_literals;

// Idle and Closed both come back as an empty list, so a test that must tell them apart calls Next
// itself.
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
  // One reader serves all the cases, so a size of 1 also shows that the case before left nothing
  // behind.
  for (const Case& c : cases) {
    hub.Publish("views:counts", c.payload);
    auto got = Drain(*s);
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.payload;
      EXPECT_EQ(got[0], c.want);
      // A line break would end the data line of the event stream in the middle of the event.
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

TEST(EventHub, FullQueueMissesEventsUntilRead) {
  EventHub hub;
  auto slow = hub.Subscribe(8), fast = hub.Subscribe(8);
  const int cap = int(EventHub::kQueueCapacity);
  std::string big = "\"" + std::string(1 << 20, 'x') + "\"";  // size does not count, only messages
  // With a capacity of 64 this publishes 70 events: 0 to 63 fill the slow queue and 64 to 69 are
  // missed, which gives the 6 below.
  for (int i = 0; i < cap + 6; i++) {
    hub.Publish("n", i == 1 ? big : std::to_string(i));
    EXPECT_EQ(Drain(*fast).size(), 1u) << i;
  }
  EXPECT_EQ(slow->Missed(), 6u);
  EXPECT_EQ(fast->Missed(), 0u);
  EXPECT_EQ(hub.MissedEvents(), 6u);
  EXPECT_EQ(hub.Readers(), 2u);

  // The slow reader keeps the first events in order and, once it has taken them,
  // gets the next ones again.
  auto got = Drain(*slow);
  ASSERT_EQ(got.size(), EventHub::kQueueCapacity);
  EXPECT_EQ(got[0], R"({"event":"n","payload":0})");
  EXPECT_EQ(got[1], R"({"event":"n","payload":)" + big + "}");
  EXPECT_EQ(got[cap - 1], R"({"event":"n","payload":)" + std::to_string(cap - 1) + "}");
  hub.Publish("n", "\"later\"");
  EXPECT_EQ(Drain(*slow), std::vector<std::string>{R"({"event":"n","payload":"later"})"});
  EXPECT_EQ(Drain(*fast).size(), 1u);
  EXPECT_EQ(hub.MissedEvents(), 6u);
}

TEST(EventHub, ReaderCapAndClose) {
  EventHub hub;
  auto a = hub.Subscribe(2), b = hub.Subscribe(2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(hub.Subscribe(2));
  std::vector<Message> got;
  EXPECT_EQ(a->Next(got, 0ms), Subscriber::Wait::Idle);
  hub.Close();
  // The second is not waited out, because the closed flag already satisfies the wait.
  EXPECT_EQ(a->Next(got, 1s), Subscriber::Wait::Closed);
  EXPECT_FALSE(hub.Subscribe(2));
  hub.Publish("n", "1");  // nobody left; nothing happens
  EXPECT_EQ(hub.Readers(), 0u);
}

}  // namespace
}  // namespace qv::serve
