#pragma once
// Desktop notifications over the session bus (org.freedesktop.Notifications), through GIO.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::desktop {

class BusNotifications {
 public:
  // onClick runs when one of our notifications is clicked ("default" action), in the main
  // context that is the default one of the thread which first reaches the bus (without a
  // thread-default context of its own: the process's main loop).
  explicit BusNotifications(std::function<void()> onClick);
  ~BusNotifications();
  BusNotifications(const BusNotifications&) = delete;
  BusNotifications& operator=(const BusNotifications&) = delete;

  // Posts title and body with a "default" action. Fails when no bus or no service answers.
  Status Send(std::string_view title, std::string_view body);
  // Whether a notification service answers its server information on the session bus.
  bool ServerAnswers();

 private:
  Result<GDBusConnection*> Bus();
  static void OnSignal(GDBusConnection*, const char* sender, const char* path, const char* iface, const char* signal,
                       GVariant* params, gpointer self);

  std::function<void()> onClick_;
  std::mutex mu_;  // guards everything below; never held across a bus call
  GDBusConnection* conn_ = nullptr;
  guint subAction_ = 0, subClosed_ = 0;
  std::set<uint32_t> ids_;  // ours, posted and not yet closed
  int markup_ = -1;         // whether the server reads markup in bodies; -1 not asked yet
};

}  // namespace qv::desktop

namespace qv::desktop {

// Shows path selected in the file manager (org.freedesktop.FileManager1.ShowItems on the session
// bus); when none answers, openFolder is asked to open the folder that holds it, and its
// failure is the error.
Status RevealInFileManager(std::string_view path, const std::function<Status(const std::string& folder)>& openFolder);

}  // namespace qv::desktop
