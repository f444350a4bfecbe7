/*
 * Checks service-name lookup against the machine's own services database, skipping where that file
 * is absent; unlisted and empty names must give no port instead of zero.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zelvora::platform {
namespace {

TEST(LookupTcpPort, KnownNamesFromTheServicesDatabase) {
  if (!std::filesystem::exists("/etc/services")) GTEST_SKIP() << "no /etc/services";
  EXPECT_EQ(LookupTcpPort("http"), std::optional<uint16_t>(80));
  EXPECT_EQ(LookupTcpPort("https"), std::optional<uint16_t>(443));
  EXPECT_EQ(LookupTcpPort("böyle-bir-hizmet-yok"), std::nullopt);
  EXPECT_EQ(LookupTcpPort(""), std::nullopt);
}

}  // namespace
}  // namespace zelvora::platform
