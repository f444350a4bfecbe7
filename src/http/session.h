// The HTTP/1.1 connection task, written once as a template over the stream
// type so that TCP connections and tunnel streams run the same code with the
// same handler and limits. Internal to the HTTP layer and its transports: it
// pulls in Boost.Beast, so only the .cpp files that start connections include
// it (through http/serve_conn.h, which states what a stream must offer).
//
// The task runs on the stream's executor, which serialises its handlers, and
// there only parses and writes: the handler, the header check and the reads
// of a streamed response body run on the server's pool. While the handler
// runs, one read stays open on the stream, so that a client that goes away
// ends the request's context.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "base/context.h"
#include "base/duration.h"
#include "base/log_limit.h"
#include "http/budget.h"
#include "http/conn.h"
#include "http/date.h"
#include "http/parser.h"
#include "http/server.h"
#include "http/types.h"
#include "http/work_pool.h"

namespace zelvora::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// What a server's connections share: its options (the one copy every
// transport reads), its connections, the context that ends when they are cut,
// the handler pool and the memory budget. Held by the server and by every
// connection task, so it lives as long as the last of them.
struct ServerCore {
  explicit ServerCore(ServerOptions o);
  ~ServerCore();

  // One call of the error log per line of text.
  void Log(std::string_view text) const;
  // After a connection gave its share of the budget back: once nothing is
  // held any more after much was, hands the freed memory back to the system
  // (the allocator keeps it otherwise).
  void ReleaseMemory();

  const ServerOptions opts;
  ConnSet conns;
  Context ctx;
  CancelFunc cancel;
  WorkPool pool;
  ByteBudget budget;
  std::atomic<size_t> serving{0};   // connection tasks, counted against max_conns
  std::atomic<size_t> refusing{0};  // connections being answered 503
};

// Helpers shared by every instantiation (session.cpp).
// Header values may not break the header: CR and LF become blanks, NUL is dropped.
std::string SanitizeHeaderValue(std::string_view v);
// "HTTP/1.1 <status>\r\n...\r\n\r\n<text>" for answers the server gives itself.
std::string PlainAnswer(int status, std::string_view text);
bool WantsContinue(const Request& req);
// Whether a handler's answer names "close" in its Connection field: the
// connection then ends after it.
bool AsksClose(const Response& res);

template <class Stream>
void CloseStream(Stream& s) {
  beast::error_code ec;
  auto& low = beast::get_lowest_layer(s);
  if constexpr (requires { low.shutdown(asio::socket_base::shutdown_both, ec); }) {
    low.shutdown(asio::socket_base::shutdown_both, ec);
  }
  low.close(ec);
}

// Streams that can end their sending side alone (sockets).
template <class Stream>
concept HalfClosable = requires(Stream& s, beast::error_code& ec) {
  beast::get_lowest_layer(s).shutdown(asio::socket_base::shutdown_send, ec);
};

template <class Stream>
void ShutdownSend(Stream& s) {
  if constexpr (HalfClosable<Stream>) {
    beast::error_code ec;
    beast::get_lowest_layer(s).shutdown(asio::socket_base::shutdown_send, ec);
  }
}

