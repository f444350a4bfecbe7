#include "base/strings.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

TEST(Strings, TrimSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\r\nx\r\n", "x"},
      {"\u0085\u00a0x\u00a0\u0085", "x"},
      {"\u3000\u2000\u200a\u2028\u2029\u202f\u205f\u1680x\u3000", "x"},
      {" ğ ", "ğ"},
      // Not white space: zero-width space, BOM, the Mongolian vowel separator.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180ex", "\u180ex"},
      // Invalid bytes stop the trim, as does a truncated sequence at the end.
      {" \xff ", "\xff"},
      {" x\xe3\x80", "x\xe3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, JoinAndAffixes) {
  EXPECT_EQ(Join({}, ", "), "");
  EXPECT_EQ(Join({"a"}, ", "), "a");
  EXPECT_EQ(Join({"a", "", "c"}, "\n  - "), "a\n  - \n  - c");
  EXPECT_TRUE(HasPrefix("wss://x", "wss://"));
  EXPECT_FALSE(HasPrefix("ws", "wss://"));
  EXPECT_TRUE(HasSuffix("a.jpg", ".jpg"));
  EXPECT_FALSE(HasSuffix("a.jpeg", ".jpg"));
  EXPECT_EQ(AsciiLower("HTTPS://Ç.EXAMPLE"), "https://Ç.example");
}

TEST(Strings, Utf8Decoding) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"aç€\U0001F600", true},
      {"\xed\x9f\xbf", true},   // U+D7FF, last before the surrogates
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xc0\xaf", false},       // overlong '/'
      {"\xe0\x80\xaf", false},   // overlong
      {"\xed\xa0\x80", false},   // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},       // truncated
      {"\x80", false},           // stray continuation
      {"\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;

  DecodedRune d = DecodeRune("€x");
  EXPECT_EQ(d.rune, U'€');
  EXPECT_EQ(d.size, 3);
  EXPECT_TRUE(d.valid);
  d = DecodeRune("\xe2\x82x");
  EXPECT_EQ(d.rune, char32_t{0xFFFD});
  EXPECT_EQ(d.size, 1);
  EXPECT_FALSE(d.valid);
  d = DecodeLastRune("x€");
  EXPECT_EQ(d.rune, U'€');
  EXPECT_EQ(d.size, 3);
  d = DecodeLastRune("x\x82\xac");  // continuation bytes with no lead byte
  EXPECT_FALSE(d.valid);
  EXPECT_EQ(d.size, 1);

  std::string out;
  for (char32_t r : {U'a', U'ş', U'€', U'\U0001F600', char32_t{0xD800}}) AppendRune(out, r);
  EXPECT_EQ(out, "aş€\U0001F600\ufffd");
}

TEST(EqualFold, AsciiLettersOnly) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Host", "Hosts"));
  EXPECT_FALSE(EqualFold("a-b", "a_b"));
  EXPECT_FALSE(EqualFold("\xc4\xb0", "i"));  // non-ASCII letters are not folded
  EXPECT_FALSE(EqualFold("@", "`"));         // 0x40 and 0x60 differ only in the case bit
}

TEST(EqualFoldUnicode, SimpleCaseFoldingCharacterByCharacter) {
  const std::pair<const char*, const char*> same[] = {
      {"Stable", "sTABLE"}, {"KARARLI", "kararli"}, {"ΣΟΦΙΑ", "σοφια"}, {"ς", "Σ"},
      {"\u212a", "k"},  // the Kelvin sign folds to k
      {"Ümit", "üMIT"},
      {"", ""},
      {"a\xff", "A\xfe"},  // both stand for U+FFFD
  };
  for (const auto& [a, b] : same) EXPECT_TRUE(EqualFoldUnicode(a, b)) << a << " " << b;
  const std::pair<const char*, const char*> differ[] = {
      {"stable", "stable "}, {"İ", "i"}, {"ı", "i"}, {"KARARLI", "kararlı"}, {"ß", "ss"}, {"beta", "bet"},
  };
  for (const auto& [a, b] : differ) EXPECT_FALSE(EqualFoldUnicode(a, b)) << a << " " << b;
}

}  // namespace
}  // namespace zelvora
