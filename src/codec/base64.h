#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding), the one decoder of the program.
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::codec {

// Decodes text; CR and LF are skipped. A failure names the offset of the first byte that is
// not valid base64: "illegal base64 data at input byte 4".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qv::codec
