/*
 * Connects the desktop shell to the notification service, global keys, the tray and the launcher
 * badge. Creating the layer writes the tray icon to disk and builds the tray menu, whose items run
 * the application's actions by name. Key grabs go through the shell's OnUi and hand their outcome
 * back to the caller, while tray updates and quitting are posted and not waited for. Notifications
 * go straight to the bus on the calling thread, and a click on one comes back to the shell. The
 * shell and the application must outlive the layer, which holds them without owning them.
 */
#include "desktop/gtklayer.h"

#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "apperr/printf.h"
#include "desktop/notify.h"
#include "desktop/shell.h"
#include "embed/embed.h"
#include "log/log.h"

extern const qv::EmbeddedFile kDesktopResources[];
extern const size_t kDesktopResources_count;

namespace qv::desktop {

namespace {

constexpr const char* kIconName = "quorvane-tray";
// The desktop entry's id with its .desktop suffix, in the URI form that launcher signals use to
// say whose badge changes.
constexpr const char* kDesktopEntry = "application://app.quorvane.desktop.desktop";
constexpr const char* kLauncherPath = "/app/quorvane/desktop/LauncherEntry";

// The tray icon as a file the tray host can read; "" when it cannot be written.
std::string WriteIcon(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A directory that already exists is no error. Its mode is then set to 0700 either way, so only
  // the owner can enter.
  fs::create_directories(dir, ec);
  if (ec) return "";
  ::chmod(dir.c_str(), 0700);
  for (size_t i = 0; i < kDesktopResources_count; ++i) {
    if (std::string_view(kDesktopResources[i].name) != "quorvane-tray.png") continue;
    // Truncating rewrites the icon at each start, so a file left from an earlier run is replaced.
    std::ofstream out(fs::path(dir) / "quorvane-tray.png", std::ios::binary | std::ios::trunc);
    out << kDesktopResources[i].data;
    // Output is buffered, so a full disk may show only at the flush. The result is the directory,
    // to which BuildTray adds the file name.
    return out.flush() ? dir : "";
  }
  return "";
}

class GtkLayer final : public Layer {
 public:
  // The click handler keeps a reference to shell, not to the layer. The tray is built right here,
  // so the constructor belongs on the GTK thread.
  GtkLayer(GtkApplication* app, DesktopShell& shell, const std::string& iconDir)
      : app_(app), shell_(shell), notes_([&shell] { shell.NotificationClicked(); }) {
    BuildTray(iconDir);
  }
  ~GtkLayer() override = default;

  // Blocks the calling thread while the service answers; it does not pass through OnUi.
  Status Notify(std::string_view title, std::string_view body) override { return notes_.Send(title, body); }
  Result<bool> NotificationsAvailable() override { return notes_.ServerAnswers(); }

  // out and the arguments are captured by reference, so this depends on OnUi returning only after
  // the function has run.
  Status GrabKeys(const std::string& keys, std::function<void()> fire) override {
    Status out;
    shell_.OnUi([&] {
      GdkDisplay* d = gdk_display_get_default();
      // keybinder grabs through X11 only (a Wayland session does not let programs grab keys).
      if (!d || std::string_view(G_OBJECT_TYPE_NAME(d)) != "GdkX11Display") {
        out = Fail(Err::Plain("global shortcuts need an X11 session"));
        return;
      }
      // keybinder is set up at the first grab, after the display check, and only once.
      if (!keybinderReady_) {
        keybinder_init();
        keybinderReady_ = true;
      }
      // keybinder keeps the bare pointer passed to it, so the function sits on the heap, where its
      // address stays the same when the holder moves into the map.
      auto holder = std::make_unique<std::function<void()>>(std::move(fire));
      // On failure the holder is freed on return and grabs_ is left as it was.
      if (!keybinder_bind(keys.c_str(), OnKeys, holder.get())) {
        out = Fail(Err::Plain(Sprintf("the keys %s are taken or unknown", keys)));
        return;
      }
      grabs_[keys] = std::move(holder);
    });
    return out;
  }

