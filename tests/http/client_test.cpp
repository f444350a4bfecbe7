// The HTTP client against a raw local server, plain and TLS, with a test CA
// made at test time.
#include "http/client.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/raw_server.h"

namespace zelvora::http {
namespace {

using namespace std::chrono_literals;
using testing::RawServer;
using testing::TestPKI;

std::string Answer(std::string_view status, std::string_view body, std::string_view extra = "") {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra, body);
}

// Answers every request with the body and keeps what it was sent.
struct Recorder {
  std::mutex mu;
  std::string head, body, sni;

  RawServer::Handler Serve(std::string answer) {
    return [this, answer](RawServer::Conn& c) {
      std::string h, b;
      if (!c.ReadRequest(&h, &b)) return;
      {
        std::lock_guard<std::mutex> g(mu);
        head = h;
        body = b;
        sni = c.sni;
      }
      c.Write(answer);
    };
  }
};

Result<ClientResponse> Get(const Client& client, std::string url, const Context& ctx = Context::Background()) {
  ClientRequest req;
  req.url = std::move(url);
  return client.Do(ctx, req);
}

TEST(ParseEndpoint, ReadsSchemesHostsPortsAndTargets) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string authority, target;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.com", false, "example.com", 80, "example.com", "/"},
           {"HTTPS://Example.com/a%20b?x=1&y=%7e#frag", true, "Example.com", 443, "Example.com", "/a%20b?x=1&y=%7e"},
           {"ws://127.0.0.1:8080/relay?v=1", false, "127.0.0.1", 8080, "127.0.0.1:8080", "/relay?v=1"},
           {"wss://[::1]:9443/t", true, "::1", 9443, "[::1]:9443", "/t"},
           {"http://host:/p", false, "host", 80, "host", "/p"},
           {"http://host?q", false, "host", 80, "host", "/?q"},
       }) {
    SCOPED_TRACE(c.url);
    auto ep = ParseEndpoint(c.url);
    ASSERT_TRUE(ep) << ep.error().text();
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->authority, c.authority);
    EXPECT_EQ(ep->target, c.target);
  }
  for (std::string bad : {"ftp://example.com/", "http:///path", "http://h:99999/", "http://h:x/", "/relative",
                          "http://exa mple.com/"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

TEST(ParseEndpoint, UserInformationBecomesBasicAuthorization) {
  struct Case {
    std::string url, authorization;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com/m.json", ""},
           // base64("kim:parola"), base64("kim:p@ss:x") after decoding, base64("kim:")
           {"https://kim:parola@example.com/m.json", "Basic a2ltOnBhcm9sYQ=="},
           {"ws://kim:p%40ss%3Ax@127.0.0.1:8080/relay", "Basic a2ltOnBAc3M6eA=="},
           {"https://kim@example.com/", "Basic a2ltOg=="},
       }) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().text();
    EXPECT_EQ(ep->authorization, c.authorization) << c.url;
    EXPECT_EQ(ep->authority.find('@'), std::string::npos) << c.url;
  }
  // Refusals quote the URL with its password hidden.
  auto bad = ParseEndpoint("https://kim:gizli@example.com:99999/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "parse \"https://kim:xxxxx@example.com:99999/\": invalid port \"99999\"");
}

TEST(ParseEndpoint, AHostIsDialledAsWrittenOrRefused) {
  // An escaped name would be judged as written by the address rules but
  // dialled decoded, control bytes reaching the lookup and the Host field.
  for (std::string bad : {"https://exa%6dple.com/", "http://localhost%0d%0aX-A%3a%201/", "http://localhost%00.evil/"}) {
    auto ep = ParseEndpoint(bad);
    ASSERT_FALSE(ep) << bad << " gave host " << ep->host;
    EXPECT_NE(ep.error().text().find("percent-encoded host name"), std::string::npos) << ep.error().text();
  }
}

