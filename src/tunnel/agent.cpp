/*
 * Keeps one tunnel to the relay alive from a single blocking loop. Run calls connectAndServe for
 * each attempt, and that call dials, shakes hands, starts a yamux session and hands the accepted
 * streams to an HTTP server. The network work runs as coroutines on the runtime, while the calling
 * thread waits for their results and a second thread sends pings. The outcome tells Run whether
 * the relay refused the agent or the attempt merely failed, which decides the next wait. The state
 * and the handler are the only members that change after construction, and one mutex guards both.
 */
#include "tunnel/agent.h"

#include <condition_variable>
#include <exception>
#include <future>
#include <thread>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/hostport.h"
#include "base/jitter.h"
#include "base/quote.h"
#include "base/strings.h"
#include "http/runtime.h"
#include "http/serve_conn.h"
#include "http/server.h"
#include "tunnel/tunnel.h"
#include "tunnel/websocket.h"
#include "tunnel/yamux.h"

namespace zelvora::tunnel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Duration kDefaultMinBackoff = 1s;
constexpr Duration kDefaultMaxBackoff = 60s;
constexpr Duration kDefaultPingInterval = 30s;
// Unlike the limits beside it, the dial limit has no field in AgentOptions.
constexpr Duration kDialTimeout = 30s;
constexpr Duration kDefaultHandshakeTimeout = 10s;
constexpr Duration kDefaultPingTimeout = 15s;
// Every back-off wait is spread by ±20 %, so that agents that lost the relay
// together do not come back in step.
constexpr double kBackoffJitter = 0.2;
// A session that lasted this long was up, not a failed attempt.
constexpr Duration kLongSession = 60s;
// In force until the answer to the Hello has been read; kSessionReadLimit (16 MiB) replaces it
// once the relay has accepted the agent.
constexpr size_t kHandshakeReadLimit = 4096;
constexpr size_t kSessionReadLimit = 16 << 20;
constexpr Duration kReadHeaderTimeout = 15s;
constexpr Duration kIdleTimeout = 120s;

Clock::duration ToClock(Duration d) { return std::chrono::duration_cast<Clock::duration>(d); }

// Runs fn when the scope ends: the clean-ups of an attempt, in reverse order
// of their declaration.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// The ping task's result: room for one value, so the task never waits for a
// reader that has gone.
struct PingSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the ping's callback has run. A value holding an empty Error is a ping that was
  // answered, so both levels have to be tested.
  std::optional<Error> result;
};

}  // namespace

void EncodeJSON(JSONWriter& w, const AgentState& s) {
  w.BeginObject();
  w.Key("enabled").Bool(s.Enabled);
  w.Key("connected").Bool(s.Connected);
  if (s.ConnectedAt != 0) w.Key("connected_at").Int(s.ConnectedAt);
  w.Key("attempts").Int(s.Attempts);
  if (!s.LastError.empty()) w.Key("last_error").String(s.LastError);
  if (s.Unauthorized) w.Key("unauthorized").Bool(true);
  w.EndObject();
}

Result<std::shared_ptr<Agent>> NewAgent(AgentOptions opts) {
  // The address is trimmed for this test only. One with leading white space passes here and then
  // fails the scheme test below.
  if (TrimSpace(opts.URL).empty()) return Fail(Error::New("tünel adresi (tunnel.url) boş"));
  if (!HasPrefix(opts.URL, "ws://") && !HasPrefix(opts.URL, "wss://")) {
    return Fail(Error::New(fmt::format("tünel adresi ws:// ya da wss:// olmalı: {}", Quote(RedactURL(opts.URL)))));
  }
  if (TrimSpace(opts.Token).empty()) return Fail(Error::New("tünel anahtarı (tunnel.token) boş"));
  Logger base = opts.Logger ? *opts.Logger : DefaultLogger();
  Duration min_wait = opts.MinBackoff.count() > 0 ? opts.MinBackoff : kDefaultMinBackoff;
  Duration max_wait = opts.MaxBackoff;
  // The second test covers a first wait above the default ceiling. With MinBackoff 90 s and
  // MaxBackoff unset, the ceiling becomes 60 s, is still below 90 s, and ends as 90 s, so the
  // ceiling is never under the first wait.
  if (max_wait < min_wait) max_wait = kDefaultMaxBackoff;
  if (max_wait < min_wait) max_wait = min_wait;
  return std::shared_ptr<Agent>(new Agent(std::move(opts), std::move(base), min_wait, max_wait));
}

