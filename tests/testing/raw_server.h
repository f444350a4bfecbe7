// A tiny blocking server for client tests, plain or TLS, on 127.0.0.1: every
// connection gets a thread that runs the test's handler, which reads and
// writes raw bytes, so a test can answer with anything, stall, or trickle.
// Also a test PKI made with the openssl command line in a temporary folder.
// The server is compiled once, in raw_server.cpp; this header carries no
// network library.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
  // One accepted connection, as the handler sees it.
  class Conn {
   public:
    // Reads up to the end of the request's header and then as many body
    // bytes as its Content-Length says. False when the peer left first.
    bool ReadRequest(std::string* head, std::string* body = nullptr);
    bool Write(std::string_view data);
    // Blocks until the peer closes (or the server stops).
    void WaitClosed();
    // Calls f with the connection's stream: the TLS stream, or the socket.
    // Defined in testing/raw_server_stream.h, which brings in Asio.
    template <class F>
    void WithStream(F f);
    // The server name the client sent (TLS only).
    std::string sni;

   private:
    friend class RawServer;
    struct Streams;  // the socket and, for TLS, the stream over it
    bool Fill();
    Streams* streams_ = nullptr;
    std::string buf_;
  };
  using Handler = std::function<void(Conn&)>;

  // With cert and key files the server speaks TLS; handshake: false makes it
  // accept TCP connections and never start the TLS handshake.
  explicit RawServer(Handler handler, std::string cert = "", std::string key = "", bool handshake = true);
  ~RawServer();

  uint16_t port() const;
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port()); }
  int handshake_failures() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvora::testing
