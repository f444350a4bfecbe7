/*
 * Runs the listening side of the server: it binds an address, accepts connections and hands each
 * one, with its peer's address as text, to detail::StartSession. Listen must come before Serve,
 * which starts the accept loop as a coroutine on the acceptor's executor and blocks its caller on
 * a condition variable until that loop reports its end. Stopping sets a flag under the mutex, then
 * closes the acceptor on its own executor, which ends the loop. Open connections are ended
 * separately, through the shared ServerCore.
 */
#include "http/server.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "base/hostport.h"
#include "http/net_text.h"
#include "http/session.h"
#include "platform/net.h"

namespace zelvora::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Listen gives this too when the server was closed before the address could be taken.
const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// An empty port gives 0, which lets the system choose. Text is a number only if from_chars
// consumes all of it: "70000" fails as invalid, while "80x" or "http" goes on to the lookup by
// name.
Result<uint16_t> ParsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (ec == std::errc() && p == port.data() + port.size()) {
    if (v > 65535) return Fail(Error::New(fmt::format("address {}: invalid port", port)));
    return static_cast<uint16_t>(v);
  }
  if (auto known = platform::LookupTcpPort(port)) return *known;
  return Fail(Error::New(fmt::format("lookup tcp/{}: unknown port", port)));
}

