// A tiny blocking server for client tests, plain or TLS, on 127.0.0.1: every
// connection gets a thread that runs the test's handler, which reads and
// writes raw bytes, so a test can answer with anything, stall, or trickle.
// Also a test PKI made with the openssl command line in a temporary folder.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "testing/temp_tree.h"

namespace zelvora::testing {

// Certificates made at test time: a trusted CA with leaves for localhost
// (good, expired, for another name) and a second, untrusted CA with a leaf
// for localhost.
class TestPKI {
 public:
  TestPKI() {
    dir_.File("openssl.cnf",
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Zelvora Test\n"
              "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n");
    ok_ = MakeCA("ca") && MakeCA("other-ca") && MakeLeaf("good", "ca", "DNS:localhost,IP:127.0.0.1", 2) &&
          MakeLeaf("expired", "ca", "DNS:localhost,IP:127.0.0.1", -1) &&
          MakeLeaf("wrong-host", "ca", "DNS:other.example", 2) &&
          MakeLeaf("unknown-ca", "other-ca", "DNS:localhost,IP:127.0.0.1", 2);
    if (!ok_) ADD_FAILURE() << "openssl failed:\n" << Log();
  }
  bool ok() const { return ok_; }
  std::string CA() const { return dir_.Path("ca.pem"); }
  std::string Cert(const std::string& name) const { return dir_.Path(name + ".pem"); }
  std::string Key(const std::string& name) const { return dir_.Path(name + ".key"); }

 private:
  bool Run(const std::string& args) {
    std::string cmd = "cd '" + dir_.path() + "' && openssl " + args + " >>openssl.log 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  bool MakeCA(const std::string& name) {
    return Run("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
               ".key -out " + name + ".pem -days 2 -subj '/CN=Zelvora Test " + name +
               "' -config openssl.cnf -extensions ca");
  }
  // days may be negative: the certificate then ended before it was made.
  bool MakeLeaf(const std::string& name, const std::string& ca, const std::string& san, int days) {
    dir_.File(name + ".ext", "basicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature\n"
                             "extendedKeyUsage = serverAuth\nsubjectAltName = " + san + "\n");
    return Run("req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
               name + ".csr -subj /CN=" + name + " -config openssl.cnf") &&
           Run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -out " +
               name + ".pem -days " + std::to_string(days) + " -extfile " + name + ".ext");
  }
  std::string Log() const {
    std::ifstream in(dir_.Path("openssl.log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempTree dir_;
  bool ok_ = false;
};

class RawServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // One accepted connection, as the handler sees it.
  class Conn {
   public:
    // Reads up to the end of the request's header and then as many body
    // bytes as its Content-Length says. False when the peer left first.
    bool ReadRequest(std::string* head, std::string* body = nullptr) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      std::string h = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      size_t length = 0;
      std::string lower = Lower(h);
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 17));
      while (buf_.size() < length) {
        if (!Fill()) return false;
      }
      if (head) *head = h;
      if (body) *body = buf_.substr(0, length);
      buf_.erase(0, length);
      return true;
    }
    bool Write(std::string_view data) {
      boost::system::error_code ec;
      if (tls_) {
        boost::asio::write(*tls_, boost::asio::buffer(data.data(), data.size()), ec);
      } else {
        boost::asio::write(*sock_, boost::asio::buffer(data.data(), data.size()), ec);
      }
      return !ec;
    }
    // Blocks until the peer closes (or the server stops).
    void WaitClosed() {
      while (Fill()) {
      }
    }
    // Calls f with the connection's stream: the TLS stream, or the socket.
    template <class F>
    void WithStream(F f) {
      if (tls_) {
        f(*tls_);
      } else {
        f(*sock_);
      }
    }
    // The server name the client sent (TLS only).
    std::string sni;

   private:
    friend class RawServer;
    static std::string Lower(std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
    bool Fill() {
      char tmp[16384];
      boost::system::error_code ec;
      size_t n = tls_ ? tls_->read_some(boost::asio::buffer(tmp), ec) : sock_->read_some(boost::asio::buffer(tmp), ec);
      if (ec || n == 0) return false;
      buf_.append(tmp, n);
      return true;
    }
    Socket* sock_ = nullptr;
    boost::asio::ssl::stream<Socket&>* tls_ = nullptr;
    std::string buf_;
  };
  using Handler = std::function<void(Conn&)>;

  // With cert and key files the server speaks TLS; handshake: false makes it
  // accept TCP connections and never start the TLS handshake.
  explicit RawServer(Handler handler, std::string cert = "", std::string key = "", bool handshake = true)
      : handler_(std::move(handler)), acceptor_(ioc_), handshake_(handshake) {
    using boost::asio::ip::tcp;
    if (!cert.empty()) {
      tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert);
      tls_->use_private_key_file(key, boost::asio::ssl::context::pem);
    }
    tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~RawServer() {
    stopping_ = true;
    {
      // Wakes the accept loop.
      Socket s(ioc_);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    accept_thread_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& s : socks_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int handshake_failures() const { return handshake_failures_; }

 private:
  void AcceptLoop() {
    for (;;) {
      auto sock = std::make_shared<Socket>(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      if (stopping_) return;
      if (ec) continue;
      std::lock_guard<std::mutex> g(mu_);
      socks_.push_back(sock);
      threads_.emplace_back([this, s = sock.get()] {
        Serve(*s);
        // The peer sees the end; the descriptor stays ours until the server
        // goes, so the shutdown above never meets a reused one.
        ::shutdown(s->native_handle(), SHUT_RDWR);
      });
    }
  }
  void Serve(Socket& sock) {
    Conn c;
    c.sock_ = &sock;
    if (!tls_) {
      handler_(c);
      return;
    }
    if (!handshake_) {
      c.WaitClosed();
      return;
    }
    boost::asio::ssl::stream<Socket&> tls(sock, *tls_);
    boost::system::error_code ec;
    tls.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) {
      ++handshake_failures_;
      return;
    }
    if (const char* name = SSL_get_servername(tls.native_handle(), TLSEXT_NAMETYPE_host_name)) c.sni = name;
    c.tls_ = &tls;
    handler_(c);
    SSL_shutdown(tls.native_handle());  // close_notify, without waiting for the peer's
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  bool handshake_ = true;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshake_failures_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Socket>> socks_;
  std::vector<std::thread> threads_;
};

}  // namespace zelvora::testing
