/*
 * Decodes, encodes, trims, compares and parses text. DecodeRune is the base of the Unicode-aware
 * helpers: they advance by the size it reports, which is at least 1 for non-empty input, so their
 * loops end even on malformed bytes. The functions keep no state; the view TrimSpace returns
 * points into the caller's text and must not outlive it.
 */
#include "base/strings.h"

#include <charconv>

#include "base/unicode.h"

namespace zelvora {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The first byte decides the length and the allowed range of the second; each later byte adds six
// bits. "ş" is C5 9F: C5 leaves 5, and 5 shifted by six bits plus 1F gives U+015F.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kRuneError, 1, false};
  int n;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they fall through to bad, as do stray
  // continuation bytes and anything above F4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  // Must come before the reads below, which index up to n - 1.
  if (s.size() < static_cast<size_t>(n)) return bad;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  r = (r << 6) | (b1 & 0x3F);
  for (int i = 2; i < n; i++) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n, true};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0, false};
  size_t end = s.size();
  if (static_cast<unsigned char>(s[end - 1]) < 0x80) return {static_cast<unsigned char>(s[end - 1]), 1, true};
  // Step back over at most three continuation bytes to the rune's first byte.
  size_t start = end - 1;
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsContinuation(static_cast<unsigned char>(s[start]))) start--;
  DecodedRune d = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end of s. In "a\x80" the step back reaches 'a', which
  // covers only the first byte, so the last byte is reported as invalid on its own.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1, false};
  return d;
}

// Replacing unencodable values first means the output is always well-formed UTF-8.
void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go into the first byte, then six bits into each
    // of the next two.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// White space as Unicode's White_Space property defines it.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Trims from the front, then from the back. An invalid byte stops the trimming and is kept.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRune(s);
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Sizes are not compared first, because runes that fold together can differ in length: the Kelvin
// sign U+212A takes three bytes and folds to the one-byte 'k'. Each side therefore advances by its
// own rune's size, and both must run out together.
bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune x = DecodeRune(a), y = DecodeRune(b);
    if (x.rune != y.rune && SimpleFold(x.rune) != SimpleFold(y.rune)) {
      return false;
    }
    a.remove_prefix(x.size);
    b.remove_prefix(y.size);
  }
  return a.empty() && b.empty();
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes a '-' but no '+', so the plus is removed by hand; without the second test
  // "+-5" would then pass as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Parsing must use up the whole text: "12a" stops after 12 and is refused, and
  // 9223372036854775808 is refused through ec as out of range.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zelvora
