/*
 * Connections are accepted on one thread and each is served on its own, with synchronous Asio
 * calls throughout, so the io_context is never run. The accept loop keeps the socket and starts a
 * thread, which performs the TLS handshake if there is a certificate and then passes a Conn to the
 * handler. Conn reads through a buffer that outlives single calls, so bytes received beyond one
 * request serve the next. Shutdown relies on order: the accept thread ends first, then the sockets
 * are shut down to release blocked handlers, then their threads are joined.
 */
#include "testing/raw_server.h"

#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "testing/raw_server_stream.h"

namespace zelvora::testing {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool RawServer::Conn::ReadRequest(std::string* head, std::string* body) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return false;
  }
  std::string h = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  size_t length = 0;
  std::string lower = Lower(h);
  // The search runs on the lower-cased copy, so the field name matches in any case. The 17 skipped
  // characters are the CRLF plus "content-length:"; stoul passes over the space and stops at the
  // next CR. Without the field, length stays 0 and no body is awaited.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 17));
  while (buf_.size() < length) {
    if (!Fill()) return false;
  }
  if (head) *head = h;
  if (body) *body = buf_.substr(0, length);
  // The body is consumed even when the caller passed no body pointer. With length 5 and "helloGET"
  // buffered, "GET" stays for the next call.
  buf_.erase(0, length);
  return true;
}

bool RawServer::Conn::Write(std::string_view data) {
  boost::system::error_code ec;
  if (streams_->tls) {
    boost::asio::write(*streams_->tls, boost::asio::buffer(data.data(), data.size()), ec);
  } else {
    boost::asio::write(*streams_->sock, boost::asio::buffer(data.data(), data.size()), ec);
  }
  return !ec;
}

void RawServer::Conn::WaitClosed() {
  while (Fill()) {
  }
}

bool RawServer::Conn::Fill() {
  char tmp[16384];
  boost::system::error_code ec;
  size_t n = streams_->tls ? streams_->tls->read_some(boost::asio::buffer(tmp), ec)
                           : streams_->sock->read_some(boost::asio::buffer(tmp), ec);
  // End of stream and errors look the same to callers: both give false and leave buf_ unchanged.
  if (ec || n == 0) return false;
  buf_.append(tmp, n);
  return true;
}

struct RawServer::Impl {
  using Socket = Conn::Streams::Socket;

  Impl(Handler h, bool hs) : handler(std::move(h)), acceptor(ioc), handshake(hs) {}

  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<Socket>(ioc);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // Tested before ec, so the connection the destructor makes to wake accept is dropped rather
      // than served.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard<std::mutex> g(mu);
      socks.push_back(sock);
      // The raw pointer stays valid because socks holds the shared_ptr until after the destructor
      // has joined this thread.
      threads.emplace_back([this, s = sock.get()] {
        Serve(*s);
        // The peer sees the end; the descriptor stays ours until the server
        // goes, so the shutdown in ~RawServer never meets a reused one.
        ::shutdown(s->native_handle(), SHUT_RDWR);
      });
    }
  }

  void Serve(Socket& sock) {
    Conn c;
    Conn::Streams streams;
    streams.sock = &sock;
    c.streams_ = &streams;
    // Without a certificate the handshake flag has no effect.
    if (!tls) {
      handler(c);
      return;
    }
    if (!handshake) {
      c.WaitClosed();
      return;
    }
    boost::asio::ssl::stream<Socket&> stream(sock, *tls);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) {
      ++handshake_failures;
      return;
    }
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) c.sni = name;
    // Set only after the handshake succeeds; from here Conn reads and writes through TLS instead
    // of the socket.
    streams.tls = &stream;
    handler(c);
    SSL_shutdown(stream.native_handle());  // close_notify, without waiting for the peer's
  }

  Handler handler;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<boost::asio::ssl::context> tls;
  bool handshake = true;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> handshake_failures{0};
  std::thread accept_thread;
  std::mutex mu;
  std::vector<std::shared_ptr<Socket>> socks;
  std::vector<std::thread> threads;
};

RawServer::RawServer(Handler handler, std::string cert, std::string key, bool handshake)
    : impl_(std::make_unique<Impl>(std::move(handler), handshake)) {
  using boost::asio::ip::tcp;
  if (!cert.empty()) {
    impl_->tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert);
    impl_->tls->use_private_key_file(key, boost::asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after the bind.
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->AcceptLoop(); });
}

RawServer::~RawServer() {
  impl_->stopping = true;
  {
    // Wakes the accept loop.
    Impl::Socket s(impl_->ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), impl_->port}, ec);
  }
  impl_->accept_thread.join();
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    for (auto& s : impl_->socks) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  // Waits for each handler to return, so a handler blocked on something other than its socket
  // holds up destruction.
  for (auto& t : impl_->threads) t.join();
}

uint16_t RawServer::port() const { return impl_->port; }
int RawServer::handshake_failures() const { return impl_->handshake_failures; }

}  // namespace zelvora::testing
