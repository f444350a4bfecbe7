#include "base/quote.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, MatchesGoQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\"\\", R"("\"\\")"},
      {"'", R"("'")"},
      {std::string("\x00\x04\x1b", 3), R"("\x00\x04\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"abc\xff" "def", R"("abc\xffdef")"},
      // Printable non-ASCII letters, marks and symbols stay as they are.
      {"çğıöşü ÇĞİÖŞÜ", "\"çğıöşü ÇĞİÖŞÜ\""},
      {"e\u0301", "\"e\u0301\""},
      {"\u263a \U0001F600 \u00b5", "\"\u263a \U0001F600 \u00b5\""},
      {"\ufffd", "\"\ufffd\""},  // a real U+FFFD is printable
      // Spaces other than the ASCII blank are not printable.
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},
      {"\u0085", R"("\u0085")"},
      // Format, private-use and unassigned code points.
      {"\u200b\ufeff\u202e", R"("\u200b\ufeff\u202e")"},
      {"\ue000", R"("\ue000")"},
      {"\u0378", R"("\u0378")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      // Invalid UTF-8: overlong forms, surrogates, truncated sequences and
      // stray continuation bytes are escaped byte by byte.
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82" "A", R"("\xe2\x82A")"},
      {"\x80\xbf", R"("\x80\xbf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xf5", R"("\xf5")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

TEST(Quote, IsPrintRune) {
  for (char32_t r : {U' ', U'a', U'~', U'ş', U'İ', U'\u0301', U'€', U'\U0001F600'}) {
    EXPECT_TRUE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  }
  // Controls, non-ASCII spaces, the soft hyphen (a format character),
  // surrogates and values beyond Unicode are not printable.
  for (char32_t r : {U'\t', U'\n', char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0}, char32_t{0xAD}, char32_t{0x2028},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrintRune(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace zelvora
