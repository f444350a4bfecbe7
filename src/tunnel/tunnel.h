// The tunnel's wire messages and small rules: the handshake frames and their
// JSON, the multiplexer settings, the redaction of error texts and URLs, and
// the context-bound waits of the connect loop. Internal to the tunnel (and its
// tests); the agent is the public face.
//
// Everything here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "tunnel/yamux_config.h"

namespace zelvora::tunnel {

class WebSocket;

// The only protocol version either side speaks.
inline constexpr int kProtocolVersion = 1;

// The agent's handshake message.
struct Hello {
  int Protocol = kProtocolVersion;  // "protocol"
  std::string Token;                // "token"
  std::string Agent = "zelvora";    // "agent"
  std::string Version;              // "version"
};

// The relay's answer; keys the agent does not know are ignored.
struct HelloAck {
  bool OK = false;      // "ok"
  int64_t Protocol = 0; // "protocol"
  std::string Relay;    // "relay"
  std::string Message;  // "message", left out when empty
};

// Compact JSON, keys in field order.
Result<std::string> EncodeHello(const Hello& h);
// Missing keys and nulls keep their zero values; a value of the wrong type,
// or a text that is not one JSON object, is an error.
Error DecodeHelloAck(std::string_view text, HelloAck& out);

// Sends the value as one text message of compact JSON. An encoding failure
// gives "çerçeve kodlanamadı: %w"; a transport error is returned unchanged.
Error writeJSONFrame(const Context& ctx, WebSocket& ws, const Hello& value);
// Reads one message of either type and decodes it. A transport error is
// returned unchanged (a close status stays readable through it); a decoding
// failure gives "çerçeve çözülemedi: %w".
Error readJSONFrame(const Context& ctx, WebSocket& ws, HelloAck& target);

// The text of err for logs and the state: cut at the first "token" (that and
// the rest become "token=***"), with " (zaman aşımı)" added when err is, or
// wraps, a time-out. Empty for no error.
std::string safeErr(const Error& err);

// The URL without its query and fragment, and with any user information
// before the host shown as "***".
std::string redactURL(std::string_view url);

// Waits d unless ctx ends first; true when the time passed. For d <= 0,
// true unless ctx has ended.
bool sleepCtx(const Context& ctx, Duration d);

// The session settings, with the multiplexer's own lines written to base at
// debug level with "bilesen" = "yamux-" + role.
yamux::Config yamuxConfig(const Logger& base, std::string_view role);

}  // namespace zelvora::tunnel
