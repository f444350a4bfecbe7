// End-to-end: the real zelvora binary on a temporary archive and configuration,
// talked to over loopback with signed requests and with raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client.h"
#include "testing/raw_client.h"
#include "testing/temp_tree.h"
#include "testing/zelvora_process.h"

namespace zelvora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

using testing::FreePort;
using testing::kServiceSecret;
using testing::RawClient;
using testing::UnixNow;
using testing::Zelvora;

// Serves two ends: hand-built requests are signed with it, and the log is searched for it to show
// that it never leaks.
constexpr const char* kSecret = kServiceSecret;

// GoogleTest builds a new fixture object for each test, so no archive, port or process carries
// over from one test to the next.
class ServeE2E : public ::testing::Test {
 protected:
  testing::TempTree dir_;
  // Must stay declared after dir_: its initializer uses the tree, and members are destroyed in
  // reverse order, so the tree outlives the process object. Construction only reserves the
  // settings; the binary runs once a test calls a start method, which leaves time to occupy the
  // port first.
  Zelvora z_{dir_, FreePort()};
};

TEST_F(ServeE2E, AnswersTheCatalogEndpoints) {
  // A fatal assertion inside a helper only returns from that helper. The wrapper ends the test as
  // well, so nothing below runs against a service that failed to start.
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());

  auto health_res = z_.Get("/api/v1/health");
  ASSERT_TRUE(health_res);
  EXPECT_EQ(health_res->Header("Content-Type"), "application/json; charset=utf-8");
  // Checked on the raw text because parsing into nlohmann::json sorts the keys and would hide
  // their order. The match stops at uptime_s, whose value varies.
  EXPECT_TRUE(health_res->body.starts_with(R"({"status":"ok","version":")" ZELVORA_VERSION R"(","uptime_s":)"))
      << health_res->body;
  json h = json::parse(health_res->body);
  // The later counts break this total down: 2 files directly in the root, 1 directly in Videolar,
  // and the fourth is tatil.mp4 in Videolar/2024.
  EXPECT_EQ(h["files"], 4);
  EXPECT_EQ(h["missing"], 0);
  // The media manager may be working on the archive's previews meanwhile.
  EXPECT_TRUE(h["queue"].is_number_integer());
  EXPECT_EQ(h["scanning"], false);
  EXPECT_EQ(h["scanned"], 4);
  EXPECT_EQ(h["roots"], json::parse(R"([{"id":"arsiv","label":"Arşiv"}])"));
  const json& media = h["media"];
  EXPECT_EQ(media["enabled"], true);
  EXPECT_TRUE(media["queue"].is_object());
  EXPECT_EQ(media["ffmpeg"], true);
  EXPECT_EQ(media["ffprobe"], true);
  EXPECT_EQ(media["transcode_workers"], 1);
  EXPECT_EQ(media["thumb_workers"], 2);
  EXPECT_FALSE(media.contains("problems"));
  EXPECT_FALSE(h.contains("tunnel"));
  EXPECT_FALSE(h.contains("update"));

  json f = z_.GetJSON("/api/v1/folders");
  EXPECT_EQ(f["root"], "arsiv");
  EXPECT_EQ(f["path"], "");
  EXPECT_EQ(f["file_count"], 2);
  // Only direct children are listed: Videolar/2024 exists too, yet it adds no entry here.
  ASSERT_EQ(f["folders"].size(), 1u);
  EXPECT_EQ(f["folders"][0]["name"], "Videolar");
  EXPECT_EQ(f["folders"][0]["path"], "Videolar");

  json all = z_.GetJSON("/api/v1/files?recursive=1&sort=name_asc");
  EXPECT_EQ(all["total"], 4);
  EXPECT_EQ(all["page"], 1);
  EXPECT_EQ(all["per_page"], 60);
  ASSERT_EQ(all["items"].size(), 4u);
  // A path of "." stands for the root folder, so the total equals the file_count of 2 seen above.
  EXPECT_EQ(z_.GetJSON("/api/v1/files?path=.&recursive=0")["total"], 2);
  EXPECT_EQ(z_.GetJSON("/api/v1/files?path=Videolar&recursive=0")["total"], 1);

  json found = z_.GetJSON("/api/v1/files?q=tatil");
  ASSERT_EQ(found["total"], 1);
  const json& item = found["items"][0];
  EXPECT_EQ(item["path"], "Videolar/2024/tatil.mp4");
  EXPECT_EQ(item["kind"], "video");
  int64_t id = item["id"];
  EXPECT_EQ(item["thumb_url"], fmt::format("/api/v1/thumb/{}", id));

  json d = z_.GetJSON(fmt::format("/api/v1/files/{}", id));
  EXPECT_EQ(d["name"], "tatil.mp4");
  EXPECT_EQ(d["ext"], ".mp4");
  EXPECT_EQ(d["root_label"], "Arşiv");
  EXPECT_EQ(d["missing"], false);
  EXPECT_EQ(d["size"], 3);
  EXPECT_EQ(d["download_url"], fmt::format("/api/v1/download/{}", id));

  // A well-formed id that matches no file gives 404, while text that is not a number gives 400.
  json missing = z_.GetJSON("/api/v1/files/999999", 404);
  EXPECT_EQ(missing, json::parse(R"({"error":"not_found","message":"Dosya bulunamadı."})"));
  json bad = z_.GetJSON("/api/v1/files/abc", 400);
  EXPECT_EQ(bad["message"], "Dosya kimliği sayı olmalı.");
  // 201 is the smallest value above the limit of 200.
  EXPECT_EQ(z_.GetJSON("/api/v1/files?per_page=201", 400)["message"], "per_page en fazla 200 olabilir.");
  EXPECT_EQ(z_.GetJSON("/api/v1/folders?path=../x", 400)["message"], "Klasör yolu geçersiz.");

  // Stopping first means the search below covers the lines written during shutdown too.
  z_.Stop();
  EXPECT_EQ(z_.Log().find(kSecret), std::string::npos) << "the secret reached the log";
}

