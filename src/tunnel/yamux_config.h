// The settings of a yamux session (tunnel/yamux.h), apart from the session
// so that they can be named without Asio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace zelvora::tunnel::yamux {

// The receive window every stream starts with.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Config {
  // Streams opened by the peer and not accepted yet; more are reset.
  int AcceptBacklog = 256;
  // Streams the session keeps at once, accepted or not, including those
  // closed by one side only until the other side closes or they are reset;
  // a SYN beyond them is reset.
  int MaxStreams = 1024;
  // Bytes all streams together may hold: received and not yet read, plus
  // the windows the peer may still fill. At least kInitialStreamWindow.
  size_t SessionReceiveBudget = size_t{64} << 20;
  bool EnableKeepAlive = true;
  // A ping every interval; no answer within ConnectionWriteTimeout ends the
  // session.
  Duration KeepAliveInterval = std::chrono::seconds(30);
  // Each write to the transport, and the wait for a ping's answer.
  Duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // The receive window a stream grows to.
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // How long a stream this side opens waits for the peer's acknowledgement.
  // The server role opens none; kept so the settings read as one record.
  Duration StreamOpenTimeout = std::chrono::seconds(75);
  // After this side closes a stream, how long the peer has to close its side
  // before the stream is reset and forgotten.
  Duration StreamCloseTimeout = std::chrono::minutes(5);
  // The multiplexer's own lines (protocol errors, resets, failed writes).
  // Absent: dropped.
  std::function<void(std::string_view line)> Log;
};

// The first problem of a configuration, or nothing.
Error VerifyConfig(const Config& cfg);

}  // namespace zelvora::tunnel::yamux