// Errors that leave the listener usable, such as running out of descriptors or a client that left
// before it was accepted. The cases are errno numbers, so they count only in the system category.
bool TemporaryAcceptError(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case EINTR: case EAGAIN: case ECONNRESET: case ETIMEDOUT:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

// The listener's side of a server. Its accept loop holds it too, so that it
// outlives the Server when the loop has not ended yet; it never blocks when it
// is destroyed.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(ServerOptions opts, const Runtime& runtime)
      : rt(runtime),
        ioc(runtime.context()),
        one_thread(runtime.Threads() == 1),
        core(std::make_shared<detail::ServerCore>(std::move(opts))) {}

  // What a connection's work runs on: the runtime's next loop; a loop run by
  // one thread runs it in order as it is, with more threads a strand keeps
  // each connection's steps in order.
  asio::any_io_executor ConnExecutor() {
    asio::io_context& loop = rt.NextContext();
    if (one_thread) return loop.get_executor();
    return asio::make_strand(loop);
  }

  // Blocks the caller, also for a name lookup. The mutex is taken only to publish the finished
  // acceptor, so the checks for a closed server and an earlier Listen come last; when one fails,
  // the local acceptor is destroyed and its socket closed.
  Error Listen(std::string_view address) {
    auto hp = SplitHostPort(address);
    if (!hp) return Error::WithCause("listen tcp: " + hp.error().text(), hp.error());
    auto port = ParsePort(hp->port);
    if (!port) return Error::WithCause("listen tcp: " + port.error().text(), port.error());

    std::vector<tcp::endpoint> candidates;
    beast::error_code ec;
    if (hp->host.empty()) {
      candidates.emplace_back(asio::ip::address_v6::any(), *port);
      candidates.emplace_back(asio::ip::address_v4::any(), *port);
    } else if (auto ip = asio::ip::make_address(hp->host, ec); !ec) {
      candidates.emplace_back(ip, *port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp->host, "", ec);
      if (ec || results.empty()) {
        return Error::New(fmt::format("listen tcp: lookup {}: {}", hp->host, ec ? NetErrorText(ec) : "no such host"));
      }
      // An IPv4 address first, as a listener for a host name takes one address.
      std::optional<tcp::endpoint> pick;
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          pick = r.endpoint();
          break;
        }
      }
      if (!pick) pick = results.begin()->endpoint();
      pick->port(*port);
      candidates.push_back(*pick);
    }

    // Only a failure to open a socket leads to the next candidate; a bind or listen failure is
    // final. If no socket opens, the last failure is returned.
    Error last;
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& ep = candidates[i];
      std::string shown = hp->host.empty() ? fmt::format(":{}", *port) : FormatEndpoint(ep);
      tcp::acceptor acc(ConnExecutor());
      acc.open(ep.protocol(), ec);
      if (ec) {
        last = Error::New(fmt::format("listen tcp {}: socket: {}", shown, NetErrorText(ec)));
        continue;  // no IPv6 here: take the IPv4 wildcard
      }
      // Set before bind, so that the one IPv6 wildcard socket takes IPv4 clients as well and the
      // second candidate is not needed.
      if (ep.address().is_v6() && hp->host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      acc.bind(ep, ec);
      if (ec) return Error::New(fmt::format("listen tcp {}: bind: {}", shown, NetErrorText(ec)));
      acc.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Error::New(fmt::format("listen tcp {}: listen: {}", shown, NetErrorText(ec)));
      std::lock_guard lk(mu);
      if (closed) return ErrServerClosed;
      if (acceptor) return Error::New("http: already listening");
      // Read back from the socket because a request for port 0 gets its real port only from bind.
      // An empty host is shown as [::] even when the IPv4 wildcard was taken.
      addr = FormatEndpoint(acc.local_endpoint(ec));
      if (hp->host.empty()) addr = fmt::format("[::]:{}", acc.local_endpoint(ec).port());
      acceptor.emplace(std::move(acc));
      return {};
    }
    return last;
  }

  // Works once per server: serving is never reset, so a second call fails even after the first has
  // returned.
  Error Serve() {
    std::unique_lock lk(mu);
    if (closed) return ErrServerClosed;
    if (!acceptor) return Error::New("http: Serve called before Listen");
    if (serving) return Error::New("http: already serving");
    serving = true;
    asio::co_spawn(acceptor->get_executor(), [self = shared_from_this()] { return self->AcceptLoop(); },
                   [](std::exception_ptr) {});
    // The wait gives up the mutex, which the loop needs to report its end. A closed server takes
    // precedence over the loop's own result.
    cv.wait(lk, [&] { return serve_done; });
    if (closed) return ErrServerClosed;
    return serve_err;
  }

  asio::awaitable<void> AcceptLoop() {
    std::chrono::milliseconds backoff{0};
    Error result;
    for (;;) {
      beast::error_code ec;
      // The accepted socket gets an executor of its own instead of the acceptor's, so its work
      // does not run in the accept loop's order.
      tcp::socket sock = co_await acceptor->async_accept(ConnExecutor(),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // StopAccepting sets closed before it closes the acceptor, so the failure this causes is
        // recognised here and leaves result empty.
        if (IsClosed() || ec == asio::error::operation_aborted) break;
        if (TemporaryAcceptError(ec)) {
          // Repeated failures wait 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, so
          // that a lack of descriptors does not spin the loop; one successful accept starts over
          // at 5.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          core->Log(fmt::format("http: Accept error: {}; retrying in {}", NetErrorText(ec), FormatDuration(backoff)));
          asio::steady_timer t(acceptor->get_executor(), backoff);
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        result = Error::New(fmt::format("accept tcp {}: {}", addr, NetErrorText(ec)));
        break;
      }
      backoff = std::chrono::milliseconds(0);
      StartConn(std::move(sock));
    }
    std::lock_guard lk(mu);
    serve_err = result;
    serve_done = true;
    cv.notify_all();
  }

  void StartConn(tcp::socket sock) {
    beast::error_code ec;
    auto ep = sock.remote_endpoint(ec);
    if (ec) return;  // already gone
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    detail::StartSession(core, std::move(sock), FormatEndpoint(ep));
  }

  bool IsClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Closes the listener on its strand. With take_backlog, connections the
  // system has already accepted are taken first: closing the listener would
  // reset them, and their clients have most likely sent a request already.
  void StopAccepting(bool take_backlog) {
    // The flag is set even without an acceptor, so that a later Listen fails. The rest is posted
    // because the accept loop uses the acceptor on that executor, and an asio acceptor must not be
    // used by two threads at once.
    std::lock_guard lk(mu);
    closed = true;
    if (!acceptor) return;
    asio::post(acceptor->get_executor(), [self = shared_from_this(), take_backlog] {
      beast::error_code ec;
      if (take_backlog && self->serving) {
        // Makes accept fail once the queue is empty, which ends the loop below; a blocking accept
        // would hold up the I/O thread.
        self->acceptor->non_blocking(true, ec);
        for (int i = 0; !ec && i < kMaxBacklogTaken; ++i) {
          tcp::socket sock(self->ConnExecutor());
          self->acceptor->accept(sock, ec);
          if (!ec) self->StartConn(std::move(sock));
        }
      }
      // Completes a pending async_accept with operation_aborted, which lets AcceptLoop finish.
      self->acceptor->close(ec);
    });
  }

  // Waits until the accept loop has ended (at once when it never ran).
  bool WaitAcceptLoop(const Context& ctx) {
    std::unique_lock lk(mu);
    return ctx.WaitUntil(lk, cv, [&] { return !serving || serve_done; });
  }

  // The accept loop has to end first, so that connections taken from the backlog are already in
  // conns when conns.Shutdown waits for them. On an error, cancel also ends the contexts of
  // requests still running.
  Error Shutdown(const Context& c) {
    StopAccepting(true);
    WaitAcceptLoop(c);
    Error err = core->conns.Shutdown(c);
    if (err) core->cancel();
    return err;
  }

  // Does not wait for the accept loop or the connections; the destructor does that.
  void Close() {
    StopAccepting(false);
    core->conns.CloseAll();
    core->cancel();
  }

  // Bounds the drain, which could otherwise go on for as long as new clients keep arriving.
  static constexpr int kMaxBacklogTaken = 4096;

  // Only a reference: the runtime must outlive this object.
  const Runtime& rt;
  asio::io_context& ioc;  // the listener's loop
  const bool one_thread;
  std::shared_ptr<detail::ServerCore> core;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool serving = false;
  bool serve_done = false;
  Error serve_err;
  std::string addr;
  std::optional<tcp::acceptor> acceptor;
};