TEST(Client, SendsTheRequestAndReadsTheAnswer) {
  Recorder rec;
  RawServer srv(rec.Serve(Answer("201 Created", "yanıt", "X-Test: a\r\nX-Test: b\r\n")));
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = "http://" + srv.Addr() + "/api/v1/x?q=%7e+a";
  req.headers.Add("User-Agent", "zelvora/1.0.0");
  req.headers.Add("Content-Length", "999");  // framing is the client's own
  req.body = "gövde";
  auto res = client.Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->body, "yanıt");
  EXPECT_EQ(res->Header("x-test"), "a");
  EXPECT_EQ(rec.body, "gövde");
  EXPECT_TRUE(rec.head.starts_with("POST /api/v1/x?q=%7e+a HTTP/1.1\r\n")) << rec.head;
  EXPECT_NE(rec.head.find("\r\nHost: " + srv.Addr() + "\r\n"), std::string::npos) << rec.head;
  EXPECT_NE(rec.head.find("\r\nUser-Agent: zelvora/1.0.0\r\n"), std::string::npos) << rec.head;
  EXPECT_NE(rec.head.find("\r\nContent-Length: 6\r\n"), std::string::npos) << rec.head;
  EXPECT_EQ(rec.head.find("999"), std::string::npos) << rec.head;
}

TEST(Client, RefusesARequestThatWouldBreakItsFraming) {
  Recorder rec;
  RawServer srv(rec.Serve(Answer("200 OK", "")));
  struct Case {
    std::string method, name, value, error;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /x", "X-A", "1", "http: invalid method \"GET /x\""},
           {"GET", "X A", "1", "http: invalid header field name \"X A\""},
           {"GET", "X-A", "1\r\nX-Injected: 2", "http: invalid header field value for \"X-A\""},
       }) {
    ClientRequest req;
    req.method = c.method;
    req.url = "http://" + srv.Addr() + "/";
    req.headers.Add(c.name, c.value);
    auto res = Client().Do(Context::Background(), req);
    ASSERT_FALSE(res) << c.error;
    EXPECT_EQ(res.error().text(), c.error);
  }
  EXPECT_EQ(rec.head, "");
}