// The initialisers read opts_ and base_log_ after the arguments were moved into them, so those
// members must stay declared ahead of the ones derived from them.
Agent::Agent(AgentOptions opts, Logger base_log, Duration min_wait, Duration max_wait)
    : opts_(std::move(opts)),
      base_log_(std::move(base_log)),
      log_(base_log_.With("bilesen", "tunel-agent")),
      nowFn_(opts_.Now),
      minWait_(min_wait),
      maxWait_(max_wait),
      handshakeLimit_(opts_.HandshakeTimeout.count() > 0 ? opts_.HandshakeTimeout : kDefaultHandshakeTimeout),
      pingLimit_(opts_.PingTimeout.count() > 0 ? opts_.PingTimeout : kDefaultPingTimeout),
      runtime_(opts_.Runtime) {
  // Without a runtime from the options the agent owns one, and runtime_ points to it for the
  // agent's whole life.
  if (runtime_ == nullptr) {
    own_runtime_ = std::make_unique<http::Runtime>(1, log_.LineLogger(LogLevel::Warn));
    runtime_ = own_runtime_.get();
  }
  st_.Enabled = true;
  handler_.handler = opts_.Handler;
}

// Defined here because the header only declares http::Runtime, and destroying the unique_ptr to it
// needs the complete type.
Agent::~Agent() = default;

void Agent::SetHandler(http::Handler handler, http::HeaderCheck header_check) {
  std::lock_guard lk(mu_);
  handler_ = Served{std::move(handler), std::move(header_check)};
}

// Returns a copy, so the handler is used outside the lock and a later SetHandler cannot change it
// under a running session.
Agent::Served Agent::currentHandler() const {
  std::lock_guard lk(mu_);
  return handler_;
}

AgentState Agent::State() const {
  std::lock_guard lk(mu_);
  return st_;
}

WallTime Agent::now() const { return ReadClock(nowFn_); }

void Agent::setConnected(WallTime t) {
  std::lock_guard lk(mu_);
  st_.Connected = true;
  st_.ConnectedAt = UnixSeconds(t);
  st_.LastError.clear();
  st_.Unauthorized = false;
}

std::string Agent::redacted(const Error& err) const {
  // safeErr cuts at the word "token"; a relay may also quote the token's
  // value in a text of its own (a refusal's message), which goes as well.
  std::string text = safeErr(err);
  // NewAgent refuses a blank token, so the search text is never empty.
  for (size_t at; (at = text.find(opts_.Token)) != std::string::npos;) text.replace(at, opts_.Token.size(), "***");
  return text;
}

// The text is built before the lock is taken, which keeps string work out of the critical section.
// An empty err leaves the former LastError in place; setConnected is what clears it.
void Agent::setDisconnected(const Error& err, bool unauthorized) {
  std::string text = redacted(err);
  std::lock_guard lk(mu_);
  st_.Connected = false;
  st_.ConnectedAt = 0;
  st_.Unauthorized = unauthorized;
  if (err) st_.LastError = std::move(text);
}

// From 1 s with a ceiling of 60 s the waits run 1, 2, 4, 8, 16, 32, 60, 60, since 64 is cut to the
// ceiling.
Duration Agent::nextBackoff(Duration wait) const { return std::min(2 * wait, maxWait_); }

void Agent::Run(const Context& ctx) {
  if (!currentHandler().handler) {
    log_.Error("tünel başlatılamadı: sunulacak HTTP handler verilmedi (SetHandler çağrılmadı)");
    setDisconnected(Error::New("HTTP handler verilmedi"), false);
    return;
  }
  Duration wait = minWait_;
  while (!ctx.Done()) {
    {
      std::lock_guard lk(mu_);
      ++st_.Attempts;
    }
    const WallTime started = now();
    Outcome out = connectAndServe(ctx);
    const auto elapsed = now() - started;
    // Tested before the outcome, so that a shutdown is not logged as a lost or failed tunnel.
    if (ctx.Done()) return;
    if (out.rejected) {
      log_.Error("relay tüneli reddetti — paylaşılan anahtar (ZELVORA_TUNNEL_TOKEN) relay'dekiyle aynı değil",
                 {{"tekrar_deneme", maxWait_}});
      // A refusal goes straight to the longest wait. The value stays there for an ordinary failure
      // that follows, and only a long session brings it back down.
      wait = maxWait_;
    } else if (elapsed >= kLongSession) {
      log_.Warn("tünel koptu, yeniden bağlanılıyor", {{"sebep", redacted(out.err)}, {"bekleme", minWait_}});
      // The time is measured from before the dial. After such a session the first retry waits
      // minWait_ and the doubling starts afresh from there.
      wait = minWait_;
    } else {
      log_.Warn("tünel bağlantısı kurulamadı", {{"sebep", redacted(out.err)}, {"bekleme", wait}});
    }
    // With a jitter of 0.2 a wait of 10 s falls between 8 s and 12 s. The context ending during
    // the wait leaves the loop.
    if (!sleepCtx(ctx, Jitter(wait, kBackoffJitter))) return;
    if (!out.rejected) wait = nextBackoff(wait);
  }
}