// The runtime is built first, while opts still holds its values; the body then moves opts into
// Impl, which refers to that runtime.
Server::Server(ServerOptions opts) : own_rt_(std::make_unique<Runtime>(opts.threads, opts.error_log)) {
  impl_ = std::make_shared<Impl>(std::move(opts), *own_rt_);
}

Server::Server(ServerOptions opts, const Runtime& rt)
    : impl_(std::make_shared<Impl>(std::move(opts), rt)) {}

// The runtime's threads must still run during the waits, since they carry out the posted closes
// and end the connection tasks. The first two waits are limited to 2 seconds each; the runtime
// goes last because Impl's acceptor and the sockets use its loops.
Server::~Server() {
  impl_->Close();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  impl_->WaitAcceptLoop(ctx);
  impl_->core->conns.WaitEmpty(std::chrono::seconds(2));
  cancel();
  // Handlers still running are waited for; queued ones are dropped.
  impl_->core->pool.Stop();
  impl_.reset();
  own_rt_.reset();
}

Error Server::Listen(std::string_view addr) { return impl_->Listen(addr); }

std::string Server::Addr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->addr;
}

Error Server::Serve() { return impl_->Serve(); }

Error Server::ListenAndServe(std::string_view addr) {
  if (Error err = Listen(addr)) return err;
  return Serve();
}

Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }
void Server::Close() { impl_->Close(); }
size_t Server::OpenConns() const { return impl_->core->conns.Size(); }
size_t Server::BufferedBytes() const { return impl_->core->budget.Used(); }
std::shared_ptr<detail::ServerCore> Server::core() const { return impl_->core; }

}  // namespace zelvora::http
