#include "base/unicode.h"

#include <gtest/gtest.h>

#if __has_include(<unicode/uchar.h>)
#include <unicode/uchar.h>
#define ZV_TEST_AGAINST_ICU 1
#endif

namespace zelvora {
namespace {

TEST(UnicodeTest, NamedCases) {
  struct Case {
    char32_t r;
    bool graphic;
    char32_t folded;
  };
  const Case cases[] = {
      {U'a', true, U'a'},         {U'A', true, U'a'},          {U'İ', true, U'İ'},  // dotted capital I keeps itself
      {U'ı', true, U'ı'},         {U'Ş', true, U'ş'},          {U'K', true, U'k'},  // the Kelvin sign
      {U'ß', true, U'ß'},         {U' ', false, U' '},         {0x00A0, false, 0x00A0},
      {0x0301, true, 0x0301},     {0x200B, false, 0x200B},     {0xE000, false, 0xE000},
      {0x10FFFF, false, 0x10FFFF}, {0x110000, false, 0x110000}, {0x1F600, true, 0x1F600},
      {0x10400, true, 0x10428},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGraphicRune(c.r), c.graphic) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(SimpleFold(c.r), c.folded) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(UnicodeTest, WordRunesAndLowercase) {
  struct Case {
    char32_t r;
    bool word;
    char32_t lower;
  };
  const Case cases[] = {
      {U'a', true, U'a'},   {U'Z', true, U'z'},     {U'7', true, U'7'},   {U'_', false, U'_'},
      {U'-', false, U'-'},  {U'İ', true, U'i'},     {U'I', true, U'i'},   {U'Ş', true, U'ş'},
      {U'ğ', true, U'ğ'},   {0x0301, false, 0x0301}, {0x0663, true, 0x0663},  // an Arabic-Indic three
      {0x00BD, false, 0x00BD},  // ½ is a number, not a decimal digit
      {0x2160, false, 0x2170},  // Roman numeral one: Nl, with a lowercase
      {0x10400, true, 0x10428}, {0x110000, false, 0x110000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWordRune(c.r), c.word) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(ToLowerRune(c.r), c.lower) << std::hex << static_cast<uint32_t>(c.r);
  }
}

#ifdef ZV_TEST_AGAINST_ICU
// The built-in tables answer as ICU does for every code point.
TEST(UnicodeTest, SameAsIcuForEveryCodePoint) {
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int differ = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && differ < 10; ++c) {
    const bool graphic = (U_GET_GC_MASK(c) & kGraphic) != 0;
    const auto folded = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    const bool word = u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
    const auto lower = static_cast<char32_t>(u_tolower(c));
    const auto r = static_cast<char32_t>(c);
    if (IsGraphicRune(r) != graphic || SimpleFold(r) != folded || IsWordRune(r) != word || ToLowerRune(r) != lower) {
      ADD_FAILURE() << "U+" << std::hex << c << " differs from ICU: run scripts/gen-unicode-tables";
      ++differ;
    }
  }
}
#endif

}  // namespace
}  // namespace zelvora
