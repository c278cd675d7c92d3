#pragma once
// What a support report says about the machine.
#include <string>
#include <string_view>

#include "config/platform.h"

namespace qv::config {

// PRETTY_NAME of an os-release file (quotes and escapes removed), for example
// "Debian GNU/Linux 12 (bookworm)"; "unknown" when the file or the entry is missing or empty.
std::string SystemVersion(std::string_view osRelease = platform::kOsReleaseFile);

}  // namespace qv::config
