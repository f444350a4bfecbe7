// The HTTP/1.1 connection task, written once as a template over the stream
// type so that TCP connections and tunnel streams run the same code with the
// same handler. Internal to the HTTP layer and its transports: it pulls in
// Boost.Beast, so only the .cpp files that start connections include it.
//
// A stream type needs what Beast's HTTP reads and writes need
// (async_read_some, async_write_some, get_executor) and a lowest layer with
// close(error_code&); a shutdown(shutdown_type, error_code&) is used when
// present. The task runs on the stream's executor, which must be a strand or
// otherwise serialise its handlers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/duration.h"
#include "http/conn.h"
#include "http/server.h"
#include "http/types.h"

namespace zelvora::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The settings a connection task runs with.
struct SessionConfig {
  Handler handler;
  Duration read_header_timeout{};
  Duration idle_timeout{};
  size_t max_header_bytes = 0;
  size_t max_body_bytes = 0;
  ErrorLog error_log;

  // One call of error_log per line of text.
  void Log(std::string_view text) const {
    if (!error_log) return;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) error_log(line);
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  }
};

// Helpers shared by every instantiation (session.cpp).
std::string HttpDate();
bool IsParseError(const beast::error_code& ec);
// Header values may not break the header: CR and LF become blanks, NUL is dropped.
std::string SanitizeHeaderValue(std::string_view v);
// "HTTP/1.1 <status>\r\n...\r\n\r\n<text>" for answers the server gives itself.
std::string PlainAnswer(int status, std::string_view text);
bool WantsContinue(const Request& req);

template <class Stream>
void CloseStream(Stream& s) {
  beast::error_code ec;
  auto& low = beast::get_lowest_layer(s);
  if constexpr (requires { low.shutdown(asio::socket_base::shutdown_both, ec); }) {
    low.shutdown(asio::socket_base::shutdown_both, ec);
  }
  low.close(ec);
}

template <class Stream>
void ShutdownSend(Stream& s) {
  beast::error_code ec;
  auto& low = beast::get_lowest_layer(s);
  if constexpr (requires { low.shutdown(asio::socket_base::shutdown_send, ec); }) {
    low.shutdown(asio::socket_base::shutdown_send, ec);
  }
}

// Closes the stream when a time limit passes. Lives on the stream's executor;
// a generation number makes a re-armed or disarmed watch ignore an expiry that
// was already queued.
template <class Stream>
struct Watch {
  Watch(Stream* s, const typename Stream::executor_type& ex) : stream(s), timer(ex) {}

  void ArmAt(Clock::time_point when) {
    uint64_t g = ++gen;
    timer.expires_at(when);
    timer.async_wait([w = self, g](const beast::error_code& ec) {
      auto self = w.lock();
      if (ec || !self || self->gen != g || !self->stream) return;
      self->fired = true;
      CloseStream(*self->stream);
    });
  }
  void Arm(Duration d) {
    if (d.count() > 0) {
      ArmAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    } else {
      Disarm();
    }
  }
  void Disarm() {
    ++gen;
    timer.cancel();
  }

  Stream* stream;
  asio::steady_timer timer;
  uint64_t gen = 0;
  bool fired = false;
  std::weak_ptr<Watch> self;
};

constexpr size_t kFirstRead = 4096;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kSendPiece = 64 * 1024;
constexpr size_t kLingerBytes = 4 << 20;
constexpr auto kLingerTime = std::chrono::seconds(1);

