// Lower-case hexadecimal text of bytes and its reading back, for digests,
// signatures and content keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

// Two lower-case digits per byte.
std::string HexEncode(std::span<const unsigned char> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The bytes of an even-length text of hexadecimal digits of either case;
// nullopt for anything else.
std::optional<std::vector<unsigned char>> HexDecode(std::string_view text);

}  // namespace zelvora
