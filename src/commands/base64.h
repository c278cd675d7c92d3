#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required), as the interface sends files and
// images. Line breaks (CR, LF) anywhere are skipped.
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::commands {

// The decoded bytes, or a plain failure "illegal base64 data at input byte N" naming the
// offset of the first byte that is not valid there (an incomplete last group: its start).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qv::commands
