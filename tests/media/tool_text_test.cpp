/*
 * Checks the helpers that condense a tool's output into one short line for an error message, and
 * the context that bounds a tool's run. The writer keeps the end of a stream of any length, and
 * its Tail gives the same kind of joined line as lastLines.
 */
#include "media/tool_command.h"
#include "media/tool_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::media {
namespace {

// Blank lines do not count towards the limit, and a bare carriage return ends a line, so progress
// output splits into its steps.
TEST(LastLines, Cases) {
  EXPECT_EQ(lastLines("", 5), "(çıktı yok)");
  EXPECT_EQ(lastLines(" \n\r\n\t\n", 5), "(çıktı yok)");
  EXPECT_EQ(lastLines("a\n\nb\n \nc\nd\n\ne\nf\n\ng\n", 5), "c | d | e | f | g");
  EXPECT_EQ(lastLines("frame=1\rframe=2\rhata: bozuk\n", 2), "frame=2 | hata: bozuk");
  EXPECT_EQ(lastLines("  tek satır  ", 5), "tek satır");
}

TEST(LastLines, CutsLongTextAtACharacter) {
  // 399 two-byte letters and one ASCII byte: 799 bytes, then "ş" spans 799-800.
  std::string text = std::string(1, 'a');
  for (int i = 0; i < 450; ++i) text += "ş";
  const std::string got = lastLines(text, 5);
  EXPECT_EQ(got, std::string(1, 'a') + [] {
    std::string s;
    for (int i = 0; i < 399; ++i) s += "ş";
    return s;
  }() + "…");
  EXPECT_EQ(got.size(), 799 + std::string("…").size());
}

TEST(CutUTF8, KeepsExactlyMaxAndCutsBeyond) {
  EXPECT_EQ(cutUTF8(std::string(800, 'x'), 800), std::string(800, 'x'));
  EXPECT_EQ(cutUTF8(std::string(801, 'x'), 800), std::string(800, 'x') + "…");
  // A three-byte character across the limit is left out whole.
  const std::string text = std::string(799, 'x') + "€" + "y";
  EXPECT_EQ(cutUTF8(text, 800), std::string(799, 'x') + "…");
}

TEST(TailWriter, KeepsTheLastBytes) {
  tailWriter w(8192);
  std::string big(10000, 'a');
  // The cycling letters make a window taken from the wrong offset differ from the expected one.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(w.Write(big), 10000u);
  EXPECT_EQ(w.Bytes(), big.substr(10000 - 8192));
  tailWriter small(10);
  small.Write("12345");
  small.Write("67890abc");
  // 13 bytes went into room for 10, so the oldest three, "123", are gone.
  EXPECT_EQ(small.Bytes(), "4567890abc");
  tailWriter lines(64);
  lines.Write("ilk\n\nikinci\r\n");
  lines.Write("son satır\n");
  EXPECT_EQ(lines.Tail(2), "ikinci | son satır");
}

TEST(WithTimeout, EndsAfterItsTimeOrWithItsParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [limited, release] = withTimeout(parent, std::chrono::milliseconds(20));
  limited.Wait();
  EXPECT_TRUE(Is(limited.Err(), ErrDeadlineExceeded));
  release();
  // Zero means no time limit, yet the context still ends with its parent.
  auto [open, release2] = withTimeout(parent, Duration::zero());
  EXPECT_FALSE(open.Deadline().has_value());
  EXPECT_FALSE(open.Done());
  cancel();
  EXPECT_TRUE(Is(open.Err(), ErrCanceled));
  release2();
}

}  // namespace
}  // namespace zelvora::media