TEST(Client, SkipsInterimAnswersAndReadsBodiesOfEveryFraming) {
  struct Case {
    std::string name, answer, body;
  };
  for (const Case& c : std::vector<Case>{
           {"interim", "HTTP/1.1 100 Continue\r\n\r\n" + Answer("200 OK", "son"), "son"},
           {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
           {"until close", "HTTP/1.1 200 OK\r\n\r\nkapanana kadar", "kapanana kadar"},
           {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RawServer srv(rec.Serve(c.answer));
    auto res = Get(Client(), "http://" + srv.Addr() + "/");
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(Client, ReportsARefusedConnection) {
  uint16_t port;
  {
    RawServer srv([](RawServer::Conn&) {});
    port = srv.port();
  }
  auto res = Get(Client(), fmt::format("http://127.0.0.1:{}/", port));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), fmt::format("dial tcp 127.0.0.1:{}: connection refused", port));
}

class ClientTLS : public ::testing::Test {
 protected:
  TestPKI pki_;
};

TEST_F(ClientTLS, VerifiesTheChainTheNameAndTheDates) {
  ASSERT_TRUE(pki_.ok());
  struct Case {
    std::string name, leaf, host;
    bool trust_test_ca;
    std::string error;  // empty: succeeds
  };
  for (const Case& c : std::vector<Case>{
           {"good chain by name", "good", "localhost", true, ""},
           {"good chain by address", "good", "127.0.0.1", true, ""},
           {"test CA not trusted", "good", "localhost", false, "unable to get local issuer certificate"},
           {"unknown CA", "unknown-ca", "localhost", true, "unable to get local issuer certificate"},
           {"wrong host name", "wrong-host", "localhost", true, "hostname mismatch"},
           {"wrong address", "wrong-host", "127.0.0.1", true, "IP address mismatch"},
           {"expired", "expired", "localhost", true, "certificate has expired"},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RawServer srv(rec.Serve(Answer("200 OK", "gizli")), pki_.Cert(c.leaf), pki_.Key(c.leaf));
    ClientOptions opts;
    if (c.trust_test_ca) opts.extra_ca_file = pki_.CA();
    auto res = Get(Client(opts), fmt::format("https://{}:{}/", c.host, srv.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, "gizli");
      EXPECT_EQ(rec.sni, c.host == "localhost" ? "localhost" : "");
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), ErrCertificate)) << res.error().text();
    EXPECT_EQ(res.error().text(),
              fmt::format("tls handshake with {}:{}: certificate refused: {}", c.host, srv.port(), c.error));
    EXPECT_EQ(rec.head, "") << "the request went out over a refused connection";
  }
}

TEST(Client, AMissingCAFileIsAnError) {
  ClientOptions opts;
  opts.extra_ca_file = "/nonexistent/ca.pem";
  auto res = Get(Client(opts), "https://127.0.0.1:1/");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("tls: cannot load CA file /nonexistent/ca.pem: ")) << res.error().text();
}

// A server that reads the request and then sends the head, one piece, and
// nothing more until the client leaves; stalled() is called from then on.
RawServer::Handler Staller(std::string before, std::function<void()> stalled) {
  return [before, stalled](RawServer::Conn& c) {
    if (!c.ReadRequest(nullptr)) return;
    c.Write(before);
    stalled();
    c.WaitClosed();
  };
}

TEST_F(ClientTLS, EveryTimeLimitAndTheContextCutAStall) {
  ASSERT_TRUE(pki_.ok());
  struct Case {
    std::string name;
    std::string before;  // what the server sends before it stalls
    bool handshake = true;
    ClientOptions opts;
    Duration ctx_timeout{};
    bool cancel = false;
    Error want;
    std::string step;
  };
  auto with = [](auto set) {
    ClientOptions o;
    set(o);
    return o;
  };
  std::vector<Case> cases = {
      // A deadline counts from the start; it is long enough for the steps
      // before the stall on a busy machine.
      {"context deadline in the header", "", true, {}, 1s, false, ErrDeadlineExceeded, "read response header"},
      {"context deadline in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, {}, 1s, false,
       ErrDeadlineExceeded, "read response body"},
      {"context cancelled", "", true, {}, {}, true, ErrCanceled, "read response header"},
      {"header limit", "HTTP/1.1 200 OK\r\n", true, with([](ClientOptions& o) { o.response_header_timeout = 200ms; }),
       {}, false, ErrTimeout, "read response header"},
      {"read limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       with([](ClientOptions& o) { o.read_timeout = 200ms; }), {}, false, ErrTimeout, "read response body"},
      {"whole request limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       with([](ClientOptions& o) { o.timeout = 1s; }), {}, false, ErrDeadlineExceeded, "read response body"},
      {"handshake limit", "", false, with([](ClientOptions& o) { o.tls_handshake_timeout = 200ms; }), {}, false,
       ErrTimeout, "tls handshake with 127.0.0.1:"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.ctx_timeout.count() > 0 ? Context::WithTimeout(Context::Background(), c.ctx_timeout)
                                                   : Context::WithCancel(Context::Background());
    RawServer srv(Staller(c.before, [&, cancel = cancel] {
                    if (c.cancel) cancel();
                  }),
                  pki_.Cert("good"), pki_.Key("good"), c.handshake);
    c.opts.extra_ca_file = pki_.CA();
    auto res = Get(Client(c.opts), fmt::format("https://127.0.0.1:{}/", srv.port()), ctx);
    cancel();
    ASSERT_FALSE(res);
    EXPECT_TRUE(Is(res.error(), c.want)) << res.error().text();
    EXPECT_TRUE(res.error().text().starts_with(c.step)) << res.error().text();
  }
}

TEST(Client, AnEndedContextSendsNothing) {
  Recorder rec;
  RawServer srv(rec.Serve(Answer("200 OK", "")));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto res = Get(Client(), "http://" + srv.Addr() + "/", ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCanceled)) << res.error().text();
  EXPECT_EQ(res.error().text(), "lookup 127.0.0.1: context canceled");
}

TEST(Client, BoundsTheBody) {
  const std::string ten = "0123456789";
  struct Case {
    std::string name, answer;
    int64_t max;
    bool truncate;
    bool use_sink;
    bool fails;
    std::string kept;
  };
  const std::string by_length = Answer("200 OK", ten);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n" + ten + "\r\n0\r\n\r\n";
  const std::string until_close = "HTTP/1.1 200 OK\r\n\r\n" + ten;
  for (const Case& c : std::vector<Case>{
           {"exactly the bound", by_length, 10, false, false, false, ten},
           {"over by length", by_length, 9, false, false, true, ""},
           {"over by length, to a sink", by_length, 9, false, true, true, ""},
           {"over, chunked", chunked, 9, false, false, true, "012345678"},
           {"over, chunked, to a sink", chunked, 9, false, true, true, "012345678"},
           {"over, until close, to a sink", until_close, 4, false, true, true, "0123"},
           {"cut by length", by_length, 4, true, false, false, "0123"},
           {"cut, chunked, to a sink", chunked, 4, true, true, false, "0123"},
       }) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    RawServer srv(rec.Serve(c.answer));
    std::string sunk;
    ClientRequest req;
    req.url = "http://" + srv.Addr() + "/";
    req.max_body_bytes = c.max;
    req.truncate_body = c.truncate;
    if (c.use_sink) {
      req.sink = [&](const ClientResponse&) -> BodySink {
        return [&](std::string_view piece) {
          sunk.append(piece);
          return Error();
        };
      };
    }
    auto res = Client().Do(Context::Background(), req);
    if (c.fails) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(Is(res.error(), ErrResponseTooLarge)) << res.error().text();
      if (c.use_sink) {
        EXPECT_EQ(sunk, c.kept);
      }
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(c.use_sink ? sunk : res->body, c.kept);
    EXPECT_EQ(res->truncated, c.truncate);
  }
}

TEST_F(ClientTLS, StreamsABodyToTheSinkInPieces) {
  ASSERT_TRUE(pki_.ok());
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += fmt::format("{:08d}\n", i);
  RawServer srv(
      [&](RawServer::Conn& c) {
        if (!c.ReadRequest(nullptr)) return;
        c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (size_t at = 0; at < big.size(); at += 100000) {
          std::string part = big.substr(at, 100000);
          c.Write(fmt::format("{:x}\r\n{}\r\n", part.size(), part));
        }
        c.Write("0\r\n\r\n");
      },
      pki_.Cert("good"), pki_.Key("good"));
  ClientOptions opts;
  opts.extra_ca_file = pki_.CA();
  std::string got;
  int pieces = 0;
  size_t largest = 0;
  int status_seen = 0;
  ClientRequest req;
  req.url = fmt::format("https://localhost:{}/indir", srv.port());
  req.sink = [&](const ClientResponse& head) -> BodySink {
    status_seen = head.status;
    return [&](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      got.append(piece);
      return Error();
    };
  };
  auto res = Client(opts).Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(status_seen, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
  EXPECT_GT(pieces, 1);
  EXPECT_LE(largest, size_t{64 * 1024}) << "a piece is bounded, however large the body";
}

// Answers each path with its own text and keeps every request head in order.
struct Routes {
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::vector<std::string> heads;

  RawServer::Handler Serve() {
    return [this](RawServer::Conn& c) {
      std::string h;
      if (!c.ReadRequest(&h)) return;
      const size_t sp = h.find(' ');
      const std::string path = h.substr(sp + 1, h.find(' ', sp + 1) - sp - 1);
      std::string answer = Answer("404 Not Found", "");
      {
        std::lock_guard<std::mutex> g(mu);
        heads.push_back(h);
        if (auto it = answers.find(path); it != answers.end()) answer = it->second;
      }
      c.Write(answer);
    };
  }
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> g(mu);
    return heads;
  }
};

std::string Redirect(int status, std::string_view location) {
  return Answer(fmt::format("{} Moved", status), "taşındı", fmt::format("Location: {}\r\n", location));
}

TEST(ClientRedirects, FollowsEachKindUpToTheLimit) {
  Routes r;
  RawServer srv(r.Serve());
  const std::string base = "http://" + srv.Addr();
  r.answers = {
      {"/a", Redirect(301, "/b")},           {"/b", Redirect(302, "c?x=1")},
      {"/c?x=1", Redirect(307, base + "/d")}, {"/d", Redirect(308, "//" + srv.Addr() + "/e#frag")},
      {"/e", Redirect(303, "/son")},         {"/son", Answer("200 OK", "vardı")},
  };
  ClientRequest req;
  req.method = "POST";
  req.body = "gövde";
  req.url = base + "/a";
  req.max_redirects = 5;
  int sunk_status = 0;
  std::string sunk;
  req.sink = [&](const ClientResponse& head) -> BodySink {
    sunk_status = head.status;
    return [&](std::string_view piece) {
      sunk.append(piece);
      return Error();
    };
  };
  auto res = Client().Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, base + "/son");
  EXPECT_EQ(sunk_status, 200) << "only the final answer reaches the sink";
  EXPECT_EQ(sunk, "vardı");
  const auto heads = r.Heads();
  ASSERT_EQ(heads.size(), 6u);
  // The 301 turns the POST into a GET.
  const char* lines[] = {"POST /a ", "GET /b ", "GET /c?x=1 ", "GET /d ", "GET /e ", "GET /son "};
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(heads[i].starts_with(lines[i])) << heads[i];

  // One more hop than allowed fails; with none allowed the redirect is the answer.
  req.max_redirects = 4;
  auto over = Client().Do(Context::Background(), req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "http: stopped after 4 redirects");
  req.max_redirects = 0;
  req.sink = nullptr;
  auto none = Client().Do(Context::Background(), req);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->status, 301);
  EXPECT_EQ(none->Header("Location"), "/b");
}

