#pragma once
// Mail drafts through xdg-email: a new message with subject, body, one attached file and,
// when known, one recipient, opened in the user's mail program for review.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/err.h"

namespace qv::docs {

// Opens the draft. The programs run with argument lists, never through a shell. Failures:
// `io` "file error: …" when xdg-email (or xdg-mime) cannot be started; `internal` with
// xdg-email's trimmed standard error when it ends with a non-zero status, and when the
// default mail program is one that xdg-email cannot hand an attachment to (it would open the
// draft without the file and still report success).
Status MailDraft(const std::optional<std::string>& to, std::string_view subject, std::string_view body,
                 std::string_view attachmentPath);

// The arguments given to xdg-email after its name.
std::vector<std::string> MailDraftArgs(const std::optional<std::string>& to, std::string_view subject,
                                       std::string_view body, std::string_view attachmentPath);

// Whether xdg-email attaches files for this mailto handler (a desktop file id such as
// "thunderbird.desktop", as `xdg-mime query default x-scheme-handler/mailto` prints it).
bool HandlerTakesAttachments(std::string_view desktopId);

// How long MailDraft waits for xdg-email; a mail program it started in the foreground may
// keep it running, so after this the draft counts as opened and the child is reaped later.
inline constexpr auto kMailWait = std::chrono::seconds(10);

}  // namespace qv::docs
