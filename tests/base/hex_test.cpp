#include "base/hex.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexEncode(std::string_view()), "");

  auto bytes = HexDecode("007F80fF");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<unsigned char>{0x00, 0x7f, 0x80, 0xff}));
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 00", "00 "}) EXPECT_FALSE(HexDecode(bad)) << bad;
  EXPECT_TRUE(HexDecode("") && HexDecode("")->empty());
}

}  // namespace
}  // namespace zelvora
