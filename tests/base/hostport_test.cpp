#include "base/hostport.h"

#include <gtest/gtest.h>

namespace zelvora {
namespace {

TEST(HostPort, IsLoopbackHostAcceptsOnlyLoopbackLiteralsAndLocalhost) {
  for (const char* h : {"localhost", "LocalHost", "LOCALHOST", "::1", "127.0.0.1", "127.0.0.2", "127.255.1.9",
                        "127.0.0.0", "127.255.255.255", "127.10.200.0"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {
           "",
           // Names that only begin like a loopback address resolve wherever
           // their owner wants.
           "127.0.0.1.attacker.example", "127.0.0.2.evil.com", "127.0.0.1x", "127.0.0.1.", "127.example.com",
           "127.", "localhost.example.com", "localhost.", "localhostx",
           // Not in 127.0.0.0/8.
           "10.0.0.5", "128.0.0.1", "126.255.255.255", "0.0.0.0",
           // Forms some resolvers read differently: short, octal, hexadecimal,
           // out of range, padded.
           "127.1", "127.0.1", "0177.0.0.1", "127.0.0.01", "0x7f.0.0.1", "127.0.0.256", "1127.0.0.1",
           "127.0.0.1.1", "127..0.1", ".127.0.0.1", " 127.0.0.1", "127.0.0.1 ", "127.0.0.-1", "127.0.0.+1",
           // IPv6: only the short loopback spelling, without brackets; mapped
           // and long forms are not taken.
           "0:0:0:0:0:0:0:1", "[::1]", "::1%lo", "::ffff:127.0.0.1", "::2",
       }) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace zelvora
