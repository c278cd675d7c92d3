/*
 * Carries out the native commands with GTK's file panels, the default applications and the desktop
 * shell. The panels run through the shell's OnUi and fill a result that the waiting caller
 * returns, so a command lasts as long as its panel is open. Opening a path turns it into a file
 * URI and launches the application registered for it. Revealing tries the file manager first and
 * uses that same opening step for the folder as its fallback. Window actions and the notification
 * check are passed on to the shell.
 */
#include "desktop/native.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "apperr/printf.h"
#include "desktop/notify.h"
#include "desktop/shell.h"

namespace qv::desktop {

namespace {

// Each filter becomes one entry in the panel's list, with a pattern per extension; a file passes
// when one of them matches. An empty list adds no filter.
void AddFilters(GtkFileChooser* fc, const std::vector<commands::DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(ff, commands::FilterPattern({e}).c_str());
    gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
  }
}

class DesktopNative final : public commands::Native {
 public:
  explicit DesktopNative(DesktopShell& sh) : sh_(sh) {}

  // No value means the user cancelled or nothing usable was chosen; a returned list has at least
  // one path.
  std::optional<std::vector<std::string>> DialogOpen(const commands::OpenPanel& p) override {
    std::optional<std::vector<std::string>> out;
    sh_.OnUi([&] {
      // Null for the title and both button labels leaves GTK's defaults in place.
      GtkFileChooserNative* d = gtk_file_chooser_native_new(
          nullptr, sh_.MainWindow(), p.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
          nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_select_multiple(fc, p.multiple);
      gtk_file_chooser_set_create_folders(fc, TRUE);
      AddFilters(fc, p.filters);
      // Runs a nested main loop until the user answers, so other GTK callbacks can run in the
      // meantime.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(fc);
        for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
        // The list and its strings both belong to the caller, so both are freed once the paths are
        // copied.
        g_slist_free_full(names, g_free);
        // Choices without a local path are left out of the list, so even an accepted panel can end
        // with none.
        if (!paths.empty()) out = std::move(paths);
      }
      // The panel is not a widget in a window; this reference is the caller's and has to be
      // dropped on cancel too.
      g_object_unref(d);
    });
    return out;
  }

  std::optional<std::string> DialogSave(const commands::SavePanel& p) override {
    std::optional<std::string> out;
    sh_.OnUi([&] {
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(nullptr, sh_.MainWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_create_folders(fc, TRUE);
      // GTK asks before an existing file is chosen, so an accepted path may name a file that the
      // user agreed to replace.
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!p.folder.empty()) gtk_file_chooser_set_current_folder(fc, p.folder.c_str());
      // Sets only the suggested text, so the file need not exist. Empty values are skipped to keep
      // GTK's own defaults.
      if (!p.name.empty()) gtk_file_chooser_set_current_name(fc, p.name.c_str());
      AddFilters(fc, p.filters);
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        // The name is null when the chosen place has no local path; the result then stays empty,
        // as after a cancel.
        if (char* f = gtk_file_chooser_get_filename(fc)) {
          out = std::string(f);
          g_free(f);
        }
      }
      g_object_unref(d);
    });
    return out;
  }

  Status OpenPath(std::string_view path) override { return OpenWithDefault(std::string(path)); }

  Status RevealPath(std::string_view path) override {
    return RevealInFileManager(path, [](const std::string& folder) { return OpenWithDefault(folder); });
  }

  Result<bool> NotificationsAvailable() override { return sh_.NotificationsAvailable(); }

  void WindowAction(std::string_view action) override { sh_.WindowAction(action); }

 private:
  DesktopShell& sh_;
};

}  // namespace

Status OpenWithDefault(const std::string& path) {
  struct stat st {};
  // Checked first so that a missing file gives a message with its path, such as "/tmp/a.pdf: No
  // such file or directory". Links are followed, so one whose target is gone fails here.
  if (::stat(path.c_str(), &st) != 0) return Fail(Err::Plain(Sprintf("%s: %s", path, std::strerror(errno))));
  GError* e = nullptr;
  // Needs an absolute path; a relative one fails with GLib's message.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &e);
  if (!uri) {
    Err err = Err::Plain(e->message);
    g_error_free(e);
    return Fail(err);
  }
  // Success means that an application was launched, not that it managed to open the file.
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &e);
  g_free(uri);
  if (!ok) {
    Err err = Err::Plain(e ? e->message : "no application opens it");
    g_clear_error(&e);
    return Fail(err);
  }
  return {};
}

std::shared_ptr<commands::Native> NewDesktopNative(DesktopShell& shell) {
  return std::make_shared<DesktopNative>(shell);
}

}  // namespace qv::desktop
