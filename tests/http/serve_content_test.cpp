/*
 * Drives ServeContent with real files and checks the Response it fills in: status, headers, stream
 * length and body bytes. The fixture writes files into a temporary tree with one fixed time, and
 * its Serve helper builds a Request, opens the file and hands back the finished Response. Drain
 * then reads the body, which happens after ServeContent has returned, so a test can change the
 * file in between. The last two tests run ServeContent as the handler of a Server on a loopback
 * port, to check framing on the wire and the use of handler threads.
 */
#include "http/serve_content.h"

#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "http/date.h"
#include "http/server.h"
#include "testing/raw_client.h"
#include "testing/temp_tree.h"

namespace zelvora::http {
namespace {

using namespace std::string_literals;

// The Last-Modified text in WholeFile and the old-style date in Preconditions spell out this same
// second, so a change here must be made there too. HTTP dates carry whole seconds, which makes one
// more or one less the nearest distinct date.
constexpr int64_t kMTime = 1700000000;

// Gives the same bytes for the same length, so a test can call it again for the expected body
// instead of keeping the file's text.
std::string Content(size_t n) {
  std::string s(n, '\0');
  // The i * 7 part alone repeats every 256 bytes; i / 251 shifts it, so a read from a wrong offset
  // shows up. Byte 0 is 0, while byte 256 is (1792 + 1) & 0xff = 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// The body the response would send.
Result<std::string> Drain(Response& w) {
  // Short answers may hold their text in body with no stream, so both forms are read through this
  // one helper.
  if (!w.stream) return w.body;
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = w.stream->Read(std::span<char>(buf, sizeof buf));
    // What was read before the failure is dropped: the caller gets either the whole body or the
    // error.
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Each test gets its own fixture object, and so starts from a fresh f.bin of 1000 bytes. The range
// numbers throughout depend on that size.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override { Write("f.bin", Content(1000)); }

  void Write(const std::string& name, const std::string& content) { tree_.File(name, content, kMTime); }

  // Ownership is shared because the body is read late: the pointer Serve passes is a temporary
  // that is gone when its statement ends, yet Drain still reads from the file afterwards.
  std::shared_ptr<const platform::File> Open(const std::string& name) {
    auto f = platform::OpenRead(tree_.Path(name));
    EXPECT_TRUE(f) << f.error().text();
    return std::make_shared<const platform::File>(std::move(*f));
  }

  // Serves f.bin (or another file) under the given request headers.
  Response Serve(std::vector<std::pair<std::string, std::string>> headers, std::string method = "GET",
                 Response w = Response(), std::optional<int64_t> modtime = kMTime, std::string name = "f.bin",
                 std::string display_name = "") {
    // The Response comes in by value, so a caller can preset headers such as ETag or Content-Type,
    // move it in and get the same one back filled.
    Request r;
    r.method = std::move(method);
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    Error err = ServeContent(w, r, display_name.empty() ? name : display_name, modtime, Open(name));
    // Holds for 304, 412 and 416 as well: those are answers, not errors. A case where ServeContent
    // itself fails has to call it directly, as NotARegularFile does.
    EXPECT_FALSE(err) << err.text();
    return w;
  }

  testing::TempTree tree_;
};

TEST_F(ServeContentTest, WholeFile) {
  Response w = Serve({});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/octet-stream");  // sniffed: .bin is not in the table
  EXPECT_FALSE(w.headers.Has("Content-Range"));
  // An entity tag comes from the caller alone; none is made up from the file's size or time.
  EXPECT_FALSE(w.headers.Has("ETag"));
  EXPECT_EQ(w.stream_length, 1000);
  EXPECT_EQ(Drain(w).value(), Content(1000));
}

// A file's time may be anything: one in the future is shown as now, one the
// date form cannot write is left out, and neither stops the file being served.
TEST_F(ServeContentTest, LastModifiedOfUnusualTimes) {
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  for (int64_t t : {int64_t{253402300800}, std::numeric_limits<int64_t>::max(), now() + 86400}) {
    // The clock is read on both sides of the call, so the check still holds when the second
    // changes while the answer is being built.
    const int64_t before = now();
    Response w = Serve({}, "GET", Response(), t);
    const int64_t after = now();
    EXPECT_EQ(w.status, 200) << t;
    auto shown = ParseHTTPDate(w.headers.Get("Last-Modified"));
    ASSERT_TRUE(shown) << t << " " << w.headers.Get("Last-Modified");
    EXPECT_GE(*shown, before) << t;
    EXPECT_LE(*shown, after) << t;
  }
  // Only times ahead of now are replaced by now. These lie far in the past, so they reach the date
  // formatter as they are and the header is dropped.
  for (int64_t t : {int64_t{-62135596801}, std::numeric_limits<int64_t>::min()}) {
    Response w = Serve({}, "GET", Response(), t);
    EXPECT_EQ(w.status, 200) << t;
    EXPECT_FALSE(w.headers.Has("Last-Modified")) << t;
    EXPECT_EQ(Drain(w).value(), Content(1000)) << t;
  }
}

TEST_F(ServeContentTest, ContentTypeFromCallerThenExtensionThenContent) {
  // The s suffix keeps the zero bytes. Built from a plain literal, the string would stop at the
  // first of them, after 8 of its 16 bytes.
  Write("pic", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s);
  Write("notes", "just text");
  // The text inside contradicts the name, which shows that the extension is tried before the
  // content, and that its case does not matter.
  Write("photo.JPG", "not really a jpeg");
  Write("empty", "");
  Response preset;
  // The bytes of pic sniff as PNG, so getting image/jpeg back proves that the caller's type is
  // kept.
  preset.headers.Set("Content-Type", "image/jpeg");
  EXPECT_EQ(Serve({}, "GET", std::move(preset), kMTime, "pic").headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(Serve({}, "GET", Response(), kMTime, "photo.JPG").headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(Serve({}, "GET", Response(), kMTime, "pic").headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(Serve({}, "GET", Response(), kMTime, "notes").headers.Get("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(Serve({}, "GET", Response(), kMTime, "empty").headers.Get("Content-Type"),
            "text/plain; charset=utf-8");
  // The name given, not the file's own, picks the type.
  EXPECT_EQ(Serve({}, "GET", Response(), kMTime, "notes", "clip.mp4").headers.Get("Content-Type"), "video/mp4");
}

// Each row gives request headers, the caller's tag, the method and the expected status. Rows with
// two headers pin the precedence: with tag "v1", If-None-Match "x" plus an If-Modified-Since equal
// to the file's time gives 200, although that date alone gives 304.
TEST_F(ServeContentTest, Preconditions) {
  const std::string at = FormatHTTPDate(kMTime).value();
  const std::string before = FormatHTTPDate(kMTime - 1).value();
  const std::string after = FormatHTTPDate(kMTime + 1).value();
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;  // set by the caller
    std::string method;
    int want;
  } cases[] = {
      {{{"If-Modified-Since", at}}, "", "GET", 304},
      {{{"If-Modified-Since", after}}, "", "GET", 304},
      {{{"If-Modified-Since", before}}, "", "GET", 200},
      {{{"If-Modified-Since", "Sunday, 14-Nov-23 22:13:20 GMT"}}, "", "GET", 304},
      {{{"If-Modified-Since", "garbage"}}, "", "GET", 200},
      {{{"If-Modified-Since", at}}, "", "HEAD", 304},
      {{{"If-Modified-Since", at}}, "", "POST", 200},  // only GET and HEAD are conditional on it
      {{{"If-Unmodified-Since", before}}, "", "GET", 412},
      {{{"If-Unmodified-Since", at}}, "", "GET", 200},
      {{{"If-Unmodified-Since", "garbage"}}, "", "GET", 200},
      {{{"If-Match", "\"x\""}}, "", "GET", 412},  // no entity tag: no tag matches
      {{{"If-Match", "*"}}, "", "GET", 200},
      {{{"If-Match", "\"v1\""}}, "\"v1\"", "GET", 200},
      {{{"If-Match", "\"a\", \"v1\""}}, "\"v1\"", "GET", 200},
      {{{"If-Match", "W/\"v1\""}}, "\"v1\"", "GET", 412},  // the comparison is strong
      {{{"If-Match", "\"v1\""}}, "W/\"v1\"", "GET", 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", before}}, "", "GET", 200},  // If-Match decides alone
      {{{"If-None-Match", "\"v1\""}}, "\"v1\"", "GET", 304},
      {{{"If-None-Match", "W/\"v1\""}}, "\"v1\"", "GET", 304},  // the comparison is weak
      {{{"If-None-Match", "\"x\", \"v1\""}}, "\"v1\"", "GET", 304},
      {{{"If-None-Match", "\"x\""}}, "\"v1\"", "GET", 200},
      {{{"If-None-Match", "\"v1\""}}, "", "GET", 200},
      {{{"If-None-Match", "*"}}, "", "GET", 304},
      {{{"If-None-Match", "*"}}, "", "POST", 412},
      {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", at}}, "\"v1\"", "GET", 200},  // If-None-Match decides
      {{{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, "", "GET", 412},  // If-Match comes first
      {{{"If-None-Match", "garbage"}}, "\"v1\"", "GET", 200},
  };
  for (const auto& c : cases) {
    Response w;
    // Rows with an empty etag stand for a response with no tag, so the header must be absent
    // rather than set to an empty value.
    if (!c.etag.empty()) w.headers.Set("ETag", c.etag);
    // A header the caller set must survive every outcome in the table, 304 and 412 included.
    w.headers.Set("Cache-Control", "private, max-age=300");
    w = Serve(c.headers, c.method, std::move(w));
    std::string desc = c.method + " " + c.etag;
    for (auto& [k, v] : c.headers) desc += " " + k + ": " + v;
    EXPECT_EQ(w.status, c.want) << desc;
    EXPECT_EQ(w.headers.Get("Cache-Control"), "private, max-age=300") << desc;
    if (c.want == 304) {
      EXPECT_FALSE(w.headers.Has("Content-Type")) << desc;
      // The file's own time is expected even in the row where the client sent a later date.
      EXPECT_EQ(w.headers.Get("Last-Modified"), at) << desc;
      // For rows without a tag this compares against an empty string, which is what Get gives for
      // a header that is not there.
      EXPECT_EQ(w.headers.Get("ETag"), c.etag) << desc;
      EXPECT_TRUE(Drain(w).value().empty()) << desc;
    }
  }
}

TEST_F(ServeContentTest, WithoutModificationTimeNoDateApplies) {
  // With a known time the first header would give 304 and the second 412. A plain 200 shows that
  // both were ignored.
  Response w = Serve({{"If-Modified-Since", FormatHTTPDate(kMTime + 100).value()},
                      {"If-Unmodified-Since", FormatHTTPDate(0).value()}},
                     "GET", Response(), std::nullopt);
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.Has("Last-Modified"));
}

TEST_F(ServeContentTest, SingleRange) {
  // Both ends are inclusive, so 0-99 is 100 bytes.
  Response w = Serve({{"Range", "bytes=0-99"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.stream_length, 100);
  EXPECT_EQ(Drain(w).value(), Content(1000).substr(0, 100));

  // A suffix range counts from the end: the last 10 of 1000 bytes are 990 to 999. HEAD gets the
  // same status, range and length as GET would.
  w = Serve({{"Range", "bytes=-10"}}, "HEAD");
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes 990-999/1000");
  EXPECT_EQ(w.stream_length, 10);
  // Range handling is defined for GET only (and HEAD, which mirrors it).
  EXPECT_EQ(Serve({{"Range", "bytes=0-99"}}, "POST").status, 200);
}

// If-Range decides between the requested part and the whole file; a validator that does not match
// costs the client the range but is not an error.
TEST_F(ServeContentTest, IfRange) {
  Response tagged;
  tagged.headers.Set("ETag", "\"v1\"");
  struct Case {
    std::string if_range;
    // Whether the response carries the tag "v1". Without it a tag in If-Range has nothing to
    // match, hence the 200 for "v1" with false.
    bool etag;
    int want;
  } cases[] = {
      {FormatHTTPDate(kMTime).value(), false, 206},
      {FormatHTTPDate(kMTime + 1).value(), false, 200},  // only the exact date names the held copy
      {FormatHTTPDate(kMTime - 1).value(), false, 200},
      {"\"v1\"", true, 206},
      {"W/\"v1\"", true, 200},  // a weak tag never matches
      {"\"v2\"", true, 200},
      {"\"v1\"", false, 200},
      {"garbage", false, 200},
  };
  for (const auto& c : cases) {
    Response w;
    if (c.etag) w.headers.Set("ETag", "\"v1\"");
    w = Serve({{"Range", "bytes=0-9"}, {"If-Range", c.if_range}}, "GET", std::move(w));
    EXPECT_EQ(w.status, c.want) << c.if_range;
    EXPECT_EQ(Drain(w).value().size(), c.want == 206 ? 10u : 1000u) << c.if_range;
  }
}

TEST_F(ServeContentTest, UnsatisfiableRange) {
  Response preset;
  preset.headers.Set("Content-Type", "video/mp4");
  preset.headers.Set("Content-Disposition", "inline; filename=\"f.bin\"");
  // The last byte is number 999, so a range from 1000 starts just past the end.
  Response w = Serve({{"Range", "bytes=1000-"}}, "GET", std::move(preset));
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.headers.Get("Content-Range"), "bytes */1000");
  // The preset video type gives way because the body is now a text message, while the disposition
  // header stays.
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=\"f.bin\"");
  EXPECT_EQ(Drain(w).value(), "416 Range Not Satisfiable\n");
  // A range whose end comes before its start is refused in the same way, not ignored.
  EXPECT_EQ(Serve({{"Range", "bytes=5-2"}}).status, 416);
}

TEST_F(ServeContentTest, MultipleRangesAreMultipart) {
  Response preset;
  preset.headers.Set("Content-Type", "image/jpeg");
  // 0-4 and 3-7 overlap and are joined into 0-7, while 500-509 stays first as the client asked.
  // Three ranges thus become two parts.
  Response w = Serve({{"Range", "bytes=500-509, 0-4,3-7"}}, "GET", std::move(preset));
  EXPECT_EQ(w.status, 206);
  std::string type(w.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  EXPECT_GE(b.size(), 16u);
  // With several parts, each one states its own range inside the body.
  EXPECT_FALSE(w.headers.Has("Content-Range"));
  const std::string c = Content(1000);
  // Every delimiter starts with a line break, the first included, and the closing one has two
  // extra dashes. The byte-for-byte comparison depends on this.
  const std::string want = "\r\n--" + b + "\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 500-509/1000\r\n\r\n" +
                           c.substr(500, 10) + "\r\n--" + b +
                           "\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 0-7/1000\r\n\r\n" + c.substr(0, 8) +
                           "\r\n--" + b + "--\r\n";
  auto body = Drain(w);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, want);
  // The announced length covers the delimiters and part headers too, not just the 18 bytes of file
  // data.
  EXPECT_EQ(w.stream_length, static_cast<int64_t>(want.size()));
  // Each answer has its own boundary.
  EXPECT_NE(Serve({{"Range", "bytes=0-0,5-5"}}).headers.Get("Content-Type"), type);
}

TEST_F(ServeContentTest, AFileCutShortEndsTheMultipartBodyWithAnError) {
  Response w = Serve({{"Range", "bytes=0-9,900-999"}});
  ASSERT_EQ(w.status, 206);
  // The cut must fall between Serve and Drain: the answer was laid out for 1000 bytes, but its
  // second part now finds only 900 to 949. Ending quietly there would leave the body shorter than
  // announced.
  std::filesystem::resize_file(tree_.Path("f.bin"), 950);
  auto body = Drain(w);
  EXPECT_FALSE(body);
}

TEST_F(ServeContentTest, NotARegularFile) {
  tree_.Dir("sub");
  Response w;
  w.headers.Set("X-Keep", "1");
  Request r;
  r.method = "GET";
  Error err = ServeContent(w, r, "sub", kMTime, Open("sub"));
  EXPECT_TRUE(err);
  // On failure the Response is left as it was, with its initial status, the one preset header and
  // no stream, so a handler is free to replace it with a 500.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.fields().size(), 1u);
  EXPECT_FALSE(w.stream);
}

// The answers keep their framing on a real keep-alive connection: each is read
// whole and the next one follows on the same connection.
TEST_F(ServeContentTest, AnswersFollowEachOtherOnOneConnection) {
  ServerOptions opts;
  opts.handler = [this](Request& r) {
    Response w;
    Error err = ServeContent(w, r, "f.bin", kMTime, Open("f.bin"));
    if (err) w = Response(500);
    return w;
  };
  Server server(std::move(opts));
  // Port 0 asks the system for a free port, so Addr gives the real one only after this call.
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  // Serve blocks until the server is closed, so it needs a thread of its own.
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  const std::string c = Content(1000);
  auto get = [](std::string method, std::string header) {
    return method + " /f.bin HTTP/1.1\r\nHost: t\r\n" + header + "\r\n";
  };
  {
    testing::RawClient client(server.Addr());
    // The open range 998- runs to the last byte, giving parts of two bytes each.
    client.Send(get("GET", "Range: bytes=0-1,998-\r\n"));
    auto multi = client.Read();
    EXPECT_EQ(multi.status, 206);
    EXPECT_EQ(multi.headers["content-length"], std::to_string(multi.body.size()));
    EXPECT_NE(multi.body.find("Content-Range: bytes 998-999/1000\r\n\r\n" + c.substr(998)), std::string::npos);
    EXPECT_TRUE(multi.body.ends_with("--\r\n"));

    client.Send(get("GET", "Range: bytes=1000-\r\n"));
    auto none = client.Read();
    EXPECT_EQ(none.status, 416);
    EXPECT_EQ(none.headers["content-range"], "bytes */1000");

    // Neither a 304 nor an answer to HEAD has a body. The client must be told, or it would wait
    // for the 10 bytes that the HEAD answer announces.
    client.HeadOnly(true);
    client.Send(get("GET", "If-Modified-Since: " + FormatHTTPDate(kMTime).value() + "\r\n"));
    auto cached = client.Read();
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.headers.count("content-length"), 0u);
    client.Send(get("HEAD", "Range: bytes=0-9\r\n"));
    auto head = client.Read();
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.headers["content-length"], "10");
    client.HeadOnly(false);

    // Doubles as the framing check: a stray or missing byte in an earlier answer would throw off
    // the reading of this one.
    client.Send(get("GET", ""));
    auto whole = client.Read();
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == c);
  }
  // The client is out of scope by now. Close has to come before the wait, since it is what makes
  // Serve return.
  server.Close();
  serving.wait();
}

// A client that stops reading a large answer holds no handler thread: the pool
// reads one piece of the file at a time and the network threads wait for the
// client. With one handler thread, four stalled downloads leave it free for
// the next request, and each stalled download still arrives whole.
TEST_F(ServeContentTest, StalledDownloadsHoldNoHandlerThread) {
  const std::string big = Content(16 << 20);  // beyond what the socket buffers hold
  Write("big.bin", big);
  ServerOptions opts;
  opts.handler_threads = 1;
  opts.handler = [this](Request& r) {
    Response w;
    // Drops the leading slash, so /big.bin opens big.bin in the tree.
    const std::string name = r.url.path.substr(1);
    if (ServeContent(w, r, name, kMTime, Open(name))) w = Response(500);
    return w;
  };
  Server server(std::move(opts));
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  {
    std::vector<std::unique_ptr<testing::RawClient>> stalled;
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(std::make_unique<testing::RawClient>(server.Addr()));
      // Sent but deliberately not read yet, so the server's writes back up once the socket buffers
      // are full.
      stalled.back()->Send("GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n");
    }
    // Gives the four downloads time to reach that point before the next request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::RawClient next(server.Addr());
    next.Send("GET /f.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\n\r\n");
    // If a stalled download held the single handler thread, no answer would come within this
    // limit.
    auto small = next.Read(std::chrono::milliseconds(3000));
    EXPECT_EQ(small.status, 206);
    EXPECT_EQ(small.body, Content(1000).substr(10, 10));
    // Reading resumes only now, which shows that the stalled answers were paused and not cut off
    // or damaged.
    for (auto& c : stalled) {
      auto whole = c->Read(std::chrono::milliseconds(10000));
      EXPECT_EQ(whole.status, 200);
      EXPECT_TRUE(whole.body == big);
    }
  }
  server.Close();
  serving.wait();
}

}  // namespace
}  // namespace zelvora::http
