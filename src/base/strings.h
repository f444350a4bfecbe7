// Small text helpers shared by every subsystem.
#pragma once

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

// ASCII lower case; bytes >= 0x80 are left alone.
std::string AsciiLower(std::string_view s);

// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace zelvora
