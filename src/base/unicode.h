// The two Unicode facts base needs, from tables built into the program
// (unicode_tables.inc, generated from ICU and checked against it for every
// code point by the tests), so that base needs no Unicode library on any
// system. Pure functions, safe from any thread.
#pragma once

namespace zelvora {

// Whether r is in one of the general categories L, M, N, P or S (letters,
// marks, numbers, punctuation, symbols); false beyond U+10FFFF.
bool IsGraphicRune(char32_t r);

// The simple case folding of r (Unicode's CaseFolding C and S mappings): "A"
// and "a" both give "a", "İ" gives itself; r itself when it has none.
char32_t SimpleFold(char32_t r);

}  // namespace zelvora