TEST_F(ServeE2E, RefusesWhatIsNotProperlySigned) {
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  // All refusals share this one body; the actual cause appears only in the log's sebep field.
  const std::string refused = R"({"error":"unauthorized","message":"Yetkisiz istek."})";

  struct Case {
    std::string name;
    app::ClientRequest req;
    std::string reason;
  };
  // The target has to be set before signing, because the signature covers it, query included.
  auto signed_req = [](std::string target, int64_t ts) {
    app::ClientRequest r;
    r.target = std::move(target);
    app::SignRequest(r, kSecret, ts);
    return r;
  };
  app::ClientRequest unsigned_req;
  unsigned_req.target = "/api/v1/health";
  app::ClientRequest unknown_path;
  unknown_path.target = "/api/v1/yok";
  app::ClientRequest tampered = signed_req("/api/v1/files?page=1", UnixNow());
  // Changed after signing, so the signature still belongs to page=1 and no longer matches the
  // request.
  tampered.target = "/api/v1/files?page=2";
  app::ClientRequest other_secret;
  other_secret.target = "/api/v1/health";
  app::SignRequest(other_secret, "baska-bir-gizli-anahtar-000", UnixNow());

  // The unsigned unknown path expects 401 although the same path gives 404 when signed: the
  // signature is checked before routing, so an unsigned caller cannot tell which paths exist. The
  // stale case is signed correctly but 400 seconds in the past.
  std::vector<Case> cases = {
      {"unsigned", unsigned_req, "zaman damgası başlığı yok"},
      {"unsigned unknown path", unknown_path, "zaman damgası başlığı yok"},
      {"stale", signed_req("/api/v1/health", UnixNow() - 400), "zaman damgası penceresi dışında"},
      {"tampered query", tampered, "imza uyuşmuyor"},
      {"other secret", other_secret, "imza uyuşmuyor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reasons repeat between cases, the two unsigned ones sharing one and the two bad signatures
    // another, so the check is for one more line than before and not for a fixed count.
    int before = z_.Count(fmt::format("sebep=\"{}\"", c.reason));
    auto res = app::Send(z_.addr(), c.req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, refused);
    ASSERT_TRUE(z_.WaitForLog(fmt::format("sebep=\"{}\"", c.reason), 2s));
    EXPECT_EQ(z_.Count(fmt::format("sebep=\"{}\"", c.reason)), before + 1);
  }
  // Finds the first mismatch, which comes from the tampered query case. The expected line has the
  // path without ?page=2, and it ends before the client's port number, which varies.
  int line = z_.Find("sebep=\"imza uyuşmuyor\"");
  ASSERT_GE(line, 0);
  EXPECT_NE(z_.LogLines()[line].find(R"(level=WARN msg="yetkisiz istek" sebep="imza uyuşmuyor" metot=GET )"
                                     R"(yol=/api/v1/files uzak_adres=127.0.0.1:)"),
            std::string::npos)
      << z_.LogLines()[line];

  auto wrong_method = z_.Get("/api/v1/health", 0, "POST");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->Header("Allow"), "GET");
  EXPECT_EQ(wrong_method->body, R"({"error":"bad_request","message":"Bu uç yalnızca GET kabul eder."})");

  auto nowhere = z_.Get("/api/v1/yok");
  ASSERT_TRUE(nowhere);
  EXPECT_EQ(nowhere->status, 404);
  EXPECT_EQ(nowhere->body, R"({"error":"not_found","message":"Böyle bir uç yok."})");
  z_.Stop();
}

