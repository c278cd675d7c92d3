// The notification client against a fake notification server (python3-dbusmock) on a private
// session bus: ctest runs this program in dbus-run-session.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/notify.h"

extern char** environ;

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;

// The test's own connection, kept for the whole program.
GDBusConnection* Bus() {
  // Made on the first call and then reused. GIO keeps one shared connection per bus type, so this
  // is also the connection that the code under test gets.
  static GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return c;
}

// Asks the bus daemon itself, so the question does not start a service. A failed call counts as no
// owner.
bool HasOwner(const char* name) {
  GVariant* r = g_dbus_connection_call_sync(Bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  return owned;
}

// Runs the default main context until done() or the limit.
template <class F>
bool Spin(F done, std::chrono::milliseconds limit = 5s) {
  // Signal callbacks run only while the context is iterated, so a test that waits for a click has
  // to wait here. done() is tested before the clock, so a condition that already holds succeeds
  // whatever the limit; otherwise all pending events are drained and the thread sleeps 5 ms
  // between rounds.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A python3-dbusmock server owning `name`, stopped by its pid.
class Mock {
 public:
  // Starts the server and returns once it owns the name, or after 20 seconds without it. Neither
  // failure is reported here, so a test checks Up() before relying on the mock.
  Mock(const char* name, std::vector<std::string> args) : name_(name) {
    // posix_spawn does not search PATH, so the first argument is the full path of the program.
    args.insert(args.begin(), {"/usr/bin/python3", "-m", "dbusmock"});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The mock logs every call on its standard output: kept out of the test's.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns its error number, and pid_ is not to be relied on after a failure; -1
    // keeps Stop() from signalling anything.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ > 0) Spin([&] { return HasOwner(name_); }, 20s);
  }
  ~Mock() { Stop(); }
  // Signals the server, reaps it, then waits until the bus has dropped the name, so that whatever
  // runs next finds no server. A second call does nothing: pid_ is -1 by then, which also keeps a
  // reused pid from being signalled.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    Spin([&] { return !HasOwner(name_); });
  }
  bool Up() const { return pid_ > 0 && HasOwner(name_); }

  // The recorded calls of method, each as its arguments.
  std::vector<GVariant*> Calls(const char* path, const char* method) {
    // The caller owns one reference to each returned value and must unref it. A failed call gives
    // an empty list, the same as no recorded calls.
    std::vector<GVariant*> out;
    GVariant* r =
        g_dbus_connection_call_sync(Bus(), name_, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                    G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(tsav))", &it);
    guint64 at = 0;
    const char* m = nullptr;
    GVariant* args = nullptr;
    // Each entry is a time, a method name and the arguments. The name is borrowed from the reply,
    // but "@av" hands over a new reference each round, so arguments of other methods are released
    // at once.
    while (g_variant_iter_next(it, "(t&s@av)", &at, &m, &args)) {
      if (std::string_view(m) == method)
        out.push_back(args);
      else
        g_variant_unref(args);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }
  // Makes the mock send a signal with signature sig and the arguments in av. A floating av is
  // consumed by the call. The signal reaches its handler only when the main context runs, so
  // follow this with Spin.
  void Emit(const char* path, const char* iface, const char* signal, const char* sig, GVariant* av) {
    GVariant* r = g_dbus_connection_call_sync(Bus(), name_, path, "org.freedesktop.DBus.Mock", "EmitSignal",
                                              g_variant_new("(sss@av)", iface, signal, sig, av), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

 private:
  const char* name_;
  pid_t pid_ = -1;
};

// Reads argument i of a recorded call as text. Each element of the array is a variant box, hence
// the two steps of unwrapping. A string comes back as it is, a string array joined by commas
// (["default", "Open"] gives "default,Open"), and other types as "".
std::string Str(GVariant* av, size_t i) {
  GVariant* v = g_variant_get_child_value(av, i);
  GVariant* inner = g_variant_get_variant(v);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING_ARRAY)) {
    const gchar** strv = g_variant_get_strv(inner, nullptr);
    for (const gchar** s = strv; *s; ++s) out += std::string(out.empty() ? "" : ",") + *s;
    // Only the array itself was allocated; its strings belong to inner, so they are read before
    // inner is released.
    g_free(strv);
  }
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

// Boxes the two arguments of ActionInvoked as Emit wants them. The result is floating and Emit
// takes it over, so the caller has nothing to release.
GVariant* ActionArgs(guint32 id, const char* action) {
  GVariant* items[] = {g_variant_new_variant(g_variant_new_uint32(id)),
                       g_variant_new_variant(g_variant_new_string(action))};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
}

constexpr const char* kNotes = "org.freedesktop.Notifications";
constexpr const char* kNotesPath = "/org/freedesktop/Notifications";

TEST(BusNotifications, PostsTitleAndBodyAndAClickRunsOnce) {
  Mock server(kNotes, {"--template", "notification_daemon"});
  ASSERT_TRUE(server.Up());
  int clicks = 0;
  // The handler runs on this thread inside Spin, so the counter needs no lock.
  BusNotifications notes([&] { clicks++; });
  EXPECT_TRUE(notes.ServerAnswers());
  ASSERT_TRUE(notes.Send("Follow-up due", "Send the proposal · Smith & <Sons>"));

  std::vector<GVariant*> calls = server.Calls(kNotesPath, "Notify");
  ASSERT_EQ(calls.size(), 1u);
  // The indexes follow the order of Notify's arguments: 0 is the program's name, 3 the title, 4
  // the body and 5 the actions as pairs of id and label.
  EXPECT_EQ(Str(calls[0], 0), "Quorvane");
  EXPECT_EQ(Str(calls[0], 3), "Follow-up due");
  // The server reads markup in bodies: the text is escaped, so it shows as written.
  EXPECT_EQ(Str(calls[0], 4), "Send the proposal · Smith &amp; &lt;Sons&gt;");
  EXPECT_EQ(Str(calls[0], 5), "default,Open");
  for (GVariant* c : calls) g_variant_unref(c);

  // The mock numbers notifications from 1. Another program's click and another action are not ours.
  server.Emit(kNotesPath, kNotes, "ActionInvoked", "us", ActionArgs(99, "default"));
  // The wrong action must leave id 1 waiting, or the real click that follows would be ignored.
  server.Emit(kNotesPath, kNotes, "ActionInvoked", "us", ActionArgs(1, "reply"));
  server.Emit(kNotesPath, kNotes, "ActionInvoked", "us", ActionArgs(1, "default"));
  EXPECT_TRUE(Spin([&] { return clicks == 1; }));
  // The first click used up id 1, so this repeat must not count.
  server.Emit(kNotesPath, kNotes, "ActionInvoked", "us", ActionArgs(1, "default"));
  // A condition that is never true keeps the loop running for the full 300 ms, giving an unwanted
  // click time to arrive. The count then covers all four signals.
  Spin([] { return false; }, 300ms);
  EXPECT_EQ(clicks, 1);
}

// Relies on the name having no owner on the private bus. The handler may be empty because nothing
// can be posted, and so nothing clicked.
TEST(BusNotifications, WithoutAServerSendingFailsAndNothingAnswers) {
  BusNotifications notes(nullptr);
  EXPECT_FALSE(notes.ServerAnswers());
  Status st = notes.Send("Follow-up due", "x");
  ASSERT_FALSE(st);
  // Send passes on the bus's own error text, which names the service that could not be reached.
  EXPECT_NE(st.error().Text().find("org.freedesktop.Notifications"), std::string::npos) << st.error().Text();
}

constexpr const char* kFm = "org.freedesktop.FileManager1";
constexpr const char* kFmPath = "/org/freedesktop/FileManager1";

TEST(RevealInFileManager, AsksTheFileManagerElseOpensTheFolder) {
  std::vector<std::string> opened;
  auto open = [&](const std::string& folder) -> Status {
    opened.push_back(folder);
    return {};
  };
  {
    // The block's end stops this server, which sets up the second half of the test. Its arguments
    // are the bus name, the object path and the interface.
    Mock fm(kFm, {kFm, kFmPath, kFm});
    ASSERT_TRUE(fm.Up());
    // The mock has no methods until they are added. "ass" is an array of strings followed by one
    // string, the shape RevealInFileManager sends.
    GVariant* r = g_dbus_connection_call_sync(Bus(), kFm, kFmPath, "org.freedesktop.DBus.Mock", "AddMethod",
                                              g_variant_new("(sssss)", "", "ShowItems", "ass", "", ""), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    ASSERT_TRUE(r);
    g_variant_unref(r);
    ASSERT_TRUE(RevealInFileManager("/tmp/q v/report #1.pdf", open));
    std::vector<GVariant*> calls = fm.Calls(kFmPath, "ShowItems");
    ASSERT_EQ(calls.size(), 1u);
    // The path travels as a URI: a space becomes %20 and # becomes %23, since a bare # would begin
    // a fragment.
    EXPECT_EQ(Str(calls[0], 0), "file:///tmp/q%20v/report%20%231.pdf");
    for (GVariant* c : calls) g_variant_unref(c);
    EXPECT_TRUE(opened.empty());
  }
  // No file manager on the bus: the folder is opened instead, and its failure is the answer.
  ASSERT_TRUE(RevealInFileManager("/tmp/q v/report.pdf", open));
  // The fallback gets a plain path without escapes, and the folder rather than the file.
  EXPECT_EQ(opened, (std::vector<std::string>{"/tmp/q v"}));
  Status st = RevealInFileManager("/tmp/q v/report.pdf", [](const std::string&) -> Status {
    return Fail(Err::Plain("no application opens folders"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no application opens folders");
}

}  // namespace
}  // namespace qv::desktop
