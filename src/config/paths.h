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

// The user's data is private on Linux, where ~/.local/share and ~/.local/state are not: the
// data, log, backup and attachment folders are 0700 and the files in them 0600. Modes are only
// ever narrowed, never widened.
//
// Makes dir with its missing parents (0700 for each one made). An existing dir that others may
// enter is narrowed to the owner's bits, and so are the files directly in it (links and files
// of other users are left alone).
Status MakePrivateDir(const std::string& dir);
// Narrows a file's mode to the owner's read and write bits; a missing file is no error.
void NarrowFile(const std::string& path);
// At start, before the database opens: the data folder and its backup and attachment folders,
// and the log folder, made private; crm.db made (empty, 0600) when missing, so that SQLite's
// -wal and -shm files, which take its mode, are private too.
Status MakeDataPrivate(const std::string& dataDir, const std::string& logDir);

// Joins parts with "/" and cleans the result (repeated separators, "." and "..").
std::string JoinClean(std::initializer_list<std::string_view> parts);

}  // namespace qv::config