// Makes one attempt and returns when it is over. The Defer objects undo the steps in reverse: the
// ping thread is joined, then the session closed, then the WebSocket, and last the attempt's
// context cancelled.
Agent::Outcome Agent::connectAndServe(const Context& ctx) {
  auto [sess_ctx, cancel_sess] = Context::WithCancel(ctx);
  Defer cancel_on_return{[&] { cancel_sess(); }};
  auto strand = asio::make_strand(runtime_->context());

  // Dial, within its own limit.
  WebSocket::DialResult dialed;
  {
    auto [dial_ctx, cancel_dial] = Context::WithTimeout(sess_ctx, ToClock(kDialTimeout));
    dialed = WebSocket::Dial(dial_ctx, opts_.URL, opts_.HTTPClient ? *opts_.HTTPClient : http::Client(), strand);
    cancel_dial();
  }
  if (!dialed.ws) {
    // These two statuses count as a refusal of the agent, so Run takes the longest wait instead of
    // the doubling one.
    if (dialed.status == 401 || dialed.status == 403) {
      Error err = Error::New(fmt::format("relay bağlantıyı reddetti (HTTP {})", dialed.status));
      setDisconnected(err, true);
      return {err, true};
    }
    setDisconnected(dialed.err, false);
    return {Error::Wrap("relay'e bağlanılamadı", dialed.err), false};
  }
  std::shared_ptr<WebSocket> ws = dialed.ws;
  Defer close_ws{[&] { ws->Close(); }};

  // The handshake: the Hello out and the answer in, within one limit.
  HelloAck ack;
  {
    auto [hs_ctx, cancel_hs] = Context::WithTimeout(sess_ctx, ToClock(handshakeLimit_));
    ws->SetReadLimit(kHandshakeReadLimit);
    Error err = writeJSONFrame(hs_ctx, *ws, Hello{kProtocolVersion, opts_.Token, "zelvora", opts_.Version});
    if (!err) err = readJSONFrame(hs_ctx, *ws, ack);
    cancel_hs();
    if (err) {
      // The refusal can also come as a close frame in place of an answer. CloseStatus finds its
      // code inside the read error, and 4401 is handled as a rejected token.
      auto status = CloseStatus(err);
      const bool refused = status && *status == 4401;
      setDisconnected(err, refused);
      if (refused) return {Error::New("relay paylaşılan anahtarı kabul etmedi"), true};
      return {Error::Wrap("tünel el sıkışması başarısız", err), false};
    }
  }
  // An answer without the "ok" key lands here too, because the field keeps its default of false.
  if (!ack.OK) {
    Error err = Error::New("relay el sıkışmayı kabul etmedi: " + ack.Message);
    setDisconnected(err, true);
    return {err, true};
  }
  // A missing "protocol" key decodes as 0 and so counts as a mismatch.
  if (ack.Protocol != kProtocolVersion) {
    Error err = Error::New(
        fmt::format("relay protokol sürümü {}, agent {} — ikilileri eşitleyin", ack.Protocol, kProtocolVersion));
    setDisconnected(err, true);
    return {err, true};
  }

  // The session.
  ws->SetReadLimit(kSessionReadLimit);
  const yamux::Config ycfg = yamuxConfig(base_log_, "agent");
  // The agent dialled, yet it takes yamux's server role, since the relay is the side that opens
  // streams. The end of sess_ctx closes the WebSocket under the session.
  auto made = yamux::Session::Server(ws->executor(), ws->ByteStream(sess_ctx), ycfg);
  if (!made) {
    setDisconnected(made.error(), false);
    return {Error::Wrap("tünel oturumu kurulamadı", made.error()), false};
  }
  yamux::Session session = *made;
  Defer close_session{[&] { session.Close(); }};
  setConnected(now());
  log_.Info("tünel kuruldu", {{"relay", ack.Relay}, {"adres", redactURL(opts_.URL)}});

  // Rooted in Background, so only raise_done ends it. sess_ctx is cancelled after the join below,
  // so without this signal the join would have to sit out the pinger's sleep when the session ends
  // by itself.
  auto [done, raise_done] = Context::WithCancel(Context::Background());
  std::thread pinger([this, sess_ctx, session, done] { pingLoop(sess_ctx, session, done); });
  // Declared after close_session, so the thread is joined first. A std::thread destroyed while
  // still joinable terminates the process.
  Defer stop_pinger{[&] {
    raise_done();
    pinger.join();
  }};

  // Every stream the relay opens is one HTTP connection to a server with the
  // tunnel's limits and the service's handler.
  Served served = currentHandler();
  http::ServerOptions so;
  so.handler = std::move(served.handler);
  so.header_check = std::move(served.header_check);
  so.read_header_timeout = kReadHeaderTimeout;
  so.idle_timeout = kIdleTimeout;
  // Fewer connections than the session's receive budget has room for fresh
  // streams (each brings a window the relay may fill unasked), so that at the
  // cap the server's eviction of a silent or trickling stream makes room
  // before the session must refuse new ones; a closed stream's window no
  // longer counts.
  so.max_conns = ycfg.SessionReceiveBudget / yamux::kInitialStreamWindow * 3 / 4;
  so.error_log = log_.LineLogger(LogLevel::Debug);
  http::Server server(std::move(so), *runtime_);

  // Session, server and address are parameters because a coroutine's frame holds its parameters,
  // while captures would stay in the lambda object.
  auto accept_loop = [](yamux::Session session, http::Server* server, std::string remote) -> asio::awaitable<Error> {
    for (;;) {
      auto [err, stream] = co_await session.async_accept(asio::as_tuple(asio::use_awaitable));
      if (err) co_return err;
      // Not awaited, so the loop goes back to accepting while the connection is served.
      http::ServeConn(*server, std::move(stream), remote);
    }
  };
  auto served_out = std::make_shared<std::promise<Error>>();
  auto ended = served_out->get_future();
  asio::co_spawn(ws->executor(), accept_loop(session, &server, ws->RemoteAddr()),
                 [served_out](std::exception_ptr e, Error err) {
                   // An exception becomes an error value here, so the wait below ends in that case
                   // as well.
                   served_out->set_value(e ? Error::New("tünel: stream kabulü beklenmedik biçimde bitti") : err);
                 });
  // Blocks Run's thread until accepting fails, for example after the pinger closed the session.
  // The server is a local that the loop uses by pointer, so this function must not return earlier.
  Error serve_err = ended.get();
  server.Close();
  setDisconnected(serve_err, false);
  // Run logs this as the reason; the state above was given the empty error and keeps what it had.
  if (!serve_err) serve_err = Error::New("tünel oturumu kapandı");
  return {serve_err, false};
}