template <class Stream>
asio::awaitable<bool> WriteAll(Stream& stream, std::string_view data) {
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Writes the handler's answer. False when the connection cannot go on (a
// write failed, or a streamed body failed or ended before its length).
template <class Stream>
asio::awaitable<bool> WriteResponse(Stream& stream, const Request& req, Response& res, bool keep,
                                    const SessionConfig& cfg) {
  bhttp::response<bhttp::buffer_body> msg{static_cast<bhttp::status>(res.status), req.version};
  for (const auto& [name, value] : res.headers.fields()) {
    if (!ValidToken(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    msg.insert(name, SanitizeHeaderValue(value));
  }
  if (!res.headers.Has("Date")) msg.set(bhttp::field::date, HttpDate());
  const bool head = req.method == "HEAD";
  const bool bodiless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (bodiless) {
    // no framing fields
  } else if (res.stream) {
    if (res.stream_length >= 0) {
      msg.content_length(static_cast<uint64_t>(res.stream_length));
    } else if (req.version >= 11) {
      msg.chunked(true);
    } else {
      keep = false;  // an HTTP/1.0 peer learns the end from the close
    }
  } else {
    msg.content_length(res.body.size());
  }
  msg.keep_alive(keep);

  bhttp::response_serializer<bhttp::buffer_body> sr{msg};
  beast::error_code ec;
  if (head || bodiless) {
    msg.body().data = nullptr;
    msg.body().more = false;
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && keep;
  }
  if (!res.stream) {
    msg.body().data = res.body.data();
    msg.body().size = res.body.size();
    msg.body().more = false;
    co_await bhttp::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && keep;
  }

  msg.body().data = nullptr;
  msg.body().more = true;
  co_await bhttp::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  std::vector<char> piece(kSendPiece);
  int64_t left = res.stream_length;
  for (;;) {
    size_t want = left >= 0 ? static_cast<size_t>(std::min<int64_t>(left, kSendPiece)) : kSendPiece;
    size_t n = 0;
    if (want > 0) {
      auto got = res.stream->Read(std::span<char>(piece.data(), want));
      if (!got) {
        cfg.Log(fmt::format("http: error reading response body for {} {}: {}", req.method, req.target,
                            got.error().text()));
        co_return false;
      }
      n = *got;
    }
    if (n == 0) {
      if (left > 0) {
        cfg.Log(fmt::format("http: response body for {} {} ended {} bytes short", req.method, req.target, left));
        co_return false;
      }
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    } else {
      msg.body().data = piece.data();
      msg.body().size = n;
      msg.body().more = true;
      if (left >= 0) left -= static_cast<int64_t>(n);
    }
    co_await bhttp::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (sr.is_done()) break;
  }
  co_return keep;
}

// Serves one connection until the peer leaves, a limit is hit, the owner
// drains or cuts it, or an answer requires the close. Never throws.
template <class Stream>
asio::awaitable<void> ServeConnection(Stream stream, std::shared_ptr<const SessionConfig> cfg,
                                      std::shared_ptr<Conn> conn, std::string remote, Context ctx) {
  auto watch = std::make_shared<Watch<Stream>>(&stream, stream.get_executor());
  watch->self = watch;
  {
    auto ex = stream.get_executor();
    std::weak_ptr<Watch<Stream>> w = watch;
    conn->SetCloser([ex, w] {
      asio::post(ex, [w] {
        if (auto s = w.lock(); s && s->stream) CloseStream(*s->stream);
      });
    });
  }

  beast::flat_buffer buf;
  bool first = true;
  bool linger = false;
  const auto accepted = Clock::now();
  const auto header_limit = std::chrono::duration_cast<Clock::duration>(cfg->read_header_timeout);
  try {
    for (;;) {
      beast::error_code ec;
      // Wait for the first bytes of the next request.
      if (buf.size() == 0) {
        if (!conn->EnterIdle()) break;
        if (first) {
          if (header_limit.count() > 0) watch->ArmAt(accepted + header_limit);
        } else {
          watch->Arm(cfg->idle_timeout);
        }
        size_t n = co_await stream.async_read_some(buf.prepare(kFirstRead),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        watch->Disarm();
        if (ec) break;
        buf.commit(n);
      }
      conn->EnterActive();
      if (header_limit.count() > 0) watch->ArmAt((first ? accepted : Clock::now()) + header_limit);

      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(
          std::min<size_t>(cfg->max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
      parser.body_limit(boost::none);
      co_await bhttp::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      watch->Disarm();
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await WriteAll(stream, PlainAnswer(431, "431 Request Header Fields Too Large"));
          linger = true;
        } else if (IsParseError(ec) && !watch->fired) {
          co_await WriteAll(stream, PlainAnswer(400, "400 Bad Request"));
          linger = true;
        }
        break;
      }

      auto& hdr = parser.get();
      Request req;
      req.method = std::string(hdr.method_string());
      req.target = std::string(hdr.target());
      req.version = static_cast<int>(hdr.version());
      for (const auto& f : hdr) req.headers.Add(f.name_string(), f.value());
      req.remote_addr = remote;
      req.ctx = ctx;
      auto url = ParseRequestURI(req.target);
      if (!url) {
        co_await WriteAll(stream, PlainAnswer(400, "400 Bad Request: " + url.error().text()));
        linger = true;
        break;
      }
      req.url = std::move(*url);
      if (req.version == 11) {
        size_t hosts = std::count_if(req.headers.fields().begin(), req.headers.fields().end(),
                                     [](const auto& kv) { return EqualFold(kv.first, "Host"); });
        if (hosts != 1) {
          co_await WriteAll(stream, PlainAnswer(400, hosts == 0 ? "400 Bad Request: missing required Host header"
                                                                : "400 Bad Request: too many Host headers"));
          linger = true;
          break;
        }
      }

      bool close_after = !hdr.keep_alive();
      if (!parser.is_done()) {
        auto length = parser.content_length();
        if (length && *length > cfg->max_body_bytes) {
          req.body_error = ErrBodyTooLarge;
          close_after = true;
        } else {
          if (WantsContinue(req) && !co_await WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n")) break;
          if (length) req.body.reserve(static_cast<size_t>(*length));
          bool broken = false;
          while (!parser.is_done()) {
            size_t old = req.body.size();
            size_t room = std::min(kBodyPiece, cfg->max_body_bytes + 1 - old);
            req.body.resize(old + room);
            parser.get().body().data = req.body.data() + old;
            parser.get().body().size = room;
            co_await bhttp::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
            req.body.resize(old + room - parser.get().body().size);
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) {
              if (IsParseError(ec) && ec != bhttp::error::partial_message) {
                req.body_error = Error::New("http: malformed request body: " + ec.message());
                close_after = true;
              } else {
                broken = true;  // the peer is gone; nobody would read an answer
              }
              break;
            }
            if (req.body.size() > cfg->max_body_bytes) {
              req.body.resize(cfg->max_body_bytes);
              req.body_error = ErrBodyTooLarge;
              close_after = true;
              break;
            }
          }
          if (broken) break;
        }
      }
      if (close_after) linger = true;

      Response res;
      bool answered = false;
      try {
        if (cfg->handler) {
          res = cfg->handler(req);
        } else {
          res = Response(404);
          res.body = "404 page not found\n";
        }
        answered = true;
      } catch (const std::exception& e) {
        cfg->Log(fmt::format("http: panic serving {}: {}", remote, e.what()));
      } catch (...) {
        cfg->Log(fmt::format("http: panic serving {}: unknown exception", remote));
      }
      if (!answered) break;

      bool keep = !close_after && !conn->Draining();
      bool go_on = co_await WriteResponse(stream, req, res, keep, *cfg);
      if (!go_on) break;
      first = false;
      if (buf.capacity() > 64 * 1024 && buf.size() == 0) buf.shrink_to_fit();
    }

    // Closing while the peer still sends (an unread body, the rest of an
    // oversized header) would reset the connection and could destroy the
    // answer before the peer reads it: stop sending, read and drop for a
    // moment, then close.
    if (linger) {
      ShutdownSend(stream);
      watch->Arm(kLingerTime);
      size_t dropped = 0;
      std::vector<char> sink(16 * 1024);
      while (dropped < kLingerBytes) {
        beast::error_code ec;
        size_t n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        dropped += n;
      }
      watch->Disarm();
    }
  } catch (const std::exception& e) {
    cfg->Log(fmt::format("http: connection {} failed: {}", remote, e.what()));
  } catch (...) {
    cfg->Log(fmt::format("http: connection {} failed", remote));
  }
  watch->Disarm();
  CloseStream(stream);
  watch->stream = nullptr;
  conn->Done();
}

}  // namespace zelvora::http::detail
