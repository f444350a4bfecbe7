// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora {

// Removes leading and trailing white space as Unicode defines it (ASCII
// blanks, tabs, line breaks, U+0085, U+00A0 and the other space separators).
std::string_view TrimSpace(std::string_view s);

// Joins parts with sep between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// True when a and b are equal under Unicode simple case folding, character
// by character ("Stable" and "stable", "ΣΟΦΙΑ" and "σοφια"); a byte that is
// not valid UTF-8 stands for U+FFFD.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// ASCII lower case; bytes >= 0x80 are left alone.
std::string AsciiLower(std::string_view s);

// True when a and b are equal with ASCII letters compared regardless of case
// (header names, URL schemes, extensions); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// A base-10 int64 with an optional leading + or - and nothing around it
// (leading zeros allowed); nullopt for anything else, overflow included.
std::optional<int64_t> ParseInt64(std::string_view s);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// One rune decoded from UTF-8. An invalid or truncated sequence gives
// U+FFFD with size 1 and valid false (so callers step over one byte); an empty
// input gives size 0. Overlong forms, surrogates and values above U+10FFFF
// are invalid.
struct DecodedRune {
  char32_t rune;
  int size;
  bool valid;
};
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, by the same rules.
DecodedRune DecodeLastRune(std::string_view s);
// Appends r as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// White space as Unicode defines it (the runes TrimSpace removes).
bool IsSpaceRune(char32_t r);

}  // namespace zelvora
