#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required): the one codec of the program, for
// files and images the interface sends and for the updater's key and signature texts.
#include <string>
#include <string_view>

#include "apperr/err.h"

namespace qv::json {

// The decoded bytes, or a plain failure "illegal base64 data at input byte N" naming the
// offset of the first byte that is not valid there (an incomplete last group: its start).
// Line breaks (CR, LF) anywhere are skipped.
Result<std::string> Base64Decode(std::string_view text);
// Padded standard base64 of bytes.
std::string Base64Encode(std::string_view bytes);

}  // namespace qv::json
