// The agent against the Go relay (hashicorp yamux and gorilla WebSocket on
// the other end): every outcome of an attempt with its wait, level and
// message; a session carrying real HTTP through the relay's front port (an
// answer over 4 KiB, 100 streams at once, 256 MiB); the relay vanishing and
// coming back; pings that go unanswered; and the token kept out of every log
// line and the state.
#include "tunnel/agent.h"

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/quote.h"
#include "http/client.h"
#include "testing/log_capture.h"
#include "testing/raw_server.h"
#include "testing/relay_process.h"

namespace zelvora::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using testing::RelayProcess;

constexpr const char* kToken = "paylasilan-anahtar-0123456789";
constexpr int64_t kBigBytes = int64_t{256} << 20;

// Bytes of the big answer: a pattern a reader can check at any offset.
char PatternAt(int64_t i) { return static_cast<char>('a' + i % 23); }

class PatternSource : public http::BodySource {
 public:
  explicit PatternSource(int64_t n) : left_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(off_ + static_cast<int64_t>(i));
    off_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  int64_t off_ = 0;
};

http::Response Serve(http::Request& r) {
  http::Response res;
  if (r.url.path == "/big") {
    res.stream = std::make_unique<PatternSource>(kBigBytes);
    res.stream_length = kBigBytes;
  } else if (r.url.path == "/large") {
    res.body = std::string(100000, 'L');
  } else {
    res.body = "merhaba " + r.target;
  }
  return res;
}

