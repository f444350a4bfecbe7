/*
 * Sends a request and reads its answer on the calling thread, with a new connection and a new
 * io_context for each redirect hop. Client::Do checks the request, derives one context for all
 * hops and loops: RunExchange drives the Exchange coroutine to its end, and the answer is either
 * returned or supplies the next URL. Exchange::Run dials, writes, reads the header, then passes
 * the body piece by piece to a sink or into the response. A watchdog armed around the network
 * steps is given a callback that closes the stream. Copies of a Client share one Impl.
 */
#include "http/client.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/hostport.h"
#include "base/quote.h"
#include "http/dial.h"
#include "http/net_text.h"
#include "http/url.h"

namespace zelvora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;

const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrResponseTooLarge = Error::New("http: response body too large");
const Error ErrCertificate = Error::New("tls: certificate verification failed");

// opts is written only while the Client is constructed, which is why options() reads it without
// mu.
struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  bool tls_tried = false;                // guarded by mu
  Result<std::shared_ptr<TLSContext>> tls = nullptr;  // guarded by mu
};

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }

const ClientOptions& Client::options() const { return impl_->opts; }

Result<std::shared_ptr<TLSContext>> Client::TLS() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The flag is separate from the result so that a failed setup is remembered too and not tried
  // again. The lock is held during the setup, so concurrent first callers wait and get the same
  // result.
  if (!impl_->tls_tried) {
    impl_->tls = TLSContext::New(impl_->opts.extra_ca_file);
    impl_->tls_tried = true;
  }
  return impl_->tls;
}

namespace {

constexpr size_t kMaxHeaderBytes = size_t{1} << 20;
constexpr size_t kBodyPiece = 64 * 1024;

// Fields the client sets itself. Exchange::Run leaves them out when copying the request's headers,
// then puts a Host given there back in place of the URL's.
bool FramingField(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection");
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods whose requests carry a body by definition, so an empty one is sent
// with Content-Length: 0.
bool ExpectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// What would break the request's framing is refused before anything is sent.
Error CheckRequest(const ClientRequest& req) {
  if (!ValidToken(req.method)) return Error::New(fmt::format("http: invalid method {}", Quote(req.method)));
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidToken(name)) return Error::New(fmt::format("http: invalid header field name {}", Quote(name)));
    // The length is given explicitly because the set includes NUL, which would otherwise end the
    // literal. A CR or LF inside a value could start a header line of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New(fmt::format("http: invalid header field value for {}", Quote(name)));
    }
  }
  return {};
}

// One request and its answer on a fresh connection.
class Exchange {
 public:
  // ep, req and res are kept as references and must outlive Run; the context and the client handle
  // are held by value.
  Exchange(Context ctx, Client client, const Endpoint& ep, const ClientRequest& req, ClientResponse& res)
      : ctx_(std::move(ctx)), client_(std::move(client)), ep_(ep), req_(req), res_(res),
        follow_redirects_(req.max_redirects > 0) {}

  asio::awaitable<Error> Run() {
    auto dialed = co_await Dial(ctx_, ep_, client_);
    if (!dialed) co_return dialed.error();
    ClientStream& stream = *dialed;
    const ClientOptions& opts = client_.options();
    Watchdog wd(ctx_, co_await asio::this_coro::executor);
    auto cut = [&stream] { stream.close(); };
    beast::error_code ec;

    bhttp::request<bhttp::string_body> msg;
    msg.method_string(req_.method);
    msg.target(ep_.target);
    msg.version(11);
    msg.set(bhttp::field::host, ep_.authority);
    for (const auto& [name, value] : req_.headers.fields()) {
      // insert, unlike set, keeps repeated fields of the same name.
      if (!FramingField(name)) msg.insert(name, value);
    }
    if (req_.headers.Has("Host")) msg.set(bhttp::field::host, req_.headers.Get("Host"));
    if (!ep_.authorization.empty() && !req_.headers.Has("Authorization")) {
      msg.set(bhttp::field::authorization, ep_.authorization);
    }
    msg.body() = req_.body;
    // Content-Length is computed from the body, so this has to follow the assignment to
    // msg.body().
    if (!req_.body.empty() || ExpectsBody(req_.method)) msg.prepare_payload();
    msg.keep_alive(false);

    // The header limit runs from the first byte sent to the last header byte read.
    wd.Arm(opts.response_header_timeout, cut);
    co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    // A server may answer and close before it has read a long body; its
    // answer is still read.
    if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) {
      co_return wd.StepError("write request", NetErrorText(ec));
    }

