#pragma once
// Where the desktop program keeps its data and logs (XDG base directories).
#include <string>

#include "apperr/err.h"

namespace qv::config {

// QUORVANE_DATA_DIR when set and not empty, taken as written; otherwise
// $XDG_DATA_HOME/app.quorvane.desktop (default ~/.local/share/...).
std::string DataDir();
// DataDir() joined with "crm.db".
std::string DBPath();
// $XDG_STATE_HOME/app.quorvane.desktop (default ~/.local/state/...); no override.
std::string LogDir();
// A folder for files of this user alone (named copies of attachments): $XDG_RUNTIME_DIR/
// app.quorvane.desktop when XDG_RUNTIME_DIR is an absolute path, else dataDir/tmp. Never the
// shared temporary folder, where another user could plant files or links first.
std::string PrivateTempDir(std::string_view dataDir);
// The folder of the product's earlier name, beside the data folder.
std::string LegacyDataDir();

// Moves the legacy data folder to the current name once; a no-op when
// QUORVANE_DATA_DIR is set or when the current folder already exists.
Status MigrateLegacyData();

// The program's own executable, resolved from /proc/self/exe the first time it is asked (start-up
// asks at once) and the same for the whole run: after an update swapped the program's folder,
// the link names the old, moved file, while this still names the installed program.
Result<std::string> ProgramPath();

// Joins parts with "/" and cleans the result (repeated separators, "." and "..").
std::string JoinClean(std::initializer_list<std::string_view> parts);

}  // namespace qv::config
