/*
 * Opens a client connection in a coroutine that resolves, connects and, when asked, runs a TLS
 * handshake, with each wait bracketed by Watchdog::Arm and Disarm. A cut cancels the resolver or
 * closes the socket, which makes the pending operation complete with an error; the coroutine then
 * asks the Watchdog whether the context, the limit or the network was the cause. The resulting
 * ClientStream holds a plain socket or a TLS stream and forwards reads, writes and teardown to the
 * one it has.
 */
#include "http/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/net_text.h"

namespace zelvora::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ClientStream::ClientStream(Socket socket) : tcp_(std::make_unique<Socket>(std::move(socket))) {}

ClientStream::ClientStream(std::unique_ptr<TLSStream> tls, std::shared_ptr<TLSContext> ctx)
    : tls_(std::move(tls)), ctx_(std::move(ctx)) {}

// The TLS stream goes before the context it was made from.
ClientStream::~ClientStream() {
  tls_.reset();
  tcp_.reset();
}

void ClientStream::close() {
  boost::system::error_code ec;
  socket().close(ec);
}

// The constructors set exactly one of tls_ and tcp_. A moved-from stream has neither, so no read
// or write may start on it.
void ClientStream::StartRead(std::vector<asio::mutable_buffer> buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_read_some(std::move(buffers), std::move(handler));
  } else {
    tcp_->async_read_some(std::move(buffers), std::move(handler));
  }
}

void ClientStream::StartWrite(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_write_some(std::move(buffers), std::move(handler));
  } else {
    tcp_->async_write_some(std::move(buffers), std::move(handler));
  }
}

void teardown(boost::beast::role_type role, ClientStream& s, boost::beast::error_code& ec) {
  if (s.tls() != nullptr) {
    boost::beast::teardown(role, *s.tls(), ec);
  } else {
    boost::beast::websocket::teardown(role, s.socket(), ec);
  }
}

// Lives on the executor, shared with the timer's and the context's callbacks,
// which may run after the Watchdog is gone.
struct Watchdog::Shared {
  std::function<void()> cut;
  // Raised by both Arm and Disarm, so a timer callback left from an earlier step can tell that it
  // is stale.
  uint64_t gen = 0;
  bool timed_out = false;

  void RunCut() {
    // The cut is moved out and cleared before it is called, so it runs at most once per arming
    // even when the timer and the context both fire.
    if (!cut) return;
    auto c = std::move(cut);
    cut = nullptr;
    c();
  }
};

Watchdog::Watchdog(const Context& ctx, asio::any_io_executor ex)
    : ctx_(ctx), sh_(std::make_shared<Shared>()), timer_(ex) {
  // The callback only posts, so the cut runs on ex whatever thread ends ctx. It captures sh_ and
  // not this, since posted work may outlive the Watchdog.
  reg_ = ctx_.OnDone([sh = sh_, ex] { asio::post(ex, [sh] { sh->RunCut(); }); });
}

Watchdog::~Watchdog() {
  reg_.Stop();
  // A RunCut that is already posted then finds no cut to call and cannot touch the step's objects.
  Disarm();
}

void Watchdog::Arm(Duration limit, std::function<void()> cut) {
  uint64_t g = ++sh_->gen;
  sh_->cut = std::move(cut);
  sh_->timed_out = false;
  // The context may have ended between two steps, when its callback found no cut to run, so it is
  // asked again here.
  if (ctx_.Done()) {
    sh_->RunCut();
    return;
  }
  if (limit.count() > 0) {
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    timer_.async_wait([sh = sh_, g](const boost::system::error_code& ec) {
      // Cancelling gives an error, but a callback that was already queued arrives without one; the
      // number catches it. Armed as 1 and disarmed to 2, a late callback still holds 1 and
      // returns.
      if (ec || sh->gen != g || !sh->cut) return;
      sh->timed_out = true;
      sh->RunCut();
    });
  } else {
    timer_.cancel();
  }
}

// Leaves timed_out as it is, because Dial disarms first and asks for the cause afterwards.
void Watchdog::Disarm() {
  ++sh_->gen;
  sh_->cut = nullptr;
  timer_.cancel();
}

bool Watchdog::TimedOut() const { return sh_->timed_out; }

Error Watchdog::CutError(std::string_view what) const {
  if (ctx_.Done()) return Error::Wrap(what, ctx_.Err());
  if (sh_->timed_out) return Error::Wrap(what, ErrTimeout);
  return {};
}

Error Watchdog::StepError(std::string_view what, std::string_view detail) const {
  if (Error cut = CutError(what)) return cut;
  return Error::New(fmt::format("{}: {}", what, detail));
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension.
asio::awaitable<Result<ClientStream>> Dial(Context ctx, Endpoint ep, Client client) {
  auto ex = co_await asio::this_coro::executor;
  const ClientOptions& opts = client.options();
  const std::string addr = JoinHostPort(ep.host, ep.port);
  std::shared_ptr<TLSContext> tls_ctx;
  if (ep.tls) {
    auto made = client.TLS();
    if (!made) co_return Fail(made.error());
    tls_ctx = std::move(*made);
  }

  Watchdog wd(ctx, ex);
  boost::system::error_code ec;
  const std::string lookup = fmt::format("lookup {}", ep.host);
  // Needed before Arm: cancelling a resolver with no lookup pending has no effect on one started
  // later.
  if (ctx.Done()) co_return Fail(Error::Wrap(lookup, ctx.Err()));

  // One limit for the lookup and the connect together.
  const auto dial_started = std::chrono::steady_clock::now();
  tcp::resolver resolver(ex);
  wd.Arm(opts.dial_timeout, [&resolver] { resolver.cancel(); });
  auto endpoints = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  wd.Disarm();
  if (ec) co_return Fail(wd.StepError(lookup, NetErrorText(ec)));

  const std::string dial = fmt::format("dial tcp {}", addr);
  Duration left{};
  if (opts.dial_timeout.count() > 0) {
    // With a limit of 10 s and a lookup of 4 s, the connect gets 6 s. A used-up limit must fail
    // here, since Arm reads zero as no limit.
    left = opts.dial_timeout - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - dial_started);
    if (left.count() <= 0) co_return Fail(Error::Wrap(dial, ErrTimeout));
  }
  tcp::socket socket(ex);
  // Closing also stops async_connect from going on to the next resolved address, which a mere
  // cancel would not.
  wd.Arm(left, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  wd.Disarm();
  if (ec) co_return Fail(wd.StepError(dial, NetErrorText(ec)));
  // A failure to set the option is ignored and does not fail the dial.
  socket.set_option(tcp::no_delay(true), ec);

  if (!ep.tls) co_return ClientStream(std::move(socket));

  auto tls = std::make_unique<ClientStream::TLSStream>(std::move(socket), tls_ctx->native());
  if (Error err = PrepareClientTLS(tls->native_handle(), ep.host)) co_return Fail(err);
  wd.Arm(opts.tls_handshake_timeout, [&tls] {
    boost::system::error_code ignored;
    tls->next_layer().close(ignored);
  });
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  wd.Disarm();
  if (ec) {
    const std::string what = fmt::format("tls handshake with {}", addr);
    // A cut is looked for first, because closing the socket makes the handshake fail with an error
    // that would hide the real cause.
    if (Error cut = wd.CutError(what)) co_return Fail(cut);
    co_return Fail(HandshakeError(tls->native_handle(), ec, addr));
  }
  co_return ClientStream(std::move(tls), std::move(tls_ctx));
}

}  // namespace zelvora::http