// Runs fn on the pool and resumes the calling coroutine on its own executor
// with fn's result; nullopt when the pool has stopped (or fn threw, which the
// callers' functions never do).
template <class R, class Fn>
asio::awaitable<std::optional<R>> OnPool(WorkPool& pool, Fn fn) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
      [&pool](auto handler, Fn fn) {
        pool.Submit([h = std::move(handler), fn = std::move(fn)](bool run) mutable {
          std::optional<R> result;
          if (run) {
            try {
              result.emplace(fn());
            } catch (...) {
              result.reset();
            }
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

template <class Stream>
asio::awaitable<bool> WriteAll(Stream& stream, std::string_view data) {
  beast::error_code ec;
  co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

inline constexpr size_t kFirstRead = 4096;
inline constexpr size_t kReadPiece = 16 * 1024;
// Streamed bodies are read and sent in pieces of up to this much, two at a
// time per connection.
inline constexpr size_t kSendPiece = 256 * 1024;
// An answer whose larger pieces the budget cannot cover is sent in pieces of
// this size, which are counted but never refused.
inline constexpr size_t kSmallSendPiece = 16 * 1024;
// A connection's read buffer may hold this much without drawing on the budget.
inline constexpr size_t kBufferAllowance = 64 * 1024;
// While the handler runs, reading stops once this much of the next request
// has arrived.
inline constexpr size_t kPeekLimit = 16 * 1024;
inline constexpr size_t kLingerBytes = 4 << 20;
inline constexpr auto kLingerTime = std::chrono::seconds(1);
// A connection that has not begun its first request when the server drains
// gets this long to begin it.
inline constexpr auto kNewConnGrace = std::chrono::seconds(1);
inline constexpr size_t kMaxRefusing = 64;
inline constexpr size_t kRefuseDrop = 64 * 1024;
inline constexpr auto kRefuseLinger = std::chrono::milliseconds(500);

// One connection: reads requests, has the pool answer them, writes the
// answers, until the peer leaves, a limit is hit, the owner drains or cuts it,
// or an answer requires the close. Never throws out of its task.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<ServerCore> core, std::shared_ptr<Conn> conn, std::string remote)
      : stream_(std::move(stream)),
        core_(std::move(core)),
        conn_(std::move(conn)),
        remote_(std::move(remote)),
        watch_(stream_.get_executor()),
        waker_(stream_.get_executor()),
        buf_lease_(core_->budget),
        accepted_(Clock::now()) {
    const auto limit = std::chrono::duration_cast<Clock::duration>(core_->opts.read_header_timeout);
    first_deadline_ = limit.count() > 0 ? accepted_ + limit : Clock::time_point::max();
  }
  ~Session() {
    conn_->Done();
    core_->serving.fetch_sub(1);
  }

  void Start() {
    conn_->SetCloser([w = this->weak_from_this(), ex = stream_.get_executor()](Conn::Close how) {
      asio::post(ex, [w, how] {
        if (auto s = w.lock()) s->OnOwnerClose(how);
      });
    });
    asio::co_spawn(stream_.get_executor(), [self = this->shared_from_this()] { return self->Run(); },
                   [](std::exception_ptr) {});
  }

 private:
  enum class End { kDrop, kLinger };             // how the connection closes
  enum class Read { kOk, kGone, kTooLarge, kBad, kBusy };
  enum class Sent { kKeep, kClose, kBroken };
  struct Answer {
    Response res;
    bool ok = false;  // false: the handler threw
  };

  asio::awaitable<void> Run() {
    End end = End::kDrop;
    try {
      end = co_await Serve();
    } catch (const std::exception& e) {
      core_->Log(fmt::format("http: connection {} failed: {}", remote_, e.what()));
    } catch (...) {
      core_->Log(fmt::format("http: connection {} failed", remote_));
    }
    if (end == End::kLinger) co_await Linger();
    CloseNow();
    co_await AwaitPeek();  // the close ends it; the stream must outlive it
    Disarm();
    EndRequestContext();
    buf_ = beast::flat_buffer();
    buf_lease_.Release();
    core_->ReleaseMemory();
    conn_->Done();
  }

  asio::awaitable<End> Serve() {
    const auto header_limit = std::chrono::duration_cast<Clock::duration>(core_->opts.read_header_timeout);
    bool first = true;
    for (;;) {
      beast::error_code ec;
      if (!first && !conn_->EnterIdle()) co_return End::kLinger;
      if (peek_ec_) co_return End::kDrop;
      // Wait for the first bytes of the next request.
      if (buf_.size() == 0) {
        if (first) {
          waiting_first_ = true;
          ArmAt(first_deadline_);
        } else {
          Arm(core_->opts.idle_timeout);
        }
        if (reading_) {
          co_await AwaitPeek();
          if (peek_ec_) co_return End::kDrop;
        } else {
          size_t n = co_await stream_.async_read_some(buf_.prepare(kFirstRead),
                                                      asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return End::kDrop;
          buf_.commit(n);
        }
        waiting_first_ = false;
        Disarm();
      }
      waiting_first_ = false;
      conn_->EnterHead();
      if (header_limit.count() > 0) ArmAt((first ? accepted_ : Clock::now()) + header_limit);

      Request req;
      Lease body_lease(core_->budget);
      RequestParser parser(req, core_->opts.max_header_bytes, core_->opts.max_body_bytes, body_lease);
      Read got = co_await ReadHeader(parser);
      Disarm();
      switch (got) {
        case Read::kOk:
          conn_->EnterActive();
          break;
        case Read::kGone:
          co_return End::kDrop;
        case Read::kTooLarge:
          co_await Text(PlainAnswer(431, "431 Request Header Fields Too Large"));
          co_return End::kLinger;
        case Read::kBad:
          co_await Text(PlainAnswer(400, "400 Bad Request"));
          co_return End::kLinger;
        case Read::kBusy:
          co_await Text(PlainAnswer(503, "503 Service Unavailable"));
          co_return End::kLinger;
      }

      req.remote_addr = remote_;
      req.ctx = core_->ctx;
      auto url = ParseRequestURI(req.target);
      if (!url) {
        co_await Text(PlainAnswer(400, "400 Bad Request: " + url.error().text()));
        co_return End::kLinger;
      }
      req.url = std::move(*url);
      if (req.version == 11) {
        size_t hosts = std::count_if(req.headers.fields().begin(), req.headers.fields().end(),
                                     [](const auto& kv) { return EqualFold(kv.first, "Host"); });
        if (hosts != 1) {
          co_await Text(PlainAnswer(400, hosts == 0 ? "400 Bad Request: missing required Host header"
                                                    : "400 Bad Request: too many Host headers"));
          co_return End::kLinger;
        }
      }

      bool close_after = !parser.keep_alive();
      if (!parser.is_done()) {
        // What the header alone can refuse is refused before any body byte is
        // read or held.
        if (core_->opts.header_check) {
          auto refused = co_await OnPool<std::optional<Response>>(core_->pool, [this, &req] { return Check(req); });
          if (!refused) co_return End::kDrop;
          if (*refused) {
            Sent sent = co_await WriteResponse(req, **refused, false);
            co_return sent == Sent::kBroken ? End::kDrop : End::kLinger;
          }
        }
        auto length = parser.content_length();
        if (length && *length > core_->opts.max_body_bytes) {
          req.body_error = ErrBodyTooLarge;
          close_after = true;
        } else {
          if (WantsContinue(req) && !co_await Text("HTTP/1.1 100 Continue\r\n\r\n")) co_return End::kDrop;
          Arm(core_->opts.read_body_timeout);
          Read body = co_await ReadBody(parser);
          Disarm();
          if (body == Read::kGone) co_return End::kDrop;  // nobody would read an answer
          if (body == Read::kBusy) {
            co_await Text(PlainAnswer(503, "503 Service Unavailable"));
            co_return End::kLinger;
          }
          if (body == Read::kTooLarge) {
            req.body_error = ErrBodyTooLarge;
            close_after = true;
          } else if (body == Read::kBad) {
            req.body_error = Error::New("http: malformed request body: " + body_ec_.message());
            close_after = true;
          }
        }
      }

      auto [rctx, rcancel] = Context::WithCancel(core_->ctx);
      req.ctx = rctx;
      req_cancel_ = rcancel;
      handler_running_ = true;
      StartPeek();
      auto answer = co_await OnPool<Answer>(core_->pool, [this, &req] { return Call(req); });
      handler_running_ = false;
      if (!answer || !answer->ok) co_return End::kDrop;

      bool keep = !close_after && !conn_->Draining();
      Sent sent = co_await WriteResponse(req, answer->res, keep);
      EndRequestContext();
      if (sent == Sent::kBroken) co_return End::kDrop;
      if (sent == Sent::kClose) co_return End::kLinger;
      first = false;
      if (buf_.capacity() > kBufferAllowance && buf_.size() == 0) {
        buf_.shrink_to_fit();
        buf_lease_.Release();
      }
    }
  }

  // Feeds the parser until it has the whole header.
  asio::awaitable<Read> ReadHeader(RequestParser& parser) {
    for (;;) {
      if (buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser.Feed(buf_.data(), ec);
        buf_.consume(used);
        if (ec == bhttp::error::header_limit) co_return Read::kTooLarge;
        if (ec && ec != bhttp::error::need_more) co_return Read::kBad;
        if (parser.is_header_done()) co_return Read::kOk;
        if (!ec && used > 0) continue;
      }
      if (reading_) {
        co_await AwaitPeek();
        if (peek_ec_) co_return Read::kGone;
        continue;
      }
      const size_t left = parser.head_room();
      size_t room = std::clamp<size_t>(left + 1 - std::min(left, buf_.size()), 1, kReadPiece);
      if (!CoverBuffer(buf_.size() + room)) co_return Read::kBusy;
      beast::error_code ec;
      size_t n = co_await stream_.async_read_some(buf_.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Read::kGone;
      buf_.commit(n);
    }
  }

  // Feeds the parser until the body is complete.
  asio::awaitable<Read> ReadBody(RequestParser& parser) {
    for (;;) {
      if (parser.is_done()) co_return Read::kOk;
      if (buf_.size() > 0) {
        beast::error_code ec;
        size_t used = parser.Feed(buf_.data(), ec);
        buf_.consume(used);
        if (parser.out_of_budget()) co_return Read::kBusy;
        if (parser.body_too_large()) co_return Read::kTooLarge;
        if (ec && ec != bhttp::error::need_more) {
          body_ec_ = ec;
          co_return Read::kBad;
        }
        if (parser.is_done()) co_return Read::kOk;
        if (!ec && used > 0 && buf_.size() > 0) continue;
      }
      if (reading_) {
        co_await AwaitPeek();
        if (peek_ec_) co_return Read::kGone;
        continue;
      }
      if (!CoverBuffer(buf_.size() + kReadPiece)) co_return Read::kBusy;
      beast::error_code ec;
      size_t n =
          co_await stream_.async_read_some(buf_.prepare(kReadPiece), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Read::kGone;
      buf_.commit(n);
    }
  }

  bool CoverBuffer(size_t total) {
    return total <= kBufferAllowance || buf_lease_.Cover(total - kBufferAllowance);
  }

  // On the pool.
  std::optional<Response> Check(Request& req) {
    try {
      return core_->opts.header_check(req);
    } catch (const std::exception& e) {
      core_->Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    } catch (...) {
      core_->Log(fmt::format("http: panic serving {}: unknown exception", remote_));
    }
    Response res(500);
    res.body = "500 Internal Server Error";
    return res;
  }

  // On the pool.
  Answer Call(Request& req) {
    Answer a;
    try {
      if (core_->opts.handler) {
        a.res = core_->opts.handler(req);
      } else {
        a.res = Response(404);
        a.res.body = "404 page not found\n";
      }
      a.ok = true;
    } catch (const std::exception& e) {
      core_->Log(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    } catch (...) {
      core_->Log(fmt::format("http: panic serving {}: unknown exception", remote_));
    }
    return a;
  }

  // Writes the handler's answer: kKeep when the connection goes on, kClose
  // when the answer was the last, kBroken when a write failed or a streamed
  // body failed or ended before its length.
  asio::awaitable<Sent> WriteResponse(const Request& req, Response& res, bool keep) {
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
    if (AsksClose(res)) keep = false;
    msg.keep_alive(keep);
    const Sent done = keep ? Sent::kKeep : Sent::kClose;

    bhttp::response_serializer<bhttp::buffer_body> sr{msg};
    beast::error_code ec;
    if (head || bodiless) {
      msg.body().data = nullptr;
      msg.body().more = false;
      ec = co_await Send(sr, true);
      co_return ec ? Sent::kBroken : done;
    }
    if (!res.stream) {
      msg.body().data = res.body.data();
      msg.body().size = res.body.size();
      msg.body().more = false;
      ec = co_await Send(sr, false);
      co_return ec ? Sent::kBroken : done;
    }

    msg.body().data = nullptr;
    msg.body().more = true;
    ec = co_await Send(sr, true);
    if (ec) co_return Sent::kBroken;
    int64_t left = res.stream_length;
    // Two pieces: while the network threads send one, a pool thread reads
    // the next, so the socket is never idle waiting for the disk and the
    // disk never waits for the client. A pool thread holds only one read.
    // Both are counted in the budget; when it cannot give large ones room,
    // they are small.
    size_t cap = left >= 0 ? static_cast<size_t>(std::clamp<int64_t>(left, 1, static_cast<int64_t>(kSendPiece))) : kSendPiece;
    Lease send_lease(core_->budget);
    if (cap > kSmallSendPiece && !send_lease.Cover(2 * cap)) cap = kSmallSendPiece;
    send_lease.Force(2 * cap);
    std::array<std::vector<char>, 2> pieces;
    BodySource& source = *res.stream;
    auto want_after = [&left, cap] { return left >= 0 ? static_cast<size_t>(std::min<int64_t>(left, cap)) : cap; };
    using namespace asio::experimental::awaitable_operators;
    int cur = 0;
    pieces[cur].resize(cap);
    std::optional<Result<size_t>> got;
    if (want_after() == 0) {
      got.emplace(size_t{0});
    } else {
      got = co_await ReadPiece(source, pieces[cur], want_after());
    }
    for (;;) {
      if (!got) co_return Sent::kBroken;
      if (!*got) {
        core_->Log(fmt::format("http: error reading response body for {} {}: {}", LogField(req.method),
                               LogField(req.target), got->error().text()));
        co_return Sent::kBroken;
      }
      const size_t n = **got;
      if (n == 0) {
        if (left > 0) {
          core_->Log(fmt::format("http: response body for {} {} ended {} bytes short", LogField(req.method),
                                 LogField(req.target), left));
          co_return Sent::kBroken;
        }
        msg.body().data = nullptr;
        msg.body().size = 0;
        msg.body().more = false;
        ec = co_await Send(sr, false);
        if (ec) co_return Sent::kBroken;
        break;
      }
      msg.body().data = pieces[cur].data();
      msg.body().size = n;
      msg.body().more = true;
      if (left >= 0) left -= static_cast<int64_t>(n);
      const size_t want = want_after();
      if (want == 0) {
        ec = co_await Send(sr, false);
        got.emplace(size_t{0});
      } else {
        std::vector<char>& next = pieces[cur ^ 1];
        if (next.empty()) next.resize(cap);
        std::tie(ec, got) = co_await (Send(sr, false) && ReadPiece(source, next, want));
      }
      if (ec) co_return Sent::kBroken;
      if (sr.is_done()) break;
      cur ^= 1;
    }
    co_return done;
  }

  // Reads the next piece of a streamed body on the pool; nullopt when the
  // pool has stopped.
  asio::awaitable<std::optional<Result<size_t>>> ReadPiece(BodySource& source, std::vector<char>& into, size_t want) {
    co_return co_await OnPool<Result<size_t>>(core_->pool, [&source, &into, want]() -> Result<size_t> {
      try {
        return source.Read(std::span<char>(into.data(), want));
      } catch (const std::exception& e) {
        return Fail(Error::New(e.what()));
      }
    });
  }

  // Sends what the serializer has: its header alone (header_only), or on
  // until the message is done or the body waits for its next piece. A write
  // that takes no byte for the write time limit closes the connection (the
  // peer has stopped reading); each one that makes progress starts it anew.
  asio::awaitable<beast::error_code> Send(bhttp::response_serializer<bhttp::buffer_body>& sr, bool header_only) {
    if (header_only) sr.split(true);
    std::vector<asio::const_buffer> out;
    beast::error_code ec;
    while (!(header_only ? sr.is_header_done() : sr.is_done())) {
      out.clear();
      sr.next(ec, [&out](beast::error_code&, const auto& buffers) {
        for (asio::const_buffer b : beast::buffers_range_ref(buffers)) out.push_back(b);
      });
      if (ec == bhttp::error::need_buffer) co_return beast::error_code{};
      if (ec) co_return ec;
      Arm(core_->opts.write_timeout);
      size_t n = co_await stream_.async_write_some(out, asio::redirect_error(asio::use_awaitable, ec));
      Disarm();
      if (ec) co_return ec;
      sr.consume(n);
    }
    co_return ec;
  }

  // Sends an answer the server gives itself (small: one time limit for all
  // of it).
  asio::awaitable<bool> Text(std::string_view data) {
    Arm(core_->opts.write_timeout);
    bool ok = co_await WriteAll(stream_, data);
    Disarm();
    co_return ok;
  }

  // Closing a socket while the peer still sends (an unread body, the rest of
  // an oversized header, a pipelined request) would reset the connection and
  // could destroy the answer before the peer reads it: stop sending, read and
  // drop for a moment, then close. Streams without a half-close close at once.
  asio::awaitable<void> Linger() {
    if (closed_ || !HalfClosable<Stream>) co_return;
    conn_->EnterClosing();
    ShutdownSend(stream_);
    Arm(kLingerTime);
    co_await AwaitPeek();
    std::array<char, 4096> sink;
    size_t dropped = 0;
    // A read that ended the stream is not repeated: the end has been taken.
    while (!closed_ && !peek_ec_ && dropped < kLingerBytes) {
      beast::error_code ec;
      size_t n =
          co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
    Disarm();
  }

  // A read that stays open while the handler runs, to notice a client that
  // goes away. It reads into a buffer of its own, so that what has arrived
  // can be parsed meanwhile; its bytes join the read buffer when it ends.
  // No other read starts while it is open.
  void StartPeek() {
    if (reading_ || closed_ || peek_ec_ || buf_.size() >= kPeekLimit) return;
    if (peek_buf_.empty()) peek_buf_.resize(kFirstRead);
    reading_ = true;
    stream_.async_read_some(asio::buffer(peek_buf_), [self = this->shared_from_this()](beast::error_code ec,
                                                                                        size_t n) {
      self->OnPeek(ec, n);
    });
  }

  void OnPeek(beast::error_code ec, size_t n) {
    reading_ = false;
    if (ec) {
      peek_ec_ = ec;
      if (req_cancel_) req_cancel_();  // the client is gone: the request's work may stop
    } else {
      buf_.commit(asio::buffer_copy(buf_.prepare(n), asio::buffer(peek_buf_.data(), n)));
      if (handler_running_) StartPeek();
    }
    waker_.cancel();
  }

  asio::awaitable<void> AwaitPeek() {
    while (reading_) {
      beast::error_code ec;
      waker_.expires_at(Clock::time_point::max());
      co_await waker_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  void EndRequestContext() {
    if (req_cancel_) req_cancel_();
    req_cancel_ = nullptr;
  }

  void OnOwnerClose(Conn::Close how) {
    if (how == Conn::Close::kNow) {
      CloseNow();
      return;
    }
    const auto grace = Clock::now() + kNewConnGrace;
    if (grace < first_deadline_) {
      first_deadline_ = grace;
      if (waiting_first_) ArmAt(first_deadline_);
    }
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    CloseStream(stream_);
  }

  // The watch closes the stream when a time limit passes. Arming and
  // disarming only move deadline_: the timer, once waiting, is left to fire
  // and is set again then for a deadline still ahead, so that a request's
  // several limits cost no timer change each. Only a deadline earlier than the
  // one the timer waits for resets it. A generation number makes a reset
  // timer's earlier expiry be ignored.
  void ArmAt(Clock::time_point when) {
    deadline_ = when;
    if (watching_ && watch_at_ <= when) return;
    Watch(when);
  }
  void Arm(Duration d) {
    if (d.count() > 0) {
      ArmAt(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
    } else {
      Disarm();
    }
  }
  void Disarm() { deadline_ = Clock::time_point::max(); }
  void Watch(Clock::time_point when) {
    uint64_t g = ++watch_gen_;
    watching_ = true;
    watch_at_ = when;
    watch_.expires_at(when);
    watch_.async_wait([w = this->weak_from_this(), g](const beast::error_code& ec) {
      auto s = w.lock();
      if (!s || s->watch_gen_ != g) return;
      s->watching_ = false;
      if (ec || s->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= s->deadline_) {
        s->CloseNow();
      } else {
        s->Watch(s->deadline_);
      }
    });
  }

  Stream stream_;
  std::shared_ptr<ServerCore> core_;
  std::shared_ptr<Conn> conn_;
  std::string remote_;
  asio::steady_timer watch_;
  uint64_t watch_gen_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();  // when the watch closes the stream
  Clock::time_point watch_at_{};                           // what the waiting timer waits for
  bool watching_ = false;
  asio::steady_timer waker_;  // wakes AwaitPeek
  beast::flat_buffer buf_;
  Lease buf_lease_;
  std::vector<char> peek_buf_;
  Clock::time_point accepted_;
  Clock::time_point first_deadline_;
  bool waiting_first_ = false;
  bool closed_ = false;
  bool reading_ = false;          // a peek read is open
  bool handler_running_ = false;
  beast::error_code peek_ec_;     // how the last peek ended, when it failed
  beast::error_code body_ec_;
  CancelFunc req_cancel_;         // ends the context of the request in progress
};

// Answers a connection over the cap with 503, then closes it after a short
// linger.
template <class Stream>
class Refusal : public std::enable_shared_from_this<Refusal<Stream>> {
 public:
  Refusal(Stream stream, std::shared_ptr<ServerCore> core)
      : stream_(std::move(stream)), core_(std::move(core)), timer_(stream_.get_executor()) {}
  ~Refusal() { core_->refusing.fetch_sub(1); }

  void Start() {
    asio::co_spawn(stream_.get_executor(), [self = this->shared_from_this()] { return self->Run(); },
                   [](std::exception_ptr) {});
  }

 private:
  asio::awaitable<void> Run() {
    timer_.expires_after(kRefuseLinger);
    timer_.async_wait([w = this->weak_from_this()](const beast::error_code& ec) {
      auto s = w.lock();
      if (!ec && s) CloseStream(s->stream_);
    });
    if (co_await WriteAll(stream_, PlainAnswer(503, "503 Service Unavailable: too many connections")) &&
        HalfClosable<Stream>) {
      ShutdownSend(stream_);
      std::array<char, 1024> sink;
      size_t dropped = 0;
      while (dropped < kRefuseDrop) {
        beast::error_code ec;
        size_t n =
            co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        dropped += n;
      }
    }
    timer_.cancel();
    CloseStream(stream_);
  }

  Stream stream_;
  std::shared_ptr<ServerCore> core_;
  asio::steady_timer timer_;
};

// Serves one connection with the core's options, or refuses it when the
// server is at its cap or no longer takes connections.
template <class Stream>
void StartSession(const std::shared_ptr<ServerCore>& core, Stream stream, std::string remote) {
  // At the cap, a connection that is closing anyway, waits between requests
  // or has not yet sent a whole request head makes room: it is closed, and
  // the new one is served beside it for the moment it takes to end.
  if (core->serving.fetch_add(1) >= core->opts.max_conns && !core->conns.EvictOne()) {
    core->serving.fetch_sub(1);
    if (core->refusing.fetch_add(1) >= kMaxRefusing) {
      core->refusing.fetch_sub(1);
      CloseStream(stream);
      return;
    }
    std::make_shared<Refusal<Stream>>(std::move(stream), core)->Start();
    return;
  }
  auto conn = core->conns.Add();
  if (!conn) {
    core->serving.fetch_sub(1);
    CloseStream(stream);
    return;
  }
  std::make_shared<Session<Stream>>(std::move(stream), core, std::move(conn), std::move(remote))->Start();
}

}  // namespace zelvora::http::detail