// One agent running in its own thread, logging into memory.
class Running {
 public:
  explicit Running(AgentOptions o, bool with_handler = true) {
    o.Logger = Logger(sink_, LogLevel::Debug);
    // The agent's clock stands still unless the test moves it, so the length
    // of a session is exactly what the test says.
    o.Now = [this] { return base_ + offset_.load(); };
    auto a = NewAgent(std::move(o));
    if (!a) {
      ADD_FAILURE() << a.error().text();
      return;
    }
    agent_ = *a;
    if (with_handler) agent_->SetHandler(Serve);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] {
      agent_->Run(ctx);
      returned_ = true;
    });
  }
  ~Running() { Stop(); }

  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  bool returned() const { return returned_; }
  Agent& agent() { return *agent_; }
  CaptureSink& sink() { return *sink_; }
  // Moves the agent's clock (a session then looks longer than it was).
  void Advance(Duration d) { offset_ = offset_.load() + d; }

  // Records holding every part, in order of arrival.
  std::vector<std::string> Records(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (auto& r : sink_->records()) {
      bool all = true;
      for (auto p : parts) all = all && r.find(p) != std::string::npos;
      if (all) out.push_back(r);
    }
    return out;
  }
  bool WaitRecords(std::initializer_list<std::string_view> parts, size_t count = 1, Duration limit = 20s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (Records(parts).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string StateJSON() {
    JSONWriter w;
    EncodeJSON(w, agent_->State());
    return w.Take();
  }

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  const WallTime base_ = std::chrono::system_clock::now();
  std::atomic<Duration> offset_{Duration::zero()};
  std::shared_ptr<Agent> agent_;
  CancelFunc cancel_;
  std::thread runner_;
  std::atomic<bool> returned_{false};
};

AgentOptions Options(const std::string& url, Duration min = 20ms, Duration max = 80ms) {
  return AgentOptions{.URL = url, .Token = kToken, .Version = "1.0.0", .MinBackoff = min, .MaxBackoff = max};
}

// GET through the relay's front port: one TCP connection, one yamux stream.
Result<http::ClientResponse> Get(const RelayProcess& relay, const std::string& target,
                                 http::BodySink sink = nullptr) {
  http::ClientRequest req;
  req.url = "http://" + relay.front_addr() + target;
  if (sink) req.sink = [sink](const http::ClientResponse&) { return sink; };
  http::ClientOptions o;
  o.timeout = 120s;
  return http::Client(o).Do(Context::Background(), req);
}

std::string Attr(std::string_view key, std::string_view value) { return fmt::format("{}={}", key, Quote(value)); }

const char* kRefusedMsg = "msg=\"relay tüneli reddetti — paylaşılan anahtar (ZELVORA_TUNNEL_TOKEN) relay'dekiyle aynı değil\"";
const char* kFailedMsg = "msg=\"tünel bağlantısı kurulamadı\"";
const char* kLostMsg = "msg=\"tünel koptu, yeniden bağlanılıyor\"";

TEST(Agent, EveryOutcomeOfAnAttempt) {
  struct Case {
    const char* mode;
    const char* token;
    bool rejected;
    std::string sebep;  // for the failures that are not refusals
    std::string last_error;
  } cases[] = {
      {"http401", kToken, true, "", "relay bağlantıyı reddetti (HTTP 401)"},
      {"http403", kToken, true, "", "relay bağlantıyı reddetti (HTTP 403)"},
      {"http500", kToken, false, "relay'e bağlanılamadı: websocket: bad handshake (HTTP 500)",
       "websocket: bad handshake (HTTP 500)"},
      {"close4401", kToken, true, "", "websocket: close 4401: unauthorized"},
      {"close4401reset", kToken, true, "", "websocket: close 4401: unauthorized"},
      {"ok", "baska-anahtar", true, "", "websocket: close 4401: unauthorized"},
      {"okfalse", kToken, true, "", "relay el sıkışmayı kabul etmedi: agent kapalı"},
      {"echo", kToken, true, "", "relay el sıkışmayı kabul etmedi: anahtar *** tanınmadı"},
      {"proto2", kToken, true, "", "relay protokol sürümü 2, agent 1 — ikilileri eşitleyin"},
      {"bigack", kToken, false, "tünel el sıkışması başarısız: websocket: message too big (limit 4096 bytes)",
       "websocket: message too big (limit 4096 bytes)"},
      {"notjson", kToken, false, "tünel el sıkışması başarısız: çerçeve çözülemedi: invalid JSON",
       "çerçeve çözülemedi: invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RelayProcess relay({.mode = c.mode, .token = c.token});
    ASSERT_TRUE(relay.ok());
    Running run(Options(relay.URL()));
    if (c.rejected) {
      ASSERT_TRUE(run.WaitRecords({"level=ERROR", kRefusedMsg, "bilesen=tunel-agent tekrar_deneme=80ms"}))
          << run.sink().all();
    } else {
      ASSERT_TRUE(run.WaitRecords({"level=WARN", kFailedMsg, Attr("sebep", c.sebep), "bekleme=20ms"}))
          << run.sink().all();
    }
    AgentState st = run.agent().State();
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.LastError, c.last_error);
    EXPECT_EQ(st.Unauthorized, c.rejected);
    EXPECT_GE(st.Attempts, 1);
    run.Stop();
    EXPECT_EQ(run.sink().all().find(kToken), std::string::npos);
    EXPECT_EQ(run.StateJSON().find(kToken), std::string::npos);
  }
}

TEST(Agent, DialFailuresAndTheHandshakeTimeLimit) {
  {
    // Nobody listens: refused at once.
    RelayProcess gone({});
    std::string url = gone.URL();
    gone.Kill();
    Running run(Options(url));
    ASSERT_TRUE(run.WaitRecords({kFailedMsg, "sebep=\"relay'e bağlanılamadı: dial tcp 127.0.0.1:"}));
    EXPECT_NE(run.Records({kFailedMsg})[0].find("connection refused\""), std::string::npos) << run.sink().all();
  }
  {
    // A relay that never answers the Hello: the handshake's limit, then a time-out.
    RelayProcess relay({.mode = "hang", .token = kToken});
    AgentOptions o = Options(relay.URL());
    o.HandshakeTimeout = 300ms;
    Running run(o);
    ASSERT_TRUE(run.WaitRecords(
        {kFailedMsg, "sebep=\"tünel el sıkışması başarısız: websocket: read: context deadline exceeded (zaman aşımı)\""},
        1, 20s))
        << run.sink().all();
    EXPECT_FALSE(run.agent().State().Unauthorized);
  }
}

TEST(Agent, DialsWSSWithTheCertificateVerified) {
  testing::TestPKI pki;
  ASSERT_TRUE(pki.ok());
  http::ClientOptions trust;
  trust.extra_ca_file = pki.CA();
  {
    RelayProcess relay({.mode = "ok", .token = kToken, .cert = pki.Cert("good"), .key = pki.Key("good")});
    ASSERT_TRUE(relay.ok());
    AgentOptions o = Options(relay.URL());
    o.HTTPClient = http::Client(trust);
    Running run(o);
    ASSERT_TRUE(run.WaitRecords({"msg=\"tünel kuruldu\"", "adres=wss://"})) << run.sink().all();
    ASSERT_TRUE(relay.WaitFor("session up"));
    auto res = Get(relay, "/tls");
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->body, "merhaba /tls");
  }
  {
    RelayProcess relay({.mode = "ok", .token = kToken, .cert = pki.Cert("wrong-host"), .key = pki.Key("wrong-host")});
    ASSERT_TRUE(relay.ok());
    AgentOptions o = Options(relay.URL());
    o.HTTPClient = http::Client(trust);
    Running run(o);
    ASSERT_TRUE(run.WaitRecords({kFailedMsg, "sebep=\"relay'e bağlanılamadı: tls handshake with 127.0.0.1:"}))
        << run.sink().all();
    EXPECT_EQ(relay.Count("upgrade"), 0) << "nothing is sent to a relay whose certificate is refused";
  }
}

