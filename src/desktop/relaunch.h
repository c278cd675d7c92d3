#pragma once
// Starting the program again once this process has ended.
#include <chrono>
#include <string>

#include "apperr/err.h"

namespace qv::desktop {

// Forks a watcher that waits until this process has ended, then at least `delay` more, closes
// every inherited descriptor and starts `path` with itself as its one argument (an argument
// vector: no shell reads the path). Waiting for the end matters: while this copy holds the
// single-instance name, a new one would only hand over to it and exit.
Status RelaunchAfterExit(const std::string& path, std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace qv::desktop