TEST(ClientRedirects, CredentialsStayWithTheirOrigin) {
  Routes first, other;
  RawServer srv(first.Serve()), elsewhere(other.Serve());
  first.answers = {{"/m", Redirect(302, "/m2")}, {"/m2", Redirect(302, "http://" + elsewhere.Addr() + "/x")}};
  other.answers = {{"/x", Answer("200 OK", "tamam")}};
  ClientRequest req;
  req.url = "http://kim:parola@" + srv.Addr() + "/m";
  req.max_redirects = 5;
  auto res = Client().Do(Context::Background(), req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "tamam");
  const std::string auth = "\r\nAuthorization: Basic a2ltOnBhcm9sYQ==\r\n";
  const auto heads = first.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find(auth), std::string::npos) << heads[0];
  EXPECT_NE(heads[1].find(auth), std::string::npos) << "the same origin keeps it: " << heads[1];
  ASSERT_EQ(other.Heads().size(), 1u);
  EXPECT_EQ(other.Heads()[0].find("Authorization"), std::string::npos) << other.Heads()[0];

  // A field set by the caller does not travel to another origin either.
  req.url = "http://" + srv.Addr() + "/m";
  req.headers.Set("Authorization", "Bearer gizli");
  ASSERT_TRUE(Client().Do(Context::Background(), req));
  ASSERT_EQ(other.Heads().size(), 2u);
  EXPECT_EQ(other.Heads()[1].find("gizli"), std::string::npos) << other.Heads()[1];
}