TEST(Agent, WaitsDoubleAfterQuickFailuresAndStayLongAfterRefusals) {
  {
    RelayProcess relay({.mode = "http500", .token = kToken});
    Running run(Options(relay.URL(), 10ms, 80ms));
    ASSERT_TRUE(run.WaitRecords({kFailedMsg}, 6));
    std::vector<std::string> waits;
    std::regex bekleme("bekleme=([0-9a-z]+)");
    for (auto& r : run.Records({kFailedMsg})) {
      std::smatch m;
      if (std::regex_search(r, m, bekleme)) waits.push_back(m[1]);
    }
    waits.resize(6);
    EXPECT_EQ(waits, (std::vector<std::string>{"10ms", "20ms", "40ms", "80ms", "80ms", "80ms"}));
  }
  {
    RelayProcess relay({.mode = "http401", .token = kToken});
    Running run(Options(relay.URL(), 10ms, 80ms));
    ASSERT_TRUE(run.WaitRecords({kRefusedMsg}, 3));
    EXPECT_EQ(run.Records({kRefusedMsg}).size(), run.Records({kRefusedMsg, "tekrar_deneme=80ms"}).size());
    EXPECT_TRUE(run.Records({kFailedMsg}).empty());
    EXPECT_EQ(run.StateJSON().find("\"unauthorized\":true") != std::string::npos, true) << run.StateJSON();
  }
}

TEST(Agent, RunWithoutAHandlerReturnsAtOnce) {
  Running run(Options("ws://127.0.0.1:1/agent"), /*with_handler=*/false);
  run.Stop();
  EXPECT_TRUE(run.returned());
  auto recs = run.sink().records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("level=ERROR msg=\"tünel başlatılamadı: sunulacak HTTP handler verilmedi (SetHandler "
                         "çağrılmadı)\" bilesen=tunel-agent\n"),
            std::string::npos)
      << recs[0];
  EXPECT_EQ(run.StateJSON(), R"({"enabled":true,"connected":false,"attempts":0,"last_error":"HTTP handler verilmedi"})");
}