// Runs on its own thread and closes the session when a ping fails or goes unanswered. That ends
// the accept loop, and with it the wait in connectAndServe.
void Agent::pingLoop(const Context& ctx, yamux::Session session, const Context& done) {
  const Duration interval = opts_.PingInterval.count() > 0 ? opts_.PingInterval : kDefaultPingInterval;
  // Ends with ctx or with the done signal; either ends the loop silently.
  auto [wait_ctx, stop] = Context::WithCancel(ctx);
  Registration on_done = done.OnDone(stop);
  auto next = Clock::now();
  for (;;) {
    // Counted from the previous tick and not from the answer: with an interval of 30 s and a ping
    // that took 2 s, the sleep is about 28 s.
    next += ToClock(interval);
    // A false result alone does not end the loop; the context must have ended too.
    if (!wait_ctx.SleepFor(next - Clock::now()) && wait_ctx.Done()) return;
    if (Clock::now() > next) next = Clock::now();  // ticks missed meanwhile are dropped
    auto slot = std::make_shared<PingSlot>();
    session.async_ping([slot](Error e, Duration) {
      std::lock_guard lk(slot->mu);
      slot->result = std::move(e);
      slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    // The callback may have run before this thread took the lock. The predicate looks at the
    // stored result, so an early answer is not missed.
    const bool answered =
        wait_ctx.WaitUntil(lk, slot->cv, Clock::now() + ToClock(pingLimit_), [&] { return slot->result.has_value(); });
    // Comes before the answer is judged, so that a ping cut short by the shutdown is not reported
    // as a failure.
    if (wait_ctx.Done()) return;
    if (!answered) {
      log_.Warn("tünel yoklaması zaman aşımına uğradı, oturum kapatılıyor", {{"süre", pingLimit_}});
      session.Close();
      return;
    }
    if (*slot->result) {
      log_.Warn("tünel yoklaması başarısız, oturum kapatılıyor", {{"sebep", redacted(*slot->result)}});
      session.Close();
      return;
    }
  }
}

}  // namespace zelvora::tunnel
