/*
 * Checks the encoder and the strict decoder against known pairs in both directions, then the
 * decoder against texts it must refuse with nullopt.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RFC4648Vectors) {
  // The last pair reaches the two symbols beyond letters and digits: fb ff splits into 62, 63 and
  // 60, giving +, / and 8.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Base64Encode(bytes(plain)), coded);
    EXPECT_EQ(Base64Decode(coded), bytes(plain)) << coded;
  }
}

TEST(Base64, RefusesAnythingButPaddedStandardText) {
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-_", "Zm9vYg=a",
                          "Zg=\x00"}) {
    EXPECT_EQ(Base64Decode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelvora
