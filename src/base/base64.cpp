/*
 * Converts between bytes and padded base64 text, three bytes to four characters, by way of a
 * 24-bit value filled from the top. Decoding is strict and returns no partial result.
 */
#include "base/base64.h"

#include <cstdint>

namespace zelvora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 also covers '=', so padding in a digit position is rejected like a foreign character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes are left, padded with zero bits. The single byte 0x4D gives "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // A non-empty text has at least four characters here, so the second to last exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may hold padding. "====" still fails, because its first two places must
    // be digits.
    const size_t digits = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int s = 0;
      if (j < digits) {
        s = sextet(text[i + j]);
        if (s < 0) return std::nullopt;
      } else if (text[i + j] != '=') {
        return std::nullopt;
      }
      v = v << 6 | static_cast<uint32_t>(s);
    }
    // Two digits carry one byte, three carry two: in "TQ==", 19 and 16 give 0x4D.
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (digits >= 3) out.push_back(static_cast<unsigned char>(v >> 8));
    if (digits == 4) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

}  // namespace zelvora
