/*
 * Writes a text in double quotes by walking it rune by rune. Quote turns each undecodable byte
 * into a hex escape itself and passes valid runes to AppendEscaped, which keeps them, uses a short
 * escape or falls back to hex.
 */
#include "base/quote.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace zelvora {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and keeps leading zeros: 0xAD with four digits gives "00ad".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

void AppendEscaped(std::string& out, char32_t r) {
  // Both characters are printable, so they must be caught before the IsPrintRune test.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

}  // namespace

bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  return IsGraphicRune(r);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscaped(out, d.rune);
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace zelvora
