// Standard base64 (RFC 4648, the alphabet with "+" and "/", "=" padding), for
// signatures and keys that travel as text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

std::string Base64Encode(std::span<const unsigned char> bytes);

// The bytes of a padded base64 text; nullopt for anything else: a length that
// is not a multiple of four, missing or misplaced padding, a character outside
// the alphabet (white space and line breaks included). Bits below the last
// whole byte are ignored, as common decoders do.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text);

}  // namespace zelvora
