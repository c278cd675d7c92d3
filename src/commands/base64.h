#pragma once
// Standard base64 for the commands: the program's one decoder (json/base64.h).
#include "json/base64.h"

namespace qv::commands {

using json::Base64Decode;

}  // namespace qv::commands
