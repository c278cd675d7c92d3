#pragma once
// Standard base64 (RFC 4648 alphabet with padding), the encoding JSON carries bytes in.
#include <optional>
#include <string>
#include <string_view>

namespace qv::json {

// The bytes of standard, padded base64; none for anything else (white space included).
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace qv::json
