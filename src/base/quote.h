// Quoting of texts for messages and log records, byte-compatible with Go's %q:
// double quotes around the text; printable runes (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stay as they are; \a \b \f \n \r \t \v,
// \\ and \" are escaped; invalid UTF-8 bytes, other C0 controls and DEL become
// \xNN; other non-printable runes become \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace zelvora {

std::string Quote(std::string_view s);

// True for the runes that Quote leaves as they are (Go's strconv.IsPrint).
bool IsPrintRune(char32_t r);

}  // namespace zelvora