TEST_F(ServeE2E, StopsInOrderOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  z_.Stop();
  const std::vector<std::string> order = {
      "msg=\"zelvora başlıyor\" sürüm=" ZELVORA_VERSION " özet=",
      fmt::format("msg=\"tünel kapalı — servis yalnız yerel adreste hizmet veriyor\" adres=127.0.0.1:{}", z_.port()),
      fmt::format("msg=\"HTTP dinleniyor\" adres=127.0.0.1:{}", z_.port()),
      "msg=\"kapanma isteği alındı, bağlantılar kapatılıyor\"",
      "msg=\"zelvora durdu\"",
  };
  // Find gives -1 for absent text, so starting at -1 with a strict comparison makes a missing line
  // fail just as a misplaced one does.
  int last = -1;
  for (const auto& text : order) {
    int at = z_.Find(text);
    EXPECT_GT(at, last) << text << "\n" << z_.Log();
    last = at;
  }
  // The fixture's media files hold no pictures: their preview jobs fail with
  // a warning each. Nothing else warns.
  EXPECT_EQ(z_.Count("level=WARN") - z_.Count("level=WARN msg=\"iş başarısız\""), 0) << z_.Log();
  EXPECT_EQ(z_.Count("level=ERROR"), 0) << z_.Log();
}

