#pragma once
// Checks an update archive against a minisign signature made by the maker's key.
#include <array>
#include <string_view>

#include "apperr/err.h"

namespace qv::updater {

// Valid when the signature text (base64 of a minisign signature file) was made over the archive
// ("Ed") or its BLAKE2b-512 digest ("ED") by the key of keyText (base64 of a minisign public-key
// file), and its trusted comment carries the key's global signature.
Status Verify(std::string_view archive, std::string_view signatureText, std::string_view keyText);

// Unkeyed BLAKE2b with a 64-byte digest.
std::array<unsigned char, 64> Blake2b512(std::string_view bytes);

}  // namespace qv::updater