    // The cap leaves room for a header of the full permitted size plus body bytes that arrive in
    // the same read.
    beast::flat_buffer buf(kMaxHeaderBytes + kBodyPiece);
    // Beast reads as much as the buffer has room for, and no less than 512
    // bytes; without room made here every body read would be that small.
    buf.reserve(kBodyPiece);
    std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
    for (;;) {
      // A Beast parser handles a single message, so each interim answer needs a new one. buf is
      // kept across rounds because it may already hold the start of the next answer.
      parser.emplace();
      parser->header_limit(kMaxHeaderBytes);
      // Beast would otherwise apply its own default body limit; max_body_bytes is enforced below
      // instead.
      parser->body_limit(boost::none);
      // An answer to HEAD may carry a Content-Length with no body behind it; without this the
      // parser would wait for bytes that never come.
      if (req_.method == "HEAD") parser->skip(true);
      co_await bhttp::async_read_header(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return wd.StepError("read response header", NetErrorText(ec));
      // Interim answers (100 Continue and the like) are skipped; 101 ends
      // the HTTP part of the connection and is the answer.
      int status = static_cast<int>(parser->get().result_int());
      if (status / 100 != 1 || status == 101) break;
    }
    // The loop never re-arms, so the write and all interim answers together share one header
    // limit.
    wd.Disarm();
    const auto& head = parser->get();
    res_.status = static_cast<int>(head.result_int());
    res_.reason = std::string(head.reason());
    for (const auto& f : head) res_.headers.Add(f.name_string(), f.value());
    // A redirect to follow: its body is not wanted.
    if (follow_redirects_ && IsRedirect(res_.status) && !res_.Header("Location").empty()) {
      stream.close();
      co_return Error();
    }

    const int64_t max = req_.max_body_bytes;
    if (max >= 0 && !req_.truncate_body && parser->content_length() &&
        *parser->content_length() > static_cast<uint64_t>(max)) {
      co_return ErrResponseTooLarge;
    }
    BodySink sink;
    if (req_.sink) sink = req_.sink(res_);
    auto deliver = [&](std::string_view piece) -> Error {
      if (sink) return sink(piece);
      res_.body.append(piece);
      return {};
    };

    std::vector<char> piece(kBodyPiece);
    int64_t taken = 0;
    while (!parser->is_done()) {
      // The parser writes into this memory and changes size to the room left, so both are set anew
      // each round.
      parser->get().body().data = piece.data();
      parser->get().body().size = piece.size();
      // Armed per read and disarmed before delivery: the limit bounds each wait, not the whole
      // download, and a slow sink does not use it up.
      wd.Arm(opts.read_timeout, cut);
      co_await bhttp::async_read(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
      wd.Disarm();
      // need_buffer only says that piece is full while more body follows.
      if (ec == bhttp::error::need_buffer) ec = {};
      std::string_view got(piece.data(), piece.size() - parser->get().body().size);
      // With max 100 and 90 taken, a piece of 20 delivers 10 bytes and then fails or truncates. A
      // body of exactly max bytes does neither, since only a further byte trips the test.
      if (max >= 0 && taken + static_cast<int64_t>(got.size()) > max) {
        if (Error err = deliver(got.substr(0, static_cast<size_t>(max - taken)))) co_return err;
        if (!req_.truncate_body) co_return ErrResponseTooLarge;
        res_.truncated = true;
        break;
      }
      taken += static_cast<int64_t>(got.size());
      if (!got.empty()) {
        if (Error err = deliver(got)) co_return err;
      }
      // Checked after delivery, so bytes that arrived together with the error still reach the sink
      // or the body.
      if (ec) co_return wd.StepError("read response body", NetErrorText(ec));
    }
    stream.close();
    co_return Error();
  }

 private:
  Context ctx_;
  Client client_;
  const Endpoint& ep_;
  const ClientRequest& req_;
  ClientResponse& res_;
  bool follow_redirects_;
};

// Runs one exchange on its own io_context on the calling thread.
Error RunExchange(const Context& ctx, const Client& client, const Endpoint& ep, const ClientRequest& req,
                  ClientResponse& res) {
  Error err;
  std::exception_ptr thrown;
  {
    asio::io_context ioc(1);
    Exchange x(ctx, client, ep, req, res);
    // The completion handler runs inside ioc.run() on this same thread, so thrown and err need no
    // lock.
    asio::co_spawn(ioc, x.Run(), [&](std::exception_ptr e, Error got) {
      thrown = e;
      err = std::move(got);
    });
    ioc.run();
  }
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return Error::New(fmt::format("http client: {}", e.what()));
    } catch (...) {
      return Error::New("http client: unknown failure");
    }
  }
  return err;
}

