/*
 * Covers reading version numbers and ordering them, from whole versions down to single pre-release
 * fields. Reading is lenient about outer blanks, a leading "v" and build metadata, and strict
 * about the three numbers. Comparison builds on the same parser, so its errors carry the same
 * texts.
 */
#include "selfupdate/semver.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {
namespace {

TEST(ParseVersion, ReadsLenientFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result, or the error text
  };
  // Quoting the input makes control bytes visible in the message. Blank input has a message of its
  // own without a quoted part.
  auto bad = [](std::string_view text, std::string_view what) {
    return fmt::format("sürüm numarası okunamadı ({}): {}", Quote(text), what);
  };
  // A leading "+" is read as a sign, not as the start of build metadata. The largest accepted
  // number is 2^63 - 1, and one more is refused instead of wrapping. "1.2." has three parts, the
  // last one empty, so it fails as a number rather than on the count. Build metadata is dropped
  // from the result but still checked for blanks.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"  v0.2.3\t", "0.2.3"},
      {"+1.2.3", "1.2.3"},
      {"1.2.3-rc.1+build.7", "1.2.3-rc.1"},
      {"1.2.3+a", "1.2.3"},
      {"1.2.3-alpha..x", "1.2.3-alpha..x"},  // pre-release fields are never checked
      {"9223372036854775807.0.0", "9223372036854775807.0.0"},
      {"v", "sürüm numarası okunamadı: boş"},
      {"   ", "sürüm numarası okunamadı: boş"},
      {"V1.2.3", bad("V1.2.3", "\"V1\" sayı değil")},
      {"1.2", bad("1.2", "MAJOR.MINOR.PATCH bekleniyor")},
      {"1.2.3.4", bad("1.2.3.4", "MAJOR.MINOR.PATCH bekleniyor")},
      {"01.2.3", bad("01.2.3", "\"01\" sayı değil")},
      {"1.-2.3", bad("1.-2.3", "MAJOR.MINOR.PATCH bekleniyor")},  // the "-" starts the pre-release
      {"1.2.x", bad("1.2.x", "\"x\" sayı değil")},
      {"1.2.", bad("1.2.", "\"\" sayı değil")},
      {"1.2.3-", bad("1.2.3-", "önsürüm etiketi boş")},
      {"1.2.3-+meta", bad("1.2.3-+meta", "önsürüm etiketi boş")},
      {"9223372036854775808.0.0", bad("9223372036854775808.0.0", "\"9223372036854775808\" sayı değil")},
      // A blank or control byte inside the text: in a pre-release field it
      // would order "rc.1 " above "rc.2".
      {"1.0.0-rc.1 +build", bad("1.0.0-rc.1 +build", "boşluk ya da denetim karakteri içeremez")},
      {"1.0.0-rc 1", bad("1.0.0-rc 1", "boşluk ya da denetim karakteri içeremez")},
      {"1.0.0+a b", bad("1.0.0+a b", "boşluk ya da denetim karakteri içeremez")},
      {"1.0.0-rc.\x7f", bad("1.0.0-rc.\x7f", "boşluk ya da denetim karakteri içeremez")},
  };
  for (const Case& c : cases) {
    auto v = ParseVersion(c.text);
    if (v) {
      EXPECT_EQ(v->String(), c.want) << c.text;
    } else {
      EXPECT_EQ(v.error().text(), c.want) << c.text;
      EXPECT_TRUE(Is(v.error(), ErrBadVersion)) << c.text;
    }
  }
}

TEST(Compare, FollowsSemanticVersionPrecedence) {
  // Listed in ascending order, so the position alone gives the expected result for every pair in
  // both directions. beta.2 before beta.11 and 2.0.0 before 10.0.0 would fail if numbers were
  // compared as text.
  const std::vector<std::string> chain = {
      "0.9.9",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",  "1.0.0-rc.1",   "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0",
      "10.0.0",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      auto c = CompareVersions(chain[i], chain[j]);
      ASSERT_TRUE(c.has_value()) << chain[i] << " " << chain[j];
      EXPECT_EQ(*c, i < j ? -1 : (i > j ? 1 : 0)) << chain[i] << " vs " << chain[j];
    }
  }
  // Versions with different texts may be equal: leading zeros, build metadata and the "v" do not
  // count.
  EXPECT_EQ(CompareVersions("1.0.0-rc.01", "1.0.0-rc.1"), 0);
  EXPECT_EQ(CompareVersions("1.2.3+a", "1.2.3+b"), 0);
  EXPECT_EQ(CompareVersions("v1.2.3", "1.2.3"), 0);
  EXPECT_EQ(CompareVersions("1.0.0-rc.-1", "1.0.0-rc.0"), -1);  // negative numeric fields compare by value
}

TEST(Compare, PreFieldsRankNumbersBelowWords) {
  // Two numbers compare by value, a number ranks below a word, and two words compare byte by byte.
  // The empty field counts as a word and sorts before longer ones.
  EXPECT_EQ(cmpPreField("2", "11"), -1);
  EXPECT_EQ(cmpPreField("11", "2"), 1);
  EXPECT_EQ(cmpPreField("007", "7"), 0);
  EXPECT_EQ(cmpPreField("9", "a"), -1);
  EXPECT_EQ(cmpPreField("a", "9"), 1);
  EXPECT_EQ(cmpPreField("B", "a"), -1);  // bytes: upper case first
  EXPECT_EQ(cmpPreField("", "a"), -1);
  EXPECT_EQ(cmpPreField("x", "x"), 0);
}

TEST(CompareVersions, ReturnsTheFirstParseError) {
  // Both arguments are invalid here, and the error must be the one for the left.
  auto c = CompareVersions("1.x.0", "nope");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "sürüm numarası okunamadı (\"1.x.0\"): \"x\" sayı değil");
  c = CompareVersions("1.0.0", "nope");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "sürüm numarası okunamadı (\"nope\"): MAJOR.MINOR.PATCH bekleniyor");
}

}  // namespace
}  // namespace zelvora::selfupdate
