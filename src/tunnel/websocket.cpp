/*
 * Dials a WebSocket and offers it in two ways: blocking text reads and writes for the handshake,
 * and a coroutine byte stream for the yamux session. The blocking calls start a coroutine on the
 * connection's executor and wait for it in RunAndWait, so they must come from a thread that does
 * not run that executor. When their context ends they close the socket, which makes the pending
 * operation finish. ByteStream comes last: it switches the connection to binary messages, and its
 * transport shares ownership of the WebSocket.
 */
#include "tunnel/websocket.h"

#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "http/net_text.h"

namespace zelvora::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The cause inside each close error made by ReadError. CloseStatus looks for it, so a text that
// merely resembles a close is not taken for one.
const Error ErrWebSocketClosed = Error::New("websocket: closed by the peer");

namespace {

constexpr std::string_view kClosePrefix = "websocket: close ";
// Masked client frames are copied through a buffer of this size; Beast's
// default of 4 KiB makes a syscall of every 4 KiB sent.
constexpr size_t kWriteBufferBytes = 64 * 1024;

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs op on ex and waits for it; the end of ctx calls cut (which must make
// op finish). The calling thread must not be one that runs ex.
template <class T>
T RunAndWait(const asio::any_io_executor& ex, const Context& ctx, const std::function<void()>& cut,
             asio::awaitable<T> op, T (*failed)(std::string)) {
  // Shared with the completion handler, which may still be inside set_value when the waiting
  // thread has its result and leaves.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(ex, std::move(op), [done, failed](std::exception_ptr e, T v) {
    done->set_value(e ? failed("websocket: " + ExceptionText(e)) : std::move(v));
  });
  Registration reg;
  if (cut) reg = ctx.OnDone(cut);
  try {
    // If the executor drops the coroutine unfinished, the promise is destroyed unset and get
    // throws; the caller then receives a failed result instead of an exception.
    return result.get();
  } catch (const std::exception& e) {
    return failed(std::string("websocket: ") + e.what());
  }
}

Error FailedError(std::string text) { return Error::New(std::move(text)); }
WebSocket::DialResult FailedDial(std::string text) { return WebSocket::DialResult{nullptr, Error::New(text), 0}; }

// After a step failed: the end of ctx when that cut it, else what failed.
Error StepError(const Context& ctx, std::string_view what, const Error& err) {
  // Closing the socket makes the operation fail with a transport error of its own, so the context
  // is asked first and its error is the one reported.
  if (ctx.Done()) return Error::Wrap(what, ctx.Err());
  return err;
}

}  // namespace

// Connects, then performs the upgrade, and reports failures in the result's err. The arguments are
// taken by value, so the coroutine's frame owns them across its suspensions.
asio::awaitable<WebSocket::DialResult> WebSocket::DialOn(Context ctx, std::string url, http::Client client) {
  WebSocket::DialResult out;
  auto ep = http::ParseEndpoint(url);
  if (!ep) {
    out.err = ep.error();
    co_return out;
  }
  if (ep->scheme != "ws" && ep->scheme != "wss") {
    out.err = Error::New(fmt::format("websocket: unsupported scheme {}", ep->scheme));
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await http::Dial(ctx, *ep, client);
  if (!stream) {
    out.err = stream.error();
    co_return out;
  }
  error_code ec;
  // When the socket cannot name its peer, the host and port of the URL stand in for the address.
  auto peer = stream->socket().remote_endpoint(ec);
  std::string remote = ec ? http::JoinHostPort(ep->host, ep->port)
                          : http::JoinHostPort(peer.address().to_string(), peer.port());
  auto ws = std::make_shared<WebSocket>(ex, std::move(*stream), std::move(remote));
  http::Watchdog wd(ctx, ex);
  // The callback holds its own reference, and Close needs the object to be owned by a shared_ptr.
  wd.Arm(Duration::zero(), [ws] { ws->Close(); });
  websocket::response_type res;
  // User information in the URL travels as the handshake's Authorization.
  if (!ep->authorization.empty()) {
    ws->ws_.set_option(websocket::stream_base::decorator(
        [auth = ep->authorization](websocket::request_type& req) { req.set("Authorization", auth); }));
  }
  co_await ws->ws_.async_handshake(res, ep->authority, ep->target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  // From here the end of ctx no longer closes the connection. The agent cancels its dial context
  // as soon as Dial returns, while the WebSocket has to live on.
  wd.Disarm();
  if (ec) {
    ws->Close();
    // Asked first, because a handshake cut by the watchdog also leaves a transport error in ec.
    if (Error cut = wd.CutError("websocket: handshake")) {
      out.err = cut;
    } else if (ec == websocket::error::upgrade_declined) {
      // Handed on as a number so that the agent can tell 401 and 403 from other failures.
      out.status = static_cast<int>(res.result_int());
      out.err = Error::New(fmt::format("websocket: bad handshake (HTTP {})", out.status));
    } else {
      out.err = Error::New("websocket: handshake: " + http::NetErrorText(ec));
    }
    co_return out;
  }
  out.ws = std::move(ws);
  co_return out;
}

// Walks down the chain of causes, since the close error may be wrapped in others. From "websocket:
// close 4401: no" it strips the prefix, cuts at the next colon and parses 4401. The text made in
// ReadError and the parsing here must change together.
std::optional<int> CloseStatus(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    const std::string& t = e.text();
    if (!HasPrefix(t, kClosePrefix) || !e.Is(ErrWebSocketClosed)) continue;
    std::string_view rest = std::string_view(t).substr(kClosePrefix.size());
    rest = rest.substr(0, rest.find(':'));
    if (auto code = ParseInt64(rest)) return static_cast<int>(*code);
  }
  return std::nullopt;
}

WebSocket::WebSocket(asio::any_io_executor ex, http::ClientStream stream, std::string remote)
    : ex_(std::move(ex)), ws_(std::move(stream)), remote_(std::move(remote)) {
  // Each message goes out as a single frame instead of being split to the size of the write
  // buffer.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(kWriteBufferBytes);
  ws_.read_message_max(read_limit_);
  // The peer's close frame is noted as it is read: a peer that closes its
  // connection right after sending it makes the closing handshake fail, and
  // the read then ends with that transport error instead.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) close_received_ = true;
  });
}