TEST_F(ClientTLS, ARedirectNeverLeadsFromHttpsToHttpOrPastTheCallersRule) {
  ASSERT_TRUE(pki_.ok());
  Routes plain_routes, tls_routes;
  RawServer plain(plain_routes.Serve());
  RawServer secure(tls_routes.Serve(), pki_.Cert("good"), pki_.Key("good"));
  tls_routes.answers = {{"/indir", Redirect(302, "http://kim:parola@" + plain.Addr() + "/ikili")},
                        {"/yine", Redirect(302, "/yasak")}};
  ClientOptions opts;
  opts.extra_ca_file = pki_.CA();
  ClientRequest req;
  req.url = fmt::format("https://localhost:{}/indir", secure.port());
  req.max_redirects = 5;
  auto res = Client(opts).Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), fmt::format("redirect to \"http://kim:xxxxx@{}/ikili\": refused, https may not lead to http",
                                            plain.Addr()));
  EXPECT_TRUE(plain_routes.Heads().empty());

  const Error refused = Error::New("kural dışı");
  req.url = fmt::format("https://localhost:{}/yine", secure.port());
  req.check_redirect = [&](std::string_view url) {
    return url.ends_with("/yasak") ? refused : Error();
  };
  res = Client(opts).Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), refused)) << res.error().text();
  EXPECT_EQ(tls_routes.Heads().size(), 2u) << "the refused hop is not requested";
}

TEST(Client, ASinkErrorEndsTheExchange) {
  Recorder rec;
  RawServer srv(rec.Serve(Answer("200 OK", "abc")));
  const Error disk_full = Error::New("disk full");
  ClientRequest req;
  req.url = "http://" + srv.Addr() + "/";
  req.sink = [&](const ClientResponse&) -> BodySink { return [&](std::string_view) { return disk_full; }; };
  auto res = Client().Do(Context::Background(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), disk_full));
}

}  // namespace
}  // namespace zelvora::http
