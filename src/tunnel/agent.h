// Agent is the tunnel agent: it dials out to the relay over a WebSocket,
// presents the shared token in a one-message JSON handshake, runs a yamux
// session in which the relay opens streams, and serves every stream as one
// HTTP/1.1 connection with the same handler (and the same HTTP code) as the
// local listener. It checks the session with pings, reconnects after every
// loss with a jittered, doubling back-off until its context ends, and keeps
// a status record for the health answer.
//
// The token is sent only in the handshake: it never reaches a log record,
// the state or an error text.
//
// Run blocks its caller's thread; State and SetHandler may be called from
// any thread at any time (mu guards the state and the handler).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "http/client.h"
#include "http/types.h"

namespace zelvora::http {
class Runtime;
}

namespace zelvora::tunnel {

namespace yamux {
class Session;
}

struct AgentOptions {
  // The relay's endpoint, "ws://" or "wss://", used as written.
  std::string URL{};
  // The shared secret sent in the handshake.
  std::string Token{};
  // What is served over the tunnel; may be set later with SetHandler.
  http::Handler Handler{};
  // The program's version, sent in the handshake.
  std::string Version{};
  // Absent: the process default logger.
  std::optional<zelvora::Logger> Logger{};
  // The first wait after a failure; 0 or less: 1 s.
  Duration MinBackoff{};
  // The ceiling of the wait; below MinBackoff: 60 s (or MinBackoff when
  // that is longer).
  Duration MaxBackoff{};
  // Time between liveness pings; 0 or less: 30 s.
  Duration PingInterval{};
  // How long a ping may go unanswered before the session is closed; 0 or
  // less: 15 s.
  Duration PingTimeout{};
  // The limit on the handshake (the Hello out and the answer in); 0 or less:
  // 10 s.
  Duration HandshakeTimeout{};
  // Performs the WebSocket upgrade; absent: a client with the defaults.
  std::optional<http::Client> HTTPClient{};
  // The clock; absent: the system clock.
  NowFunc Now{};
  // The network runtime the tunnel's connection and streams run on (the
  // service's, shared with the local listener); absent: one of the agent's
  // own. Must outlive the agent.
  const http::Runtime* Runtime = nullptr;
};

// The status record the health answer embeds.
struct AgentState {
  bool Enabled = false;      // "enabled"
  bool Connected = false;    // "connected"
  int64_t ConnectedAt = 0;   // "connected_at", left out when 0
  int64_t Attempts = 0;      // "attempts"
  std::string LastError;     // "last_error", left out when empty
  bool Unauthorized = false; // "unauthorized", left out when false
};

void EncodeJSON(JSONWriter& w, const AgentState& s);

class Agent;

// Checks the options and fixes the defaults; nothing is dialled yet. Errors:
// "tünel adresi (tunnel.url) boş", "tünel adresi ws:// ya da wss:// olmalı:
// %q", "tünel anahtarı (tunnel.token) boş".
Result<std::shared_ptr<Agent>> NewAgent(AgentOptions opts);

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Replaces the handler (and the check of a request's header before its
  // body is read); a session already up keeps the one it started with.
  void SetHandler(http::Handler handler, http::HeaderCheck header_check = {});
  // A copy of the state.
  AgentState State() const;
  // The connect loop: blocks until ctx ends, or returns at once when no
  // handler is set.
  void Run(const Context& ctx);

  // The effective back-off bounds and time limits (for tests).
  Duration minWait() const { return minWait_; }
  Duration maxWait() const { return maxWait_; }
  Duration handshakeTimeout() const { return handshakeLimit_; }
  Duration pingTimeout() const { return pingLimit_; }

  // One attempt's outcome.
  struct Outcome {
    Error err;
    bool rejected = false;
  };

 private:
  friend Result<std::shared_ptr<Agent>> NewAgent(AgentOptions opts);
  struct Served {
    http::Handler handler;
    http::HeaderCheck header_check;
  };

  Agent(AgentOptions opts, Logger base_log, Duration min_wait, Duration max_wait);
  Served currentHandler() const;
  WallTime now() const;
  void setConnected(WallTime t);
  void setDisconnected(const Error& err, bool unauthorized);
  // safeErr of err, with the token's value masked wherever it stands.
  std::string redacted(const Error& err) const;
  Outcome connectAndServe(const Context& ctx);
  void pingLoop(const Context& ctx, yamux::Session session, const Context& done);
  Duration nextBackoff(Duration wait) const;

  const AgentOptions opts_;
  const Logger base_log_;  // without the component attribute (the multiplexer adds its own)
  const Logger log_;
  const NowFunc nowFn_;
  const Duration minWait_;
  const Duration maxWait_;
  const Duration handshakeLimit_;
  const Duration pingLimit_;
  std::unique_ptr<http::Runtime> own_runtime_;
  const http::Runtime* runtime_;

  mutable std::mutex mu_;
  AgentState st_;    // guarded by mu_
  Served handler_;   // guarded by mu_
};

}  // namespace zelvora::tunnel
