/*
 * Turns the handshake messages into JSON and back, and holds the rules the agent applies to log
 * texts, waits and session settings. writeJSONFrame encodes a Hello and sends it; readJSONFrame
 * reads one message and decodes it into a HelloAck. The functions keep no state between calls, and
 * failures come back as Error values.
 */
#include "tunnel/tunnel.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hostport.h"
#include "base/json.h"
#include "http/client.h"
#include "http/url.h"
#include "tunnel/websocket.h"
#include "tunnel/yamux.h"

namespace zelvora::tunnel {

using namespace std::chrono_literals;

Result<std::string> EncodeHello(const Hello& h) {
  JSONWriter w;
  w.BeginObject();
  w.Key("protocol").Int(h.Protocol);
  w.Key("token").String(h.Token);
  w.Key("agent").String(h.Agent);
  w.Key("version").String(h.Version);
  w.EndObject();
  if (Error err = w.err()) return Fail(err);
  return w.Take();
}

namespace {

template <class T>
Error Take(const nlohmann::json& obj, const char* key, T& out) {
  // An absent or null key is a success that leaves out as it was, so the caller's defaults stand.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return Error::New(fmt::format("\"{}\" is not a boolean", key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Error::New(fmt::format("\"{}\" is not a string", key));
  } else {
    // A number written with a fraction, such as 1.0, is refused as well, because the parser stores
    // it as floating point.
    if (!it->is_number_integer()) return Error::New(fmt::format("\"{}\" is not an integer", key));
  }
  out = it->get<T>();
  return {};
}

}  // namespace

Error DecodeHelloAck(std::string_view text, HelloAck& out) {
  // The last argument turns exceptions off; bad input then yields a discarded value, which the
  // next line tests.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  if (!j.is_object()) return Error::New("not a JSON object");
  // Filled as a local and moved out at the end, so the caller's object is unchanged when a later
  // field has the wrong type.
  HelloAck ack;
  if (Error e = Take(j, "ok", ack.OK)) return e;
  if (Error e = Take(j, "protocol", ack.Protocol)) return e;
  if (Error e = Take(j, "relay", ack.Relay)) return e;
  if (Error e = Take(j, "message", ack.Message)) return e;
  out = std::move(ack);
  return {};
}

Error writeJSONFrame(const Context& ctx, WebSocket& ws, const Hello& value) {
  auto bytes = EncodeHello(value);
  if (!bytes) return Error::Wrap("çerçeve kodlanamadı", bytes.error());
  return ws.WriteText(ctx, std::move(*bytes));
}

Error readJSONFrame(const Context& ctx, WebSocket& ws, HelloAck& target) {
  std::string msg;
  if (Error err = ws.Read(ctx, msg)) return err;
  if (Error err = DecodeHelloAck(msg, target)) return Error::Wrap("çerçeve çözülemedi", err);
  return {};
}

std::string safeErr(const Error& err) {
  if (!err) return "";
  std::string text = err.text();
  // For example, "GET /t?token=abc failed" becomes "GET /t?token=***"; whatever followed the word
  // is lost with it.
  if (auto at = text.find("token"); at != std::string::npos) text = text.substr(0, at) + "token=***";
  if (Is(err, http::ErrTimeout) || Is(err, ErrDeadlineExceeded) || Is(err, yamux::ErrTimeout)) {
    text += " (zaman aşımı)";
  }
  return text;
}

std::string redactURL(std::string_view url) {
  std::string_view cut = url.substr(0, url.find_first_of("?#"));
  // The user information ends at the last "@" before the path: a password
  // may hold one.
  const auto info = FindUserInfo(cut);
  if (!info) return std::string(cut);
  return fmt::format("{}***{}", cut.substr(0, info->begin), cut.substr(info->end));
}

bool sleepCtx(const Context& ctx, Duration d) {
  // Returns at once without sleeping, and still reports a context that has ended.
  if (d.count() <= 0) return !ctx.Done();
  return ctx.SleepFor(std::chrono::duration_cast<Clock::duration>(d));
}

yamux::Config yamuxConfig(const Logger& base, std::string_view role) {
  yamux::Config c;
  c.AcceptBacklog = 256;
  c.MaxStreams = 1024;
  // 64 MiB. The agent derives its cap on HTTP connections from this value, so a change here moves
  // that cap too.
  c.SessionReceiveBudget = size_t{64} << 20;
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 15s;
  c.ConnectionWriteTimeout = 20s;
  c.MaxStreamWindowSize = 4 << 20;
  c.StreamOpenTimeout = 75s;
  c.StreamCloseTimeout = 300s;
  c.Log = base.With("bilesen", "yamux-" + std::string(role)).LineLogger(LogLevel::Debug);
  return c;
}

}  // namespace zelvora::tunnel
