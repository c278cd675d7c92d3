/*
 * Posts notifications over the session bus, reports clicks on them and asks the file manager to
 * show a file. The first use of the bus connects and subscribes to two signals. Send records the
 * id the server returns, and the signal handler drops it on a click or a close, so a notification
 * counts at most one click. The mutex covers the connection, the ids and the cached markup answer,
 * but is released around blocking calls and the click handler. Revealing a file is separate and
 * shares only the error helper and the timeout.
 */
#include "desktop/notify.h"

#include "apperr/printf.h"

namespace qv::desktop {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// Applies to each call. A first Send makes two, so it can block for about ten seconds.
constexpr int kTimeoutMs = 5000;

// Takes over e and frees it, so the caller must not touch it afterwards. A null error gives a
// fixed text.
Err GErr(GError* e) {
  Err out = Err::Plain(e ? e->message : "unknown D-Bus failure");
  if (e) g_error_free(e);
  return out;
}

}  // namespace

BusNotifications::BusNotifications(std::function<void()> onClick) : onClick_(std::move(onClick)) {}

BusNotifications::~BusNotifications() {
  std::lock_guard g(mu_);
  if (conn_) {
    // A subscription id is never 0, so 0 means there is none. Both go before the connection's
    // reference is dropped, since they carry a pointer to this object.
    if (subAction_) g_dbus_connection_signal_unsubscribe(conn_, subAction_);
    if (subClosed_) g_dbus_connection_signal_unsubscribe(conn_, subClosed_);
    g_object_unref(conn_);
  }
}

// The returned pointer is borrowed: the object keeps the reference, so callers must not release
// it.
Result<GDBusConnection*> BusNotifications::Bus() {
  {
    std::lock_guard g(mu_);
    if (conn_) return conn_;
  }
  GError* e = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!c) return Fail(GErr(e));
  std::lock_guard g(mu_);
  // The lock was open during the connect, so another thread may have finished first. Its
  // connection is kept and the extra reference dropped, which leaves a single pair of
  // subscriptions.
  if (conn_) {
    g_object_unref(c);
    return conn_;
  }
  conn_ = c;
  // GIO delivers these signals in the context that is the thread's default at this moment, so the
  // thread that first gets here decides where clicks run.
  subAction_ = g_dbus_connection_signal_subscribe(c, kName, kName, "ActionInvoked", kPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
  subClosed_ = g_dbus_connection_signal_subscribe(c, kName, kName, "NotificationClosed", kPath, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr);
  return conn_;
}

void BusNotifications::OnSignal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                GVariant* params, gpointer self) {
  auto* n = static_cast<BusNotifications*>(self);
  guint32 id = 0;
  bool click = false;
  // The type is checked before unpacking because g_variant_get requires a value that fits its
  // format.
  if (g_str_equal(signal, "ActionInvoked") && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    click = g_str_equal(action, "default");
    // Another action leaves the id in place, so a later "default" on the same notification still
    // counts.
    if (!click) return;
  } else if (g_str_equal(signal, "NotificationClosed") && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
  } else {
    return;
  }
  {
    std::lock_guard g(n->mu_);
    // Another program's notification, or one already clicked or closed.
    if (!n->ids_.erase(id)) return;
  }
  // Called after the lock is released, so the handler may post another notification without
  // deadlocking on mu_.
  if (click && n->onClick_) n->onClick_();
}

Status BusNotifications::Send(std::string_view title, std::string_view body) {
  GDBusConnection* c = QV_TRY(Bus());
  int markup;
  {
    std::lock_guard g(mu_);
    markup = markup_;
  }
  // The server is asked once and the answer kept. If the question fails, markup_ stays -1, so the
  // next Send asks again.
  if (markup < 0) {
    markup = 0;
    GError* e = nullptr;
    if (GVariant* caps =
            g_dbus_connection_call_sync(c, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                        G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &e)) {
      GVariantIter* it = nullptr;
      const char* cap = nullptr;
      g_variant_get(caps, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &cap)) {
        if (g_str_equal(cap, "body-markup")) markup = 1;
      }
      g_variant_iter_free(it);
      g_variant_unref(caps);
      std::lock_guard g(mu_);
      markup_ = markup;
    } else {
      return Fail(GErr(e));
    }
  }
  // A server that reads markup would take a name like "Smith & <Sons>" as broken markup.
  std::string text(body);
  // With markup, "Smith & <Sons>" goes out as "Smith &amp; &lt;Sons&gt;"; without it the text is
  // sent unchanged, or the escapes would be shown. The title is not escaped in either case.
  if (markup) {
    gchar* esc = g_markup_escape_text(text.data(), gssize(text.size()));
    text = esc;
    g_free(esc);
  }
  std::string summary(title);
  GVariantBuilder actions;
  // Actions are a flat list of id and label pairs: "default" is the id that OnSignal looks for,
  // "Open" its label.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.quorvane.desktop"));
  GError* e = nullptr;
  // The 0 asks for a new notification instead of replacing one, and -1 leaves the time on screen
  // to the server. g_variant_new uses up both builders, so neither needs clearing when the call
  // fails.
  GVariant* r = g_dbus_connection_call_sync(
      c, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Quorvane", 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &e);
  if (!r) return Fail(GErr(e));
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  std::lock_guard g(mu_);
  // From here on OnSignal accepts a click on this id.
  ids_.insert(id);
  return {};
}

bool BusNotifications::ServerAnswers() {
  auto c = Bus();
  if (!c) return false;
  GError* e = nullptr;
  // Only the arrival of a reply matters; its contents are dropped. A failure to reach the bus
  // gives the same false as a silent service.
  GVariant* r = g_dbus_connection_call_sync(*c, kName, kPath, kName, "GetServerInformation", nullptr,
                                            G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &e);
  if (!r) {
    g_clear_error(&e);
    return false;
  }
  g_variant_unref(r);
  return true;
}

}  // namespace qv::desktop

namespace qv::desktop {

Status RevealInFileManager(std::string_view path, const std::function<Status(const std::string& folder)>& openFolder) {
  std::string p(path);
  GError* e = nullptr;
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &e);
  if (!uri) return Fail(GErr(e));
  std::string u = uri;
  g_free(uri);
  // Without a session bus the code goes on to open the folder.
  if (GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // "^as" reads the array up to its null entry, so the terminator is required. The empty string
    // after it is the second argument of ShowItems.
    const char* items[] = {u.c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
    g_object_unref(c);
    // The error is not collected: an absent file manager, a refusal and a timeout all lead to the
    // fallback.
    if (r) {
      g_variant_unref(r);
      return {};
    }
  }
  // Works on the plain path, not the URI: "/tmp/q v/report.pdf" gives "/tmp/q v".
  gchar* dir = g_path_get_dirname(p.c_str());
  std::string folder = dir;
  g_free(dir);
  return openFolder(folder);
}

}  // namespace qv::desktop
