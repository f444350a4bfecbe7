/*
 * Tests request signing and the checks that accept or refuse a signed request, with the clock
 * pinned so that each verdict depends on the request alone. Signature is compared with fixed
 * digests first, which lets the later tests use it to sign their input. The Verify tests call
 * verify directly, while HeaderCheck compares the early check with the full handler chain. Both
 * draw on SpoiltRequests, whose rows each alter one validly signed request.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/api_testing.h"
#include "api/server.h"

namespace zelvora::api {
namespace {

using namespace std::chrono_literals;
using testing::kSecret;
using testing::MakeRequest;
using testing::SignedRequest;

// The fixed digests for the health request are computed over this time, so changing it means
// computing them again.
constexpr int64_t kNow = 1'700'000'000;

// Values computed independently (Python's hmac and hashlib).
TEST(Signature, KnownValues) {
  EXPECT_EQ(Signature(kSecret, "GET", "/api/v1/health", kNow, ""),
            "725c190120d4c563558bc7007677cd788a5d30c08005399262f167a59b7a800b");
  // A negative time, a query string and a non-empty body all enter the MAC here.
  EXPECT_EQ(Signature(kSecret, "POST", "/api/v1/transcode/42?x=1", -5, "{\"a\":1}"),
            "8964a89508a48b84f60dd00465205599fcb97ee8e17cf5580c5ec9d83aed590b");
  // The key holds bytes outside ASCII. The hyphen after \x9f ends the escape; a hex digit there
  // would be read as part of it.
  EXPECT_EQ(Signature("gizli-anahtar-\xc5\x9f-16bayt", "GET", "/api/v1/files?q=kedi", 0, ""),
            "583e21e305d7d0cf67b3c706079b49d5cfcc780382ac6121f483ea9f6932de33");
}

// The keyed contexts are shared by all threads and follow a change of the
// secret: threads that sign at once under two secrets, and end, each get the
// known values.
TEST(Signature, ManyThreadsAndTwoSecrets) {
  const std::string first = "725c190120d4c563558bc7007677cd788a5d30c08005399262f167a59b7a800b";
  const std::string second = "583e21e305d7d0cf67b3c706079b49d5cfcc780382ac6121f483ea9f6932de33";
  // Threads only count mismatches, and the main thread asserts once after the joins.
  std::atomic<int> wrong{0};
  // The threads of one round have ended before the next round starts, so rounds two and three sign
  // with new threads after earlier users of the contexts are gone.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Adding t staggers the secrets: at i = 0 threads 0, 3 and 6 use the second one while
          // the others use the first, and each thread switches between them as i grows.
          if ((i + t) % 3 == 0) {
            if (Signature("gizli-anahtar-\xc5\x9f-16bayt", "GET", "/api/v1/files?q=kedi", 0, "") != second) ++wrong;
          } else if (Signature(kSecret, "GET", "/api/v1/health", kNow, "") != first) {
            ++wrong;
          }
        }
      });
    }
    // Joining is required before the vector goes out of scope, because destroying a joinable
    // std::thread terminates the program.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

class Verify : public ::testing::Test {
 protected:
  // The clock stands at kNow + fraction_.
  std::chrono::nanoseconds fraction_{0};
  // The clock captures this and reads fraction_ at each call, so a test can move the time after
  // the server has been built.
  std::shared_ptr<Server> server_ =
      New({.Secret = std::string(kSecret),
           .Version = "1.0.0",
           .Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) + fraction_; }});

  Verdict Check(const http::Request& r) { return server_->verify(r); }
};

TEST_F(Verify, AcceptsACorrectSignature) {
  auto v = Check(SignedRequest("GET", "/api/v1/health", kNow));
  EXPECT_TRUE(v.accepted);
  EXPECT_EQ(v.reason, "");
}

// Spoilt signed requests and the reason each is refused with.
struct Spoilt {
  std::string name;
  std::function<void(http::Request&)> spoil;
  std::string reason;
  // HeaderCheck branches on this: true expects a refusal before the body is read, false expects
  // the early check to let the request through without logging.
  bool header_alone;  // the header steps alone refuse it
};

// Rows follow the order of the checks: timestamp, signature header, body, then the MAC. The
// timestamp rows keep the old signature, yet must report the timestamp. 9223372036854775808 is one
// above the int64_t maximum and so is not a number; the maximum and minimum themselves parse and
// must fall outside the window, which a wrapping subtraction could get wrong. A SHA-256 MAC has 64
// hex digits, so 62 and 66 fail on length and 63 plus "g" on the digit.
std::vector<Spoilt> SpoiltRequests() {
  return {
      {"no timestamp", [](http::Request& r) { r.headers.Del("X-ZV-Timestamp"); }, "zaman damgası başlığı yok", true},
      {"empty timestamp", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", ""); }, "zaman damgası başlığı yok", true},
      {"timestamp text", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", "abc"); }, "zaman damgası sayı değil", true},
      {"timestamp blank", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", " 1700000000"); },
       "zaman damgası sayı değil", true},
      {"timestamp overflow", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", "9223372036854775808"); },
       "zaman damgası sayı değil", true},
      {"timestamp huge", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", "9223372036854775807"); },
       "zaman damgası penceresi dışında", true},
      {"timestamp tiny", [](http::Request& r) { r.headers.Set("X-ZV-Timestamp", "-9223372036854775808"); },
       "zaman damgası penceresi dışında", true},
      {"no signature", [](http::Request& r) { r.headers.Del("X-ZV-Signature"); }, "imza başlığı yok", true},
      {"62 hex", [](http::Request& r) { r.headers.Set("X-ZV-Signature", std::string(62, 'a')); }, "imza hex değil", true},
      {"66 hex", [](http::Request& r) { r.headers.Set("X-ZV-Signature", std::string(66, 'a')); }, "imza hex değil", true},
      {"not hex", [](http::Request& r) { r.headers.Set("X-ZV-Signature", std::string(63, 'a').append("g")); },
       "imza hex değil", true},
      {"body too large", [](http::Request& r) { r.body_error = http::ErrBodyTooLarge; }, "istek gövdesi okunamadı", false},
      {"tampered body", [](http::Request& r) { r.body = "x"; }, "imza uyuşmuyor", false},
      {"other method", [](http::Request& r) { r.method = "POST"; }, "imza uyuşmuyor", false},
      {"other secret",
       [](http::Request& r) {
         // Method, time and empty body repeat those of the request both tests start from, so the
         // secret is the only difference.
         r.headers.Set("X-ZV-Signature", Signature("another-secret-0123456789", "GET", r.target, kNow, ""));
       },
       "imza uyuşmuyor", false},
  };
}

TEST_F(Verify, RefusalReasonsInOrder) {
  for (const auto& c : SpoiltRequests()) {
    SCOPED_TRACE(c.name);
    // Signed anew for each row, because spoil changes the request in place.
    http::Request r = SignedRequest("GET", "/api/v1/health", kNow);
    c.spoil(r);
    auto v = Check(r);
    EXPECT_FALSE(v.accepted);
    EXPECT_EQ(v.reason, c.reason);
  }
}

// Before a body is read, the header check refuses what the header alone
// refuses, with the answer and the log record the whole chain gives, and
// lets everything else on to the body.
TEST(HeaderCheck, RefusesAsTheChainDoes) {
  // The same fixed clock drives the loggers and the servers, so whole log records can be compared
  // for equality.
  NowFunc fixed = [] { return WallTime(std::chrono::seconds(kNow)); };
  auto chain_log = std::make_shared<testing::CaptureSink>();
  auto early_log = std::make_shared<testing::CaptureSink>();
  auto make = [&](std::shared_ptr<testing::CaptureSink> sink) {
    return New({.Secret = std::string(kSecret),
                .Version = "1.0.0",
                .Log = Logger(std::move(sink), LogLevel::Info).WithClock(fixed),
                .Now = fixed});
  };
  // The pointer returned by make is a temporary dropped at the end of this statement, so the
  // handler must not depend on the test keeping the server.
  http::Handler chain = make(chain_log)->Handler();
  http::HeaderCheck early = make(early_log)->HeaderCheck();
  for (const auto& c : SpoiltRequests()) {
    SCOPED_TRACE(c.name);
    http::Request r = SignedRequest("GET", "/api/v1/health", kNow);
    c.spoil(r);
    // The early check gets its own copy, so the chain sees the request exactly as it was spoilt.
    http::Request copy = r;
    size_t logged = early_log->records().size();
    auto refused = early(copy);
    if (!c.header_alone) {
      EXPECT_FALSE(refused);
      EXPECT_EQ(early_log->records().size(), logged);
      continue;
    }
    // Stops the test here when nothing was refused, as the lines below dereference the result.
    ASSERT_TRUE(refused);
    http::Response want = chain(r);
    EXPECT_EQ(refused->status, want.status);
    EXPECT_EQ(refused->body, want.body);
    EXPECT_EQ(refused->headers.fields(), want.headers.fields());
    // Exactly one new record is required, and this also guarantees that back() below has an
    // element.
    ASSERT_EQ(early_log->records().size(), logged + 1);
    EXPECT_EQ(early_log->records().back(), chain_log->records().back());
  }
  http::Request good = SignedRequest("POST", "/api/v1/transcode/5", kNow, "{}");
  EXPECT_FALSE(early(good));
}

TEST_F(Verify, TimeWindow) {
  struct Case {
    std::chrono::nanoseconds fraction;
    int64_t ts;
    bool ok;
  };
  const Case cases[] = {
      {0ns, kNow - 299, true},    {0ns, kNow + 299, true},    {0ns, kNow - 300, true},
      {0ns, kNow + 300, true},    {0ns, kNow - 301, false},   {0ns, kNow + 301, false},
      {250ms, kNow - 300, false},  // 300.25 s apart: the clock counts to the nanosecond
      {250ms, kNow + 300, true},   // 299.75 s apart
  };
  for (const auto& c : cases) {
    fraction_ = c.fraction;
    // Signing with the case's own time keeps the signature correct, so only the distance from the
    // clock can cause a refusal. The limit of 300 s is inclusive.
    auto v = Check(SignedRequest("GET", "/api/v1/health", c.ts));
    EXPECT_EQ(v.accepted, c.ok) << c.ts - kNow << " " << c.fraction.count();
    if (!c.ok) {
      EXPECT_EQ(v.reason, "zaman damgası penceresi dışında");
    }
  }
}

TEST_F(Verify, UpperCaseHexIsAccepted) {
  http::Request r = SignedRequest("GET", "/api/v1/health", kNow);
  std::string sig(r.headers.Get("X-ZV-Signature"));
  // The cast to unsigned char is needed because std::toupper is undefined for negative values.
  for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r.headers.Set("X-ZV-Signature", sig);
  EXPECT_TRUE(Check(r).accepted);
}

TEST_F(Verify, BodyLimit) {
  std::string exact(kMaxBodyBytes, 'b');
  EXPECT_TRUE(Check(SignedRequest("POST", "/api/v1/transcode/5", kNow, exact)).accepted);
  // Over the limit, whether or not the server already cut it short.
  auto over = SignedRequest("POST", "/api/v1/transcode/5", kNow, exact + "b");
  // SignedRequest leaves body_error unset and the signature is correct, so verify must measure the
  // body itself to refuse this one extra byte.
  EXPECT_EQ(Check(over).reason, "istek gövdesi okunamadı");
}

TEST_F(Verify, TimestampIsSignedAsANumber) {
  // "0123" is read as 123 and signed as 123.
  http::Request r = SignedRequest("GET", "/api/v1/health", kNow);
  // The clock stands at 123 so that such a small timestamp lies inside the window.
  NowFunc early = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(123)); };
  auto s = New({.Secret = std::string(kSecret), .Version = "1.0.0", .Now = early});
  r.headers.Set("X-ZV-Timestamp", "0123");
  r.headers.Set("X-ZV-Signature", Signature(kSecret, "GET", r.target, 123, ""));
  EXPECT_TRUE(s->verify(r).accepted);
  // A client that put the text with its leading zero into the MAC is refused.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(""), 0, digest);
  // Built by hand because Signature takes the time as a number and cannot produce the leading
  // zero.
  std::string msg = "GET\n/api/v1/health\n0123\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  std::string hex;
  // Two digits per byte keep the text at 64 characters; unpadded, a byte such as 0x0a would
  // shorten it and the refusal could be for bad hex instead.
  for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
  r.headers.Set("X-ZV-Signature", hex);
  // This reason shows that the header parsed and passed the window, and that only the MAC
  // differed.
  EXPECT_EQ(s->verify(r).reason, "imza uyuşmuyor");
}

TEST_F(Verify, CandidateTargets) {
  struct Case {
    std::string target;  // as sent
    std::string signed_over;
    bool ok;
  };
  // Each pair gives the target sent and the text the client signed. Matching is exact to the byte,
  // so %C5%9F is accepted and %c5%9f is not, although both decode to the same path.
  const Case cases[] = {
      // The target is signed as sent: another parameter order does not match.
      {"/api/v1/files?a=1&b=2", "/api/v1/files?a=1&b=2", true},
      {"/api/v1/files?a=1&b=2", "/api/v1/files?b=2&a=1", false},
      // A path the URL re-encodes: both the raw and the re-encoded form match.
      {"/api/v1/files/\xc5\x9f", "/api/v1/files/\xc5\x9f", true},
      {"/api/v1/files/\xc5\x9f", "/api/v1/files/%C5%9F", true},
      {"/api/v1/files/\xc5\x9f", "/api/v1/files/%c5%9f", false},
      // The absolute form: the full target and its path and query.
      {"http://relay/api/v1/health?x=1", "http://relay/api/v1/health?x=1", true},
      {"http://relay/api/v1/health?x=1", "/api/v1/health?x=1", true},
      // A lone '?' is part of the target.
      {"/api/v1/health?", "/api/v1/health?", true},
      {"/api/v1/health?", "/api/v1/health", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " signed over " + c.signed_over);
    // SignedRequest would sign the target it sends, so the headers are set by hand to let the two
    // differ.
    http::Request r = MakeRequest("GET", c.target);
    r.headers.Set("X-ZV-Timestamp", std::to_string(kNow));
    r.headers.Set("X-ZV-Signature", Signature(kSecret, "GET", c.signed_over, kNow, ""));
    auto v = Check(r);
    EXPECT_EQ(v.accepted, c.ok) << v.reason;
  }
}

}  // namespace
}  // namespace zelvora::api
