#include "app/client.h"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "api/server.h"
#include "base/hostport.h"

namespace zelvora::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

class Exchange {
 public:
  Exchange(const ClientRequest& req, const SendOptions& opts) : req_(req), opts_(opts) {}

  asio::awaitable<void> Run(std::string host, std::string port) {
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    beast::error_code ec;

    tcp::resolver resolver(ex);
    arm(stream);
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("lookup {}: {}", host, ec.message()));
    co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("dial tcp {}:{}: {}", host, port, ec.message()));

    bhttp::request<bhttp::string_body> msg;
    msg.method_string(req_.method);
    msg.target(req_.target);
    msg.version(11);
    msg.set(bhttp::field::host, host_field_);
    msg.set(bhttp::field::user_agent, "zelvora-client");
    for (const auto& [name, value] : req_.headers) msg.insert(name, value);
    msg.body() = req_.body;
    if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT") msg.prepare_payload();
    msg.keep_alive(false);
    arm(stream);
    co_await bhttp::async_write(stream, msg, asio::redirect_error(asio::use_awaitable, ec));
    // A server may refuse a large body before reading it all; its answer still counts.
    if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) {
      co_return fail(fmt::format("write: {}", ec.message()));
    }

    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    arm(stream);
    co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("read response: {}", ec.message()));
    const auto& hdr = parser.get();
    res_.status = static_cast<int>(hdr.result_int());
    res_.reason = std::string(hdr.reason());
    for (const auto& f : hdr) res_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (req_.method == "HEAD") {
      ok_ = true;
      co_return;
    }

    BodySink sink;
    if (opts_.body_sink) sink = opts_.body_sink(res_);
    std::vector<char> piece(64 * 1024);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      arm(stream);
      co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = piece.size() - parser.get().body().size;
      if (n > 0) {
        std::string_view got(piece.data(), n);
        if (sink) {
          if (Error err = sink(got)) co_return fail_with(err);
        } else {
          res_.body.append(got);
        }
      }
      if (ec) co_return fail(fmt::format("read body: {}", ec.message()));
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    ok_ = true;
  }

  void set_host_field(std::string h) { host_field_ = std::move(h); }
  Result<ClientResponse> result() {
    if (!ok_) return Fail(err_ ? err_ : Error::New("istek tamamlanamadı"));
    return std::move(res_);
  }
  void fail_with(Error err) { err_ = std::move(err); }

 private:
  void fail(std::string text) { err_ = Error::New(std::move(text)); }
  void arm(beast::tcp_stream& s) {
    if (opts_.timeout.count() > 0) {
      s.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts_.timeout));
    } else {
      s.expires_never();
    }
  }

  const ClientRequest& req_;
  const SendOptions& opts_;
  std::string host_field_;
  ClientResponse res_;
  Error err_;
  bool ok_ = false;
};

}  // namespace

std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

void SignRequest(ClientRequest& req, std::string_view secret, int64_t unix_seconds) {
  req.headers.emplace_back("X-ZV-Timestamp", std::to_string(unix_seconds));
  req.headers.emplace_back("X-ZV-Signature", api::Signature(secret, req.method, req.target, unix_seconds, req.body));
}

Result<ClientResponse> Send(std::string_view addr, const ClientRequest& req, const SendOptions& opts) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) hp->host = "127.0.0.1";

  Exchange x(req, opts);
  x.set_host_field(std::string(addr));
  asio::io_context ioc;
  std::exception_ptr thrown;
  asio::co_spawn(ioc, x.Run(hp->host, hp->port), [&](std::exception_ptr e) { thrown = e; });
  ioc.run();
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return Fail(Error::New(e.what()));
    } catch (...) {
      return Fail(Error::New("istek başarısız"));
    }
  }
  return x.result();
}

}  // namespace zelvora::app