TEST(Agent, CarriesHTTPThroughTheRelayAndComesBack) {
  RelayProcess relay({.mode = "ok", .token = kToken, .window = 4 << 20});
  ASSERT_TRUE(relay.ok());
  Running run(Options(relay.URL("/agent?anahtar=sorgu-gizli#parca"), 20ms, 200ms));
  ASSERT_TRUE(run.WaitRecords({"level=INFO msg=\"tünel kuruldu\" bilesen=tunel-agent relay=test-relay adres=ws://" +
                               relay.ws_addr() + "/agent\n"}))
      << run.sink().all();
  EXPECT_TRUE(relay.WaitFor("upgrade ok"));
  EXPECT_TRUE(relay.WaitFor("hello ok agent=zelvora version=1.0.0"));
  EXPECT_TRUE(relay.WaitFor("session up"));
  AgentState st = run.agent().State();
  EXPECT_TRUE(st.Connected);
  EXPECT_NEAR(static_cast<double>(st.ConnectedAt), static_cast<double>(UnixSeconds(std::chrono::system_clock::now())),
              5);
  EXPECT_EQ(st.Attempts, 1);
  EXPECT_EQ(st.LastError, "");

  // An answer longer than the handshake's 4096-byte message limit.
  auto large = Get(relay, "/large");
  ASSERT_TRUE(large.has_value()) << large.error().text();
  EXPECT_EQ(large->status, 200);
  EXPECT_EQ(large->body, std::string(100000, 'L'));

  // 100 streams at once, each answered with its own request.
  {
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int i = 0; i < 100; ++i) {
      clients.emplace_back([&, i] {
        auto res = Get(relay, fmt::format("/c/{}", i));
        if (res && res->status == 200 && res->body == fmt::format("merhaba /c/{}", i)) {
          ++right;
        } else {
          ADD_FAILURE() << (res ? fmt::format("{} {}", res->status, res->body) : res.error().text());
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(right.load(), 100) << run.sink().all();
  }

  // 256 MiB, checked byte by byte as it arrives.
  {
    int64_t got = 0;
    bool pattern = true;
    auto res = Get(relay, "/big", [&](std::string_view piece) {
      for (char ch : piece) pattern = pattern && ch == PatternAt(got++);
      return Error();
    });
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(got, kBigBytes);
    EXPECT_TRUE(pattern);
  }

  // The relay vanishes in the middle of a download, 59 s into the session by
  // the agent's clock: a failed attempt, and the back-off goes on.
  std::string ws_addr = relay.ws_addr();
  run.Advance(59s);
  {
    std::atomic<int64_t> got{0};
    std::atomic<bool> over{false};
    std::thread download([&] {
      (void)Get(relay, "/big", [&](std::string_view p) {
        got += static_cast<int64_t>(p.size());
        return Error();
      });
      over = true;
    });
    while (got < (8 << 20) && !over) std::this_thread::sleep_for(1ms);
    relay.Kill();
    download.join();
    EXPECT_LT(got.load(), kBigBytes);
  }
  ASSERT_TRUE(run.WaitRecords({"level=WARN", kFailedMsg, "bekleme=20ms"})) << run.sink().all();
  EXPECT_FALSE(run.agent().State().Connected);
  EXPECT_NE(run.agent().State().LastError, "");

  // It comes back on the same address; the agent finds it again.
  RelayProcess back({.mode = "ok", .token = kToken, .listen = ws_addr});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(run.WaitRecords({"msg=\"tünel kuruldu\""}, 2)) << run.sink().all();
  EXPECT_TRUE(run.agent().State().Connected);
  EXPECT_EQ(run.agent().State().LastError, "");
  // The relay takes streams once its side of the session is up, which may
  // come just after the agent's.
  ASSERT_TRUE(back.WaitFor("session up"));
  auto again = Get(back, "/again");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "merhaba /again");

  // A session that lasted 60 s is lost rather than failed: the first wait is
  // the shortest again.
  run.Advance(60s);
  back.Kill();
  ASSERT_TRUE(run.WaitRecords({"level=WARN", kLostMsg, "bekleme=20ms"})) << run.sink().all();
  // The next attempt starts once that wait is over, not with the line.
  const auto attempt_limit = std::chrono::steady_clock::now() + 10s;
  while (run.agent().State().Attempts < 3 && std::chrono::steady_clock::now() < attempt_limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(run.agent().State().Attempts, 3);

  // Stopping ends the loop without another line.
  size_t before = run.sink().records().size();
  run.Stop();
  EXPECT_LE(run.sink().records().size(), before + 1) << run.sink().all();
  EXPECT_FALSE(run.agent().State().Connected);

  // The token and the URL's query appear nowhere.
  for (const std::string& text : {run.sink().all(), run.StateJSON()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos);
    EXPECT_EQ(text.find("sorgu-gizli"), std::string::npos);
  }
}

TEST(Agent, UnansweredPingsCloseTheSession) {
  RelayProcess relay({.mode = "silent", .token = kToken});
  AgentOptions o = Options(relay.URL());
  o.PingInterval = 100ms;
  o.PingTimeout = 200ms;
  Running run(o);
  ASSERT_TRUE(run.WaitRecords({"msg=\"tünel kuruldu\""}));
  ASSERT_TRUE(run.WaitRecords(
      {"level=WARN msg=\"tünel yoklaması zaman aşımına uğradı, oturum kapatılıyor\" bilesen=tunel-agent süre=200ms\n"}))
      << run.sink().all();
  ASSERT_TRUE(run.WaitRecords({kFailedMsg, "sebep=\"yamux: session shutdown\""})) << run.sink().all();
  EXPECT_EQ(run.agent().State().LastError, "yamux: session shutdown");
}

}  // namespace
}  // namespace zelvora::tunnel
