/*
 * Checks the URL helpers with literal inputs and expected outputs. A request target is split into
 * a decoded path and a raw query, then written back through EscapedPath and RequestURI, so one
 * table covers both directions. The other tests cover refusal messages, escaping, query lookup and
 * path cleaning.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace zelvora::http {
namespace {

TEST(ParseRequestURI, SplitsAndDecodes) {
  struct Case {
    std::string target, path, raw_query, escaped, request_uri;
    // Tells "/a?" from "/a": raw_query is empty for both, and RequestURI must still give the bare
    // question mark back.
    bool force_query;
  };
  const Case cases[] = {
      {"/api/v1/files?root=a&q=x", "/api/v1/files", "root=a&q=x", "/api/v1/files", "/api/v1/files?root=a&q=x", false},
      {"/a?", "/a", "", "/a", "/a?", true},
      {"/a%2Fb", "/a/b", "", "/a%2Fb", "/a%2Fb", false},
      {"/%41", "/A", "", "/%41", "/%41", false},
      // Bytes a path may not hold as sent are re-escaped for the canonical form.
      {"/files/\xc5\x9f", "/files/\xc5\x9f", "", "/files/%C5%9F", "/files/%C5%9F", false},
      {"/a b", "/a b", "", "/a%20b", "/a%20b", false},
      {"/x?a=1?b", "/x", "a=1?b", "/x", "/x?a=1?b", false},
      {"http://host:80/p?q=1", "/p", "q=1", "/p", "/p?q=1", false},
      {"*", "*", "", "*", "*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = ParseRequestURI(c.target);
    // Stops the test before u is dereferenced without a value.
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->force_query, c.force_query);
    // "/%41" decodes to "/A" yet must come back as "/%41", so the decoded path alone is not enough
    // to rebuild the escaped one.
    EXPECT_EQ(u->EscapedPath(), c.escaped);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

TEST(ParseRequestURI, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty url"},
      {"relative/path", "invalid URI for request"},
      {"/a%zz", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {std::string("/a\x01", 3), "net/url: invalid control character in URL"},
      {":x", "missing protocol scheme"},
  };
  for (const auto& [target, msg] : cases) {
    auto u = ParseRequestURI(target);
    ASSERT_FALSE(u) << target;
    EXPECT_EQ(u.error().text(), msg);
  }
}

TEST(Escaping, PathAndSegment) {
  EXPECT_EQ(PathEscape("I\xc5\x9f\xc4\xb1k.jpg"), "I%C5%9F%C4%B1k.jpg");
  EXPECT_EQ(PathEscape("a-_.~$&+:=@b"), "a-_.~$&+:=@b");
  EXPECT_EQ(PathEscape("a/b;c,d?e f\"g"), "a%2Fb%3Bc%2Cd%3Fe%20f%22g");
  // Slash and semicolon stay here, while PathEscape turns them into %2F and %3B because it treats
  // its input as one segment.
  EXPECT_EQ(EscapePath("/a/b;c?d"), "/a/b;c%3Fd");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  // Plus means a space only in a query; in a path it is literal.
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
}

TEST(ParseQuery, FirstValueWinsAndBadPairsAreSkipped) {
  auto v = ParseQuery("q=kedi+foto&root=a&root=b&bad=%zz&semi=1;2&empty=&flag&x=%C5%9F");
  EXPECT_EQ(v.Get("q"), "kedi foto");
  EXPECT_EQ(v.Get("root"), "a");
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  // Get gives "" for an empty value and for an absent key alike, so only Has separates them.
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("x"), "\xc5\x9f");
  EXPECT_EQ(v.Get("absent"), "");
}

TEST(CleanPath, Table) {
  // Dot-dot stops at the root, and a trailing slash survives, with doubled ones reduced to one.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/v1/health", "/api/v1/health"},
      {"//api//v1/health", "/api/v1/health"},
      {"/api/v1/./health", "/api/v1/health"},
      {"/api/v1/x/../health", "/api/v1/health"},
      {"/../../api", "/api"},
      {"/api/v1/health/", "/api/v1/health/"},
      {"/api/v1/health//", "/api/v1/health/"},
      {"api", "/api"},
      {"/a/..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace zelvora::http