  void UngrabKeys(const std::string& keys) override {
    shell_.OnUi([&] {
      auto it = grabs_.find(keys);
      if (it == grabs_.end()) return;
      // Unbind comes before erase: keybinder still holds the pointer to the function that erase
      // frees.
      keybinder_unbind(keys.c_str(), OnKeys);
      grabs_.erase(it);
    });
  }

  void ShowTray(const TrayView& v) override {
    // The view is copied because the caller's may be gone when this runs. The layer itself is
    // captured as a bare pointer and must still exist then.
    shell_.Post([this, v] {
      if (tray_) {
        app_indicator_set_status(tray_, v.show ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        app_indicator_set_label(tray_, v.label.c_str(), "");
        app_indicator_set_title(tray_, v.title.c_str());
      }
      Badge(v.badge);
    });
  }

  void Quit() override {
    // Captures the application instead of the layer, so the posted call does not need the layer to
    // be alive.
    shell_.Post([app = app_] { g_application_quit(G_APPLICATION(app)); });
  }

 private:
  // data is the pointer given to keybinder_bind, owned by grabs_.
  static void OnKeys(const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }

  void BuildTray(const std::string& iconDir) {
    // When the icon cannot be written, a stock icon name from the theme takes its place, so the
    // tray item is still made.
    std::string dir = WriteIcon(iconDir);
    // An absolute icon path is taken as the file itself.
    std::string icon = dir.empty() ? std::string("x-office-address-book") : dir + "/" + kIconName + ".png";
    tray_ = app_indicator_new("app.quorvane.desktop", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(tray_, "Quorvane");
    GtkWidget* menu = gtk_menu_new();
    auto item = [&](const char* label, const char* action) {
      GtkWidget* mi = gtk_menu_item_new_with_label(label);
      // The item owns its copy of the action name and frees it with itself.
      g_object_set_data_full(G_OBJECT(mi), "qv-action", g_strdup(action), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer app) {
                         auto* a = static_cast<const char*>(g_object_get_data(G_OBJECT(m), "qv-action"));
                         // Names carry no "app." prefix here, because the application itself is
                         // the action group.
                         g_action_group_activate_action(G_ACTION_GROUP(app), a, nullptr);
                       }),
                       app_);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      return mi;
    };
    item("Open Quorvane", "show-main");
    item("Quick Add…", "quick-add");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* quit = item("Quit Quorvane", "quit");
    // The accelerator is the menu bar's; shown here as a hint.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(quit)); GTK_IS_ACCEL_LABEL(label)) {
      // Only draws Ctrl+Q beside the label; it binds no key.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), GDK_KEY_q, GDK_CONTROL_MASK);
    }
    // GTK 3 widgets start hidden, so the items have to be shown for the menu to have content.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    // A new indicator starts passive, which hides it. ShowTray can change this later.
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The launcher badge: Unity's LauncherEntry signal, read by docks and panels that show counts.
  void Badge(std::optional<int64_t> count) {
    // The connection is borrowed from the application and must not be released here. Without one
    // there is no badge to set.
    GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (!c) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // The number and its visibility are separate: 3 sends 3 and true, 0 sends 0 and true, and no
    // count sends 0 and false, which hides the badge.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    GError* e = nullptr;
    // No destination is named, so the signal is broadcast to whoever listens. g_variant_new uses
    // up props, whether or not the emit succeeds.
    if (!g_dbus_connection_emit_signal(c, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", kDesktopEntry, &props), &e)) {
      log::Warn("launcher badge failed", {{"err", e->message}});
      g_error_free(e);
    }
  }

  GtkApplication* app_;
  DesktopShell& shell_;
  BusNotifications notes_;
  AppIndicator* tray_ = nullptr;
  // GTK thread only.
  bool keybinderReady_ = false;
  // Owns the functions that keybinder points to, under the key combination that was bound.
  std::map<std::string, std::unique_ptr<std::function<void()>>> grabs_;
};

}  // namespace

std::shared_ptr<Layer> NewGtkLayer(GtkApplication* app, DesktopShell& shell, const std::string& iconDir) {
  return std::make_shared<GtkLayer>(app, shell, iconDir);
}

}  // namespace qv::desktop
