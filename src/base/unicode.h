// The Unicode facts the program needs, from tables built into the program
// (unicode_tables.inc, generated from ICU and checked against it for every
// code point by the tests), so that no part of the program needs a Unicode
// library on any system. Pure functions, safe from any thread.
#pragma once

namespace zelvora {

// Whether r is in one of the general categories L, M, N, P or S (letters,
// marks, numbers, punctuation, symbols); false beyond U+10FFFF.
bool IsGraphicRune(char32_t r);

// The simple case folding of r (Unicode's CaseFolding C and S mappings): "A"
// and "a" both give "a", "İ" gives itself; r itself when it has none.
char32_t SimpleFold(char32_t r);

// Whether r is a letter (general category L) or a decimal digit (Nd): what
// search words are made of.
bool IsWordRune(char32_t r);

// The simple lowercase mapping of r ("İ" gives "i", "I" gives "i"); r itself
// when it has none.
char32_t ToLowerRune(char32_t r);

}  // namespace zelvora
