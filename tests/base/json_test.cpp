#include "base/json.h"

#include <functional>

#include <gtest/gtest.h>

namespace zelvora {
namespace {

std::string Enc(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(JSONString, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"I\xc5\x9f\xc4\xb1k \xe2\x82\xac \xf0\x9f\x98\x80", "\"I\xc5\x9f\xc4\xb1k \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Invalid UTF-8: one replacement per bad byte, the rest kept.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc5", R"("\ufffd")"},                          // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},      // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Enc(in), want);
}

TEST(JSONWriter, OrderNullsAndNesting) {
  JSONWriter w;
  w.BeginObject();
  w.Key("b").Int(-7);
  w.Key("a").StringOrNull(std::nullopt);
  w.Key("n").IntOrNull(std::nullopt);
  w.Key("v").IntOrNull(5);
  w.Key("ok").Bool(true);
  w.Key("list").BeginArray();
  w.BeginObject().Key("x").String("1").EndObject();
  w.BeginObject().EndObject();
  w.EndArray();
  w.Key("empty").StringList({});
  w.Key("words").StringList({"a", "b"});
  w.EndObject();
  EXPECT_FALSE(w.err());
  EXPECT_EQ(w.bytes(),
            R"({"b":-7,"a":null,"n":null,"v":5,"ok":true,"list":[{"x":"1"},{}],"empty":[],"words":["a","b"]})");
}

TEST(JSONWriter, MisuseIsAnEncodingFailure) {
  const std::pair<std::string, std::function<void(JSONWriter&)>> cases[] = {
      {"value without key", [](JSONWriter& w) { w.BeginObject().Int(1).EndObject(); }},
      {"two keys", [](JSONWriter& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); }},
      {"key in array", [](JSONWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); }},
      {"wrong end", [](JSONWriter& w) { w.BeginObject().EndArray(); }},
      {"left open", [](JSONWriter& w) { w.BeginObject().Key("a").BeginArray(); }},
      {"two top values", [](JSONWriter& w) { w.Int(1).Int(2); }},
  };
  for (const auto& [name, fn] : cases) {
    JSONWriter w;
    fn(w);
    EXPECT_TRUE(w.err()) << name;
  }
}

}  // namespace
}  // namespace zelvora