WebSocket::DialResult WebSocket::Dial(const Context& ctx, const std::string& url, const http::Client& client,
                                      asio::any_io_executor strand) {
  // The dial's own watchdogs follow ctx; nothing else to cut.
  return RunAndWait<DialResult>(strand, ctx, nullptr, DialOn(ctx, url, client), FailedDial);
}

Error WebSocket::ReadError(const error_code& ec) {
  // The flag matters when the transport failed after the close frame had arrived: the peer's code
  // and reason are then reported, not the broken connection.
  if (ec == websocket::error::closed || close_received_) {
    const auto& r = ws_.reason();
    std::string text = fmt::format("{}{}", kClosePrefix, static_cast<int>(r.code));
    if (!r.reason.empty()) text += fmt::format(": {}", std::string_view(r.reason.data(), r.reason.size()));
    return Error::WithCause(std::move(text), ErrWebSocketClosed);
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return Error::New(fmt::format("websocket: message too big (limit {} bytes)", read_limit_));
  }
  return Error::New("websocket: read: " + http::NetErrorText(ec));
}

// The text is moved into the coroutine, where it stays valid until the write has finished. The end
// of ctx closes the whole connection, so the WebSocket cannot be used after a write that was cut.
Error WebSocket::WriteText(const Context& ctx, std::string data) {
  auto op = [](WebSocket* self, Context ctx, std::string data) -> asio::awaitable<Error> {
    error_code ec;
    // The message type stays set on the stream. ByteStreamTransport sets binary once for the
    // session, so a WriteText after that would turn the session's messages into text.
    self->ws_.text(true);
    co_await self->ws_.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return StepError(ctx, "websocket: write", Error::New("websocket: write: " + http::NetErrorText(ec)));
    co_return Error();
  };
  return RunAndWait<Error>(ex_, ctx, [this] { Close(); }, op(this, ctx, std::move(data)), FailedError);
}

Error WebSocket::Read(const Context& ctx, std::string& out) {
  auto op = [](WebSocket* self, Context ctx, std::string* out) -> asio::awaitable<Error> {
    error_code ec;
    beast::flat_buffer buf;
    // Applied at each read, so a limit changed since the last one takes effect.
    self->ws_.read_message_max(self->read_limit_);
    co_await self->ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return StepError(ctx, "websocket: read", self->ReadError(ec));
    *out = beast::buffers_to_string(buf.data());
    co_return Error();
  };
  // The coroutine writes through a pointer to the caller's string, which is valid because this
  // call waits for it to finish.
  return RunAndWait<Error>(ex_, ctx, [this] { Close(); }, op(this, ctx, &out), FailedError);
}

// Posted to the executor, so other threads may call it without touching the stream themselves; the
// captured reference keeps the object alive until the close has run. The transport is closed
// directly, with no WebSocket closing handshake.
void WebSocket::Close() {
  asio::post(ex_, [self = shared_from_this()] { self->ws_.next_layer().close(); });
}

// The session's byte stream over the WebSocket.
class ByteStreamTransport : public yamux::Transport {
 public:
  // Takes over once the handshake's blocking calls are done. The read limit is applied here a
  // single time, so it has to be set before ByteStream is called, as the agent does.
  ByteStreamTransport(std::shared_ptr<WebSocket> ws, const Context& ctx) : ws_(std::move(ws)) {
    ws_->ws_.read_message_max(ws_->read_limit_);
    ws_->ws_.binary(true);
    // Ties the connection to the session's context: when that ends, the close makes the pending
    // read and write fail.
    reg_ = ctx.OnDone([ws = ws_] { ws->Close(); });
  }

  asio::awaitable<Error> Read(beast::flat_buffer& buf) override {
    error_code ec;
    co_await ws_->ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws_->ReadError(ec);
    // Session data travels in binary messages only, so a text message is an error, not data.
    if (!ws_->ws_.got_binary()) co_return Error::New("websocket: text message during the session");
    co_return Error();
  }

  asio::awaitable<Error> Write(std::string_view data) override {
    error_code ec;
    co_await ws_->ws_.async_write(asio::buffer(data.data(), data.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error::New("websocket: write: " + http::NetErrorText(ec));
    co_return Error();
  }

  // Closes at once, without the post that WebSocket::Close uses, so it has to be called on the
  // connection's executor.
  void Close() override { ws_->ws_.next_layer().close(); }

 private:
  std::shared_ptr<WebSocket> ws_;
  Registration reg_;
};

std::unique_ptr<yamux::Transport> WebSocket::ByteStream(const Context& ctx) {
  // The transport keeps the WebSocket alive; WebSocket handles are shared.
  return std::make_unique<ByteStreamTransport>(shared_from_this(), ctx);
}

}  // namespace zelvora::tunnel
