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

TEST(HostPort, ParseURLHostReadsTheWholeAuthority) {
  struct Case {
    std::string url;
    std::string scheme, host, hostname;
  };
  const Case cases[] = {
      {"https://example.com/m.json", "https", "example.com", "example.com"},
      {"HTTP://LocalHost:8080", "HTTP", "LocalHost:8080", "LocalHost"},
      {"http://[::1]:9000/x?y#z", "http", "[::1]:9000", "::1"},
      {"//cdn.example.com/z", "", "cdn.example.com", "cdn.example.com"},
      {"http://u:p@127.0.0.1:81/z", "http", "127.0.0.1:81", "127.0.0.1"},
      {"http://h:/z", "http", "h:", "h"},
      // The parser underneath stops at the IPv4 address; the host goes on.
      {"http://127.0.0.1.attacker.example/m.json", "http", "127.0.0.1.attacker.example", "127.0.0.1.attacker.example"},
      {"http://127.0.0.1x?q", "http", "127.0.0.1x", "127.0.0.1x"},
      {"http://u@127.0.0.1.evil:8080#f", "http", "127.0.0.1.evil:8080", "127.0.0.1.evil"},
  };
  for (const Case& c : cases) {
    auto u = ParseURLHost(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->hostname, c.hostname) << c.url;
  }
  for (const char* bad : {"", "example.com/m.json", "/m.json", "https:///m", "https://:80/m", "https://exa mple.com/",
                          "http://h:abc/", "http://[::1/", "http://[::1]x/", "mailto:a@b"}) {
    EXPECT_FALSE(ParseURLHost(bad).has_value()) << bad;
  }
}

TEST(RedactURL, HidesThePasswordUpToTheLastAtBeforeThePath) {
  struct Case {
    std::string url, want;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com/m.json", "https://example.com/m.json"},
           {"https://kim:parola@example.com/m.json", "https://kim:xxxxx@example.com/m.json"},
           {"ws://kim:p@ss@relay.example/a?x=@", "ws://kim:xxxxx@relay.example/a?x=@"},
           {"https://belirteç@example.com/", "https://xxxxx@example.com/"},
           {"https://example.com/a@b", "https://example.com/a@b"},
           {"a@b://c:d@e", "a@b://c:d@e"},
           {"example.com/kim:p@x", "example.com/kim:p@x"},
       }) {
    EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace zelvora