// A request in progress holds the HTTP shutdown open; stop requests that come
// meanwhile change nothing, and the service ends once that request ends.
TEST_F(ServeE2E, AbsorbsFurtherStopRequestsDuringShutdown) {
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  RawClient slow(z_.port());
  ASSERT_TRUE(slow.connected());
  // There is no blank line after the headers, so the request stays incomplete and its connection
  // stays busy.
  ASSERT_TRUE(slow.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n"));
  // Gives the server time to accept the connection and read the partial request before the signal
  // arrives.
  std::this_thread::sleep_for(200ms);

  z_.Signal(SIGINT);
  // Waiting for this line ensures that the signals below land during the shutdown and do not start
  // it.
  ASSERT_TRUE(z_.WaitForLog("kapanma isteği alındı", 5s));
  // Sends SIGINT, SIGTERM, SIGINT over at least 450 ms, so both signals are tried as repeats.
  for (int i = 0; i < 3; ++i) {
    z_.Signal(i % 2 ? SIGTERM : SIGINT);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(z_.Running()) << z_.Log();
  EXPECT_EQ(z_.Find("zelvora durdu"), -1);

  slow.Close();
  auto st = z_.Wait();
  ASSERT_TRUE(st.has_value()) << z_.Log();
  EXPECT_EQ(*st, 0) << z_.Log();
  // A single line despite four signals shows that the repeats did not start the sequence again.
  EXPECT_EQ(z_.Count("kapanma isteği alındı"), 1);
  EXPECT_EQ(z_.Count("zelvora durdu"), 1);
}

TEST_F(ServeE2E, TakenPortFailsAfterTheShutdownSequence) {
  // The test itself holds the port before the service starts. SOCK_CLOEXEC keeps the started
  // process from inheriting this socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(z_.port()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  // Plain Start, since this process is expected to exit by itself and never become ready.
  z_.Start();
  auto st = z_.Wait(10s);
  ::close(fd);
  ASSERT_TRUE(st.has_value()) << z_.Log();
  EXPECT_EQ(*st, 1);
  auto lines = z_.LogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("zelvora: HTTP sunucusu başlatılamadı (127.0.0.1:{0}): listen tcp "
                                      "127.0.0.1:{0}: bind: address already in use",
                                      z_.port()));
  int stopped = z_.Find("msg=\"zelvora durdu\"");
  EXPECT_GT(stopped, z_.Find("msg=\"HTTP dinleniyor\""));
  // With N lines the error is at index N-1 and this one at N-2: the service finishes its orderly
  // shutdown before it reports why it failed.
  EXPECT_EQ(stopped, static_cast<int>(lines.size()) - 2);
  EXPECT_EQ(z_.Find("kapanma isteği alındı"), -1);
  EXPECT_EQ(z_.Count("zamanında"), 0) << "a shutdown wait ran out\n" << z_.Log();
}

// Reads resident memory from procfs. substr(6) drops the "VmRSS:" label, and stoll skips the
// padding and stops at the unit. Without a readable file or such a line the result is -1.
int64_t RSSKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(ServeE2E, HostileInputCostsOnlyItsOwnConnection) {
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  auto healthy = [&] {
    auto res = z_.Get("/api/v1/health");
    return res && res->status == 200;
  };

  // A client sending one byte a second, while others are served.
  std::atomic<bool> slow_done{false};
  // The text has 18 bytes, so sending it all would take about 18 seconds. The flag is tested
  // before each byte, which lets join return within about a second of it being set.
  std::thread slow([&] {
    RawClient c(z_.port());
    for (char ch : std::string("GET /api/v1/health")) {
      if (slow_done || !c.Send(std::string_view(&ch, 1))) break;
      std::this_thread::sleep_for(1s);
    }
  });
  auto slow_until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < slow_until) {
    EXPECT_TRUE(healthy());
    std::this_thread::sleep_for(200ms);
  }
  slow_done = true;
  slow.join();

  // A request line or header of megabytes.
  for (std::string head : {"GET /" + std::string(3 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
                           "GET /api/v1/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3 << 20, 'b') + "\r\n\r\n"}) {
    RawClient c(z_.port());
    // The result is ignored because the server may answer and close before it has taken all 3 MiB;
    // what counts is the 431 answer.
    c.Send(head);
    std::string answer = c.ReadAll();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 80);
    EXPECT_TRUE(healthy());
  }

  // A body over 1 MiB is refused before any handler sees it.
  auto big = z_.Get("/api/v1/health", 0, "POST", std::string((1 << 20) + 1, 'x'));
  ASSERT_TRUE(big) << big.error().text();
  // A signed POST to this path normally gives 405, so 401 shows that the body, one byte over the
  // limit, is refused before the method is looked at.
  EXPECT_EQ(big->status, 401);
  EXPECT_TRUE(z_.WaitForLog("sebep=\"istek gövdesi okunamadı\"", 2s));

  // A thousand connections opened and dropped, some mid-request, some reset.
  for (int i = 0; i < 1000; ++i) {
    RawClient c(z_.port());
    if (i % 3 == 1) c.Send("GET /api/v1/health HTTP/1.1\r\nHo");
    if (i % 2 == 0) c.Reset();
  }
  EXPECT_TRUE(healthy());

  // Bad UTF-8 and NUL bytes in query parameters are answered like any other
  // unacceptable value: never a server failure.
  for (std::string target : {"/api/v1/files?q=%FF%FE", "/api/v1/files?q=a%00b", "/api/v1/files?path=%00",
                             "/api/v1/files?path=%C3%28&recursive=1", "/api/v1/folders?path=a%00b",
                             "/api/v1/files?kind=%00", "/api/v1/files?q=%22%2A%00%FF&sort=%FF",
                             "/api/v1/files?root=%FF"}) {
    SCOPED_TRACE(target);
    auto res = z_.Get(target);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_TRUE(res->status == 200 || res->status == 400 || res->status == 404) << res->status << " " << res->body;
    // With exceptions turned off, parse returns a discarded value for invalid JSON, so a broken
    // body fails this check with its text shown and does not throw.
    EXPECT_FALSE(json::parse(res->body, nullptr, false).is_discarded()) << res->body;
  }
  EXPECT_EQ(z_.Count("level=ERROR"), 0) << z_.Log();

  EXPECT_TRUE(healthy());
  // Has to be read before Stop, while the process still exists. The check for more than 0 keeps
  // the -1 of a failed read from passing the upper bound of 204800 KiB, which is 200 MiB.
  int64_t rss = RSSKiB(z_.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 200 * 1024) << "resident memory after the hostile round: " << rss << " KiB";
  z_.Stop();
}

}  // namespace
}  // namespace zelvora