// The absolute URL a Location value leads to from base (RFC 3986 resolution),
// without a fragment.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  // The base must be absolute, while the location may be relative: from path /a/b, the location
  // c?x=1 leads to /a/c?x=1.
  auto b = urls::parse_uri(base);
  auto ref = urls::parse_uri_reference(location);
  if (!b || !ref) return Fail(Error::New(fmt::format("http: bad redirect location {}", Quote(RedactURL(location)))));
  urls::url dest;
  if (auto r = urls::resolve(*b, *ref, dest); !r) {
    return Fail(Error::New(fmt::format("http: bad redirect location {}", Quote(RedactURL(location)))));
  }
  dest.remove_fragment();
  return std::string(dest.buffer());
}

}  // namespace

// The scheme can be compared exactly because Endpoint holds it in lower case. Default ports are
// already filled in, so https with and without a written 443 match.
bool SameOrigin(const Endpoint& a, const Endpoint& b) {
  return a.scheme == b.scheme && a.port == b.port && EqualFold(a.host, b.host);
}

Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& req) const {
  auto first = ParseEndpoint(req.url);
  if (!first) return Fail(first.error());
  if (Error err = CheckRequest(req)) return Fail(err);
  // Created once before the loop, so the timeout covers all hops together and does not restart
  // with each redirect.
  auto [run_ctx, cancel] = options().timeout.count() > 0
                               ? Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(options().timeout))
                               : Context::WithCancel(ctx);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // The request as each hop sends it; credentials belong to the first origin.
  const Endpoint origin = *first;
  Endpoint ep = std::move(*first);
  std::string url = req.url;
  // Stays empty until the first redirect, so a request without one is never copied.
  std::optional<ClientRequest> hop;
  for (int redirects = 0;; ++redirects) {
    ClientResponse res;
    if (Error err = RunExchange(run_ctx, *this, ep, hop ? *hop : req, res)) return Fail(err);
    if (req.max_redirects <= 0 || !IsRedirect(res.status) || res.Header("Location").empty()) {
      res.url = std::move(url);
      return res;
    }
    // With max_redirects 3, redirects 0, 1 and 2 are followed, and a redirect answer to the fourth
    // exchange fails here.
    if (redirects == req.max_redirects) {
      return Fail(Error::New(fmt::format("http: stopped after {} redirects", req.max_redirects)));
    }
    auto next_url = ResolveLocation(url, res.Header("Location"));
    if (!next_url) return Fail(next_url.error());
    const std::string shown = Quote(RedactURL(*next_url));
    auto next = ParseEndpoint(*next_url);
    if (!next) return Fail(Error::WithCause(fmt::format("redirect to {}: {}", shown, next.error().text()), next.error()));
    if (ep.tls && !next->tls) {
      return Fail(Error::New(fmt::format("redirect to {}: refused, https may not lead to http", shown)));
    }
    if (req.check_redirect) {
      if (Error err = req.check_redirect(*next_url)) {
        return Fail(Error::WithCause(fmt::format("redirect to {}: {}", shown, err.text()), err));
      }
    }
    if (!hop) hop = req;
    // 307 and 308 keep method and body, as do 301 and 302 for methods other than POST. HEAD stays
    // HEAD even after a 303.
    if (res.status == 303 || ((res.status == 301 || res.status == 302) && hop->method == "POST")) {
      if (hop->method != "HEAD") hop->method = "GET";
      hop->body.clear();
    }
    if (SameOrigin(*next, origin)) {
      // Coming back to the first origin restores the credentials from its URL, unless the new URL
      // brings its own. An Authorization header deleted on an earlier foreign hop stays deleted.
      if (next->authorization.empty()) next->authorization = origin.authorization;
    } else {
      hop->headers.Del("Authorization");
    }
    ep = std::move(*next);
    url = std::move(*next_url);
  }
}

}  // namespace zelvora::http
