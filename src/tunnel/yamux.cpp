#include "tunnel/yamux.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/context.h"

namespace zelvora::tunnel::yamux {

const Error ErrSessionShutdown = Error::New("yamux: session shutdown");
const Error ErrProtocol = Error::New("yamux: protocol error");
const Error ErrTimeout = Error::New("yamux: i/o timeout");
const Error ErrPingTimeout = Error::WithCause("yamux: ping timeout", ErrTimeout);
const Error ErrKeepAliveTimeout = Error::WithCause("yamux: keepalive timeout", ErrTimeout);
const Error ErrWriteTimeout = Error::WithCause("yamux: connection write timeout", ErrTimeout);
const Error ErrRemoteGoAway = Error::New("yamux: relay sent go away");

void AppendHeader(std::string& out, const FrameHeader& h) {
  char b[kHeaderSize];
  b[0] = static_cast<char>(h.version);
  b[1] = static_cast<char>(h.type);
  b[2] = static_cast<char>(h.flags >> 8);
  b[3] = static_cast<char>(h.flags);
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<char>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<char>(h.length >> (24 - 8 * i));
  }
  out.append(b, kHeaderSize);
}

FrameHeader DecodeHeader(const unsigned char* in) {
  auto be32 = [](const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  };
  FrameHeader h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = be32(in + 4);
  h.length = be32(in + 8);
  return h;
}

Error VerifyConfig(const Config& cfg) {
  if (cfg.AcceptBacklog <= 0) return Error::New("yamux: accept backlog must be positive");
  if (cfg.MaxStreams <= 0) return Error::New("yamux: stream limit must be positive");
  if (cfg.SessionReceiveBudget < kInitialStreamWindow) {
    return Error::New(fmt::format("yamux: session receive budget must be at least {}", kInitialStreamWindow));
  }
  if (cfg.EnableKeepAlive && cfg.KeepAliveInterval.count() <= 0) {
    return Error::New("yamux: keep-alive interval must be positive");
  }
  if (cfg.ConnectionWriteTimeout.count() <= 0) return Error::New("yamux: connection write timeout must be positive");
  if (cfg.MaxStreamWindowSize < kInitialStreamWindow) {
    return Error::New(fmt::format("yamux: maximum stream window must be at least {}", kInitialStreamWindow));
  }
  if (cfg.StreamCloseTimeout.count() <= 0) return Error::New("yamux: stream close timeout must be positive");
  return {};
}

namespace detail {

namespace {

using boost::system::error_code;
namespace aerr = asio::error;

// The largest data frame this side sends.
constexpr size_t kMaxDataFrame = 128 * 1024;
// Queued outgoing bytes above which stream writes wait for the writer.
constexpr size_t kOutHighWater = 1 << 20;
// Queued outgoing bytes above which the reader stops taking frames (each may
// queue an answer) until the peer takes what is queued.
constexpr size_t kOutHardLimit = 4 << 20;
// The largest buffer an emptied stream keeps for its next bytes.
constexpr size_t kKeptBufferBytes = 16 * 1024;
// How far back the ids the peer used are remembered.
constexpr uint32_t kIdWindow = 1 << 16;

// Runs h(args...) on its own executor (the strand, for every user here),
// never inside the call that completes it.
template <class Handler, class... Args>
void Complete(const asio::any_io_executor& ex, Handler h, Args... args) {
  asio::post(ex, [ex, h = std::move(h), ... args = std::move(args)]() mutable {
    auto target = asio::get_associated_executor(h, ex);
    asio::dispatch(target, [h = std::move(h), ... args = std::move(args)]() mutable { std::move(h)(std::move(args)...); });
  });
}

}  // namespace

struct StreamState {
  std::weak_ptr<SessionImpl> session;
  asio::any_io_executor ex;
  uint32_t id = 0;

  bool fin_sent = false;
  bool fin_received = false;
  bool reset = false;       // by either side
  bool app_closed = false;  // the application closed its handle
  bool aborted = false;     // the session ended
  bool forgotten = false;   // no longer in the session's table
  bool blocked = false;     // in the session's list of writes waiting for room

  uint32_t window = kInitialStreamWindow;       // what recv_window is refilled to
  uint32_t recv_window = kInitialStreamWindow;  // what the peer may still send
  uint64_t send_window = kInitialStreamWindow;
  std::string rbuf;
  size_t roff = 0;
  // What the session's totals hold for this stream: its buffered bytes and
  // the credit the peer may still use.
  uint64_t held_buffered = 0;
  uint64_t held_credit = 0;
  bool starved = false;  // in the session's list of refills waiting for budget

  struct Read {
    std::vector<asio::mutable_buffer> bufs;
    IoHandler h;
  };
  struct Write {
    std::vector<asio::const_buffer> bufs;
    IoHandler h;
  };
  std::optional<Read> read;
  std::optional<Write> write;
  std::unique_ptr<asio::steady_timer> close_timer;

  size_t Buffered() const { return rbuf.size() - roff; }
  // Empties the buffer and gives its memory back.
  void DropBuffer() {
    std::string().swap(rbuf);
    roff = 0;
  }
  // Whether the peer may still send data that is kept for the application.
  bool Receiving() const { return !fin_received && !reset && !app_closed && !aborted && !forgotten; }

  // A stream dropped with bytes still counted (its handle let go unread)
  // gives them back to its session.
  ~StreamState();

  void FinishRead(error_code ec, size_t n) {
    IoHandler h = std::move(read->h);
    read.reset();
    Complete(ex, std::move(h), ec, n);
  }
  void FinishWrite(error_code ec, size_t n) {
    IoHandler h = std::move(write->h);
    write.reset();
    Complete(ex, std::move(h), ec, n);
  }
};

struct SessionImpl : std::enable_shared_from_this<SessionImpl> {
  SessionImpl(asio::any_io_executor strand, std::unique_ptr<Transport> transport, Config config)
      : ex(std::move(strand)),
        cfg(std::move(config)),
        tr(std::move(transport)),
        wake_writer(ex),
        wake_reader(ex),
        write_timer(ex),
        keepalive(ex) {}

  const asio::any_io_executor ex;
  const Config cfg;
  std::unique_ptr<Transport> tr;

  boost::beast::flat_buffer in;
  std::string out;    // frames queued for the writer
  std::string batch;  // frames being written
  asio::steady_timer wake_writer;
  asio::steady_timer wake_reader;
  asio::steady_timer write_timer;
  uint64_t write_gen = 0;
  asio::steady_timer keepalive;

  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  // The ids the peer opened. A peer opening streams from several threads
  // may put them on the wire out of order, so an id below the highest is
  // fine once; which ones were used is known for the last kIdWindow ids.
  uint32_t last_id = 0;  // the highest stream id the peer opened
  std::vector<uint64_t> seen = std::vector<uint64_t>(kIdWindow / 2 / 64);

  static size_t Slot(uint32_t id) { return (id >> 1) % (kIdWindow / 2); }
  bool Seen(uint32_t id) const { return (seen[Slot(id) / 64] >> (Slot(id) % 64)) & 1; }
  void MarkSeen(uint32_t id, bool on = true) {
    uint64_t bit = uint64_t{1} << (Slot(id) % 64);
    seen[Slot(id) / 64] = on ? seen[Slot(id) / 64] | bit : seen[Slot(id) / 64] & ~bit;
  }
  // Whether id is recent enough for Seen to know about it.
  bool Recent(uint32_t id) const { return id <= last_id && last_id - id < kIdWindow; }
  // Records a new highest id; the slots of the ids skipped on the way are
  // cleared for them.
  void Advance(uint32_t id) {
    uint64_t steps = 0;
    for (uint64_t x = uint64_t{last_id} + 2; x < id && steps < kIdWindow / 2; x += 2, ++steps) {
      MarkSeen(static_cast<uint32_t>(x), false);
    }
    last_id = id;
    MarkSeen(id);
  }
  std::deque<std::shared_ptr<StreamState>> backlog;
  std::deque<Session::AcceptHandler> acceptors;
  std::deque<std::weak_ptr<StreamState>> blocked;
  // Streams whose application has read enough for a refill that the
  // receive budget could not cover (in whole or in part) yet.
  std::deque<std::weak_ptr<StreamState>> starved;
  bool granting = false;  // GrantWaiting is running

  // The receive budget in use: bytes buffered plus credit, over every stream.
  uint64_t committed = 0;

  struct PingWait {
    Session::PingHandler h;
    std::unique_ptr<asio::steady_timer> timer;
    Clock::time_point sent;
  };
  std::map<uint32_t, PingWait> pings;
  uint32_t next_ping = 0;

  bool closed = false;
  bool flush_then_close = false;
  bool transport_closed = false;

  mutable std::mutex mu;
  Error err;  // guarded by mu
  std::atomic<size_t> nstreams{0};
  std::atomic<size_t> buffered{0};  // bytes received and not read, over every stream
  // Bytes of streams dropped by the application with bytes unread, not yet
  // taken out of the totals (any thread adds; the strand takes).
  std::atomic<uint64_t> released{0};

  void Log(std::string_view line) const {
    if (cfg.Log) cfg.Log(line);
  }

  void Send(const FrameHeader& h, std::string_view payload = {}) {
    if (transport_closed) return;
    AppendHeader(out, h);
    out.append(payload);
    wake_writer.cancel();
  }

  // ---- the end of the session ----

  void CloseTransport() {
    if (!transport_closed) {
      transport_closed = true;
      tr->Close();
    }
    wake_writer.cancel();
    ++write_gen;
    write_timer.cancel();
  }

  // Ends the session with e; with a go-away code, that frame is flushed
  // first (within the write time limit).
  void End(const Error& e, std::optional<uint32_t> goaway = std::nullopt) {
    if (closed) return;
    closed = true;
    {
      std::lock_guard lk(mu);
      err = e;
    }
    auto table = std::move(streams);
    streams.clear();
    for (auto& [id, st] : table) {
      st->aborted = true;
      st->forgotten = true;
      if (st->close_timer) st->close_timer->cancel();
      TryRead(st);
      TryWrite(st);
    }
    nstreams = 0;
    // The budget no longer matters; streams read after this leave the
    // totals alone (Account does nothing once closed).
    committed = 0;
    buffered = 0;
    backlog.clear();
    blocked.clear();
    starved.clear();
    for (auto& h : acceptors) Complete(ex, std::move(h), e, Stream());
    acceptors.clear();
    auto waiting = std::move(pings);
    pings.clear();
    for (auto& [id, pw] : waiting) Complete(ex, std::move(pw.h), ErrSessionShutdown, Duration::zero());
    keepalive.cancel();
    wake_reader.cancel();
    if (goaway && !transport_closed) {
      Send(FrameHeader{kProtoVersion, kTypeGoAway, 0, 0, *goaway});
      flush_then_close = true;
    } else {
      CloseTransport();
    }
  }

  void ProtocolError(const std::string& reason) {
    Error e = Error::WithCause("yamux: protocol error: " + reason, ErrProtocol);
    Log(e.text());
    End(e, kGoAwayProtocolError);
  }

  // ---- streams ----

  void Forget(const std::shared_ptr<StreamState>& st) {
    if (st->forgotten) return;
    st->forgotten = true;
    if (st->close_timer) st->close_timer->cancel();
    streams.erase(st->id);
    nstreams = streams.size();
    Account(*st);
  }

  // ---- the receive budget ----

  // Brings the session's totals up to date with st after a change to its
  // buffer, its window or its state. Room set free goes to refills waiting
  // for it.
  void Account(StreamState& st) {
    if (closed) return;
    const uint64_t buf = st.Buffered();
    const uint64_t credit = st.Receiving() ? st.recv_window : 0;
    const bool freed = buf + credit < st.held_buffered + st.held_credit;
    committed = committed - st.held_buffered - st.held_credit + buf + credit;
    buffered = buffered.load() - st.held_buffered + buf;
    st.held_buffered = buf;
    st.held_credit = credit;
    if (freed) GrantWaiting();
  }

  // Takes back the bytes of streams dropped unread (see ~StreamState); on
  // the strand.
  void FoldReleased() {
    const uint64_t r = released.exchange(0);
    if (r == 0 || closed) return;
    committed -= r;
    buffered = buffered.load() - r;
    GrantWaiting();
  }

  uint64_t Room() const { return cfg.SessionReceiveBudget - std::min<uint64_t>(committed, cfg.SessionReceiveBudget); }

  void GrantWaiting() {
    if (granting || starved.empty()) return;
    granting = true;
    TakeEach(starved, &StreamState::starved, [this](const auto& st) { MaybeGrowWindow(st); });
    granting = false;
  }

  void TryRead(const std::shared_ptr<StreamState>& st) {
    if (!st->read) return;
    if (st->reset) return st->FinishRead(aerr::connection_reset, 0);
    if (st->Buffered() > 0) {
      size_t n = asio::buffer_copy(st->read->bufs, asio::buffer(st->rbuf.data() + st->roff, st->Buffered()));
      st->roff += n;
      if (st->roff == st->rbuf.size()) {
        // A buffer that held much keeps nothing once read: an idle stream
        // holds no memory.
        if (st->rbuf.capacity() > kKeptBufferBytes) {
          st->DropBuffer();
        } else {
          st->rbuf.clear();
          st->roff = 0;
        }
      } else if (st->roff > st->rbuf.size() / 2) {
        st->rbuf.erase(0, st->roff);
        st->roff = 0;
      }
      st->FinishRead({}, n);
      Account(*st);
      MaybeGrowWindow(st);
      return;
    }
    if (st->fin_received) return st->FinishRead(aerr::eof, 0);
    if (st->aborted) return st->FinishRead(aerr::connection_aborted, 0);
  }

  // Gives the peer back what the application has read, once that is half
  // the stream's window, as far as the session's budget allows (the rest
  // waits for room). When the application has taken every byte the peer
  // could send, the window doubles, up to the largest, while the session
  // holds at most half its budget: growing windows leave room for new
  // streams.
  void MaybeGrowWindow(const std::shared_ptr<StreamState>& st) {
    if (!st->Receiving() || closed) return;
    const uint64_t used = st->Buffered() + st->recv_window;
    if (st->Buffered() == 0 && st->recv_window == 0 && st->window < cfg.MaxStreamWindowSize) {
      const uint64_t grown = std::min<uint64_t>(uint64_t{st->window} * 2, cfg.MaxStreamWindowSize);
      if (committed + (grown - used) <= cfg.SessionReceiveBudget / 2) st->window = static_cast<uint32_t>(grown);
    }
    const uint64_t want = st->window - used;
    if (want == 0 || want < st->window / 2) return;
    const uint64_t grant = std::min(want, Room());
    if (grant < want && !st->starved) {
      st->starved = true;
      starved.push_back(st);
    }
    if (grant == 0) return;
    st->recv_window += static_cast<uint32_t>(grant);
    Account(*st);
    Send(FrameHeader{kProtoVersion, kTypeWindowUpdate, 0, st->id, static_cast<uint32_t>(grant)});
  }

  void TryWrite(const std::shared_ptr<StreamState>& st) {
    if (!st->write) return;
    if (st->reset) return st->FinishWrite(aerr::connection_reset, 0);
    if (st->aborted) return st->FinishWrite(aerr::connection_aborted, 0);
    if (st->app_closed || st->fin_sent) return st->FinishWrite(aerr::broken_pipe, 0);
    if (st->send_window == 0) return;  // a window update resumes it
    if (out.size() >= kOutHighWater) {
      if (!st->blocked) {
        st->blocked = true;
        blocked.push_back(st);
      }
      return;
    }
    size_t total = asio::buffer_size(st->write->bufs);
    size_t n = std::min<uint64_t>({total, st->send_window, kMaxDataFrame});
    AppendHeader(out, FrameHeader{kProtoVersion, kTypeData, 0, st->id, static_cast<uint32_t>(n)});
    size_t left = n;
    for (const auto& b : st->write->bufs) {
      size_t take = std::min(left, b.size());
      out.append(static_cast<const char*>(b.data()), take);
      left -= take;
      if (left == 0) break;
    }
    st->send_window -= n;
    wake_writer.cancel();
    st->FinishWrite({}, n);
  }

  void ResumeBlocked() {
    TakeEach(blocked, &StreamState::blocked, [this](const auto& st) { TryWrite(st); });
  }

  // Empties a list of waiting streams, clearing the flag that marks each as
  // listed, and calls fn on those still alive (which may list them again).
  template <class F>
  static void TakeEach(std::deque<std::weak_ptr<StreamState>>& list, bool StreamState::*listed, F fn) {
    auto waiting = std::move(list);
    list.clear();
    for (auto& w : waiting) {
      if (auto st = w.lock()) {
        (*st).*listed = false;
        fn(st);
      }
    }
  }

  void SendFIN(const std::shared_ptr<StreamState>& st) {
    if (st->fin_sent || st->reset || st->aborted || st->forgotten) return;
    st->fin_sent = true;
    Send(FrameHeader{kProtoVersion, kTypeWindowUpdate, kFlagFIN, st->id, 0});
    if (st->fin_received) Forget(st);
  }

  void CloseByApp(const std::shared_ptr<StreamState>& st) {
    if (st->app_closed) return;
    st->app_closed = true;
    if (st->read) st->FinishRead(aerr::operation_aborted, 0);
    if (st->write) st->FinishWrite(aerr::operation_aborted, 0);
    st->DropBuffer();
    Account(*st);
    SendFIN(st);
    if (st->forgotten) return;
    // The peer has this long to close its side; then the stream is reset so
    // that a peer that never does cannot make the table grow.
    st->close_timer = std::make_unique<asio::steady_timer>(ex, cfg.StreamCloseTimeout);
    st->close_timer->async_wait([w = weak_from_this(), ws = std::weak_ptr<StreamState>(st)](error_code ec) {
      auto self = w.lock();
      auto s = ws.lock();
      if (ec || !self || !s || s->forgotten) return;
      self->Log(fmt::format("yamux: stream {} was not closed by the peer in time, resetting it", s->id));
      s->reset = true;
      self->Send(FrameHeader{kProtoVersion, kTypeWindowUpdate, kFlagRST, s->id, 0});
      self->Forget(s);
    });
  }

  void Deliver(Session::AcceptHandler h, const std::shared_ptr<StreamState>& st) {
    Send(FrameHeader{kProtoVersion, kTypeWindowUpdate, kFlagACK, st->id, 0});
    Complete(ex, std::move(h), Error(), Stream(st, ex));
  }

  void Accept(Session::AcceptHandler h) {
    while (!backlog.empty()) {
      auto st = std::move(backlog.front());
      backlog.pop_front();
      if (st->forgotten) continue;
      Deliver(std::move(h), st);
      return;
    }
    if (closed) {
      Complete(ex, std::move(h), Err(), Stream());
      return;
    }
    acceptors.push_back(std::move(h));
  }

  Error Err() const {
    std::lock_guard lk(mu);
    return err;
  }

  // ---- pings ----

  void Ping(Session::PingHandler h) {
    if (closed) {
      Complete(ex, std::move(h), ErrSessionShutdown, Duration::zero());
      return;
    }
    uint32_t id = next_ping++;
    // Constructed in place: this Asio's handler type cannot be move-assigned.
    auto it = pings.emplace(
        id, PingWait{std::move(h), std::make_unique<asio::steady_timer>(ex, cfg.ConnectionWriteTimeout), Clock::now()}).first;
    it->second.timer->async_wait([w = weak_from_this(), id](error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      auto it = self->pings.find(id);
      if (it == self->pings.end()) return;
      auto handler = std::move(it->second.h);
      self->pings.erase(it);
      Complete(self->ex, std::move(handler), ErrPingTimeout, Duration::zero());
    });
    Send(FrameHeader{kProtoVersion, kTypePing, kFlagSYN, 0, id});
  }

  void ScheduleKeepAlive() {
    keepalive.expires_after(cfg.KeepAliveInterval);
    keepalive.async_wait([w = weak_from_this()](error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed) return;
      self->Ping([w](Error e, Duration) {
        auto s = w.lock();
        if (!s || s->closed) return;
        if (e) {
          s->Log(fmt::format("yamux: keepalive failed: {}", e.text()));
          s->End(ErrKeepAliveTimeout);
          return;
        }
        s->ScheduleKeepAlive();
      });
    });
  }

  // ---- reading frames ----

  // Waits until `in` holds n bytes; false when the session ended meanwhile.
  asio::awaitable<bool> Fill(size_t n) {
    while (in.size() < n) {
      if (closed) co_return false;
      Error e = co_await tr->Read(in);
      if (closed) co_return false;
      if (e) {
        Log(fmt::format("yamux: read failed: {}", e.text()));
        End(e);
        co_return false;
      }
    }
    co_return !closed;
  }

  // The stream a data or window-update frame is for: made on SYN, nullptr
  // when the frame is for a stream already gone (its data is dropped). An
  // error is a protocol error.
  Result<std::shared_ptr<StreamState>> Resolve(const FrameHeader& h) {
    const uint32_t id = h.stream_id;
    if (h.flags & kFlagSYN) {
      if (id == 0 || id % 2 == 0) return zelvora::Fail(Error::New(fmt::format("stream {} opened with a server-side id", id)));
      if (id > last_id) {
        Advance(id);
      } else if (streams.count(id) || !Recent(id) || Seen(id)) {
        return zelvora::Fail(Error::New(fmt::format("stream id {} reused", id)));
      } else {
        MarkSeen(id);
      }
      const char* refusal = streams.size() >= static_cast<size_t>(cfg.MaxStreams) ? "stream limit reached"
                            : Room() < kInitialStreamWindow                            ? "receive budget in use"
                            : acceptors.empty() && backlog.size() >= static_cast<size_t>(cfg.AcceptBacklog)
                                ? "backlog exceeded"
                                : nullptr;
      if (refusal) {
        Log(fmt::format("yamux: {}, resetting stream {}", refusal, id));
        Send(FrameHeader{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
        return nullptr;
      }
      auto st = std::make_shared<StreamState>();
      st->session = weak_from_this();
      st->ex = ex;
      st->id = id;
      streams[id] = st;
      nstreams = streams.size();
      Account(*st);
      if (!acceptors.empty()) {
        auto h = std::move(acceptors.front());
        acceptors.pop_front();
        Deliver(std::move(h), st);
        return st;
      }
      backlog.push_back(st);
      return st;
    }
    auto it = streams.find(id);
    if (it != streams.end()) return it->second;
    if (id == 0 || id > last_id || (Recent(id) && !Seen(id))) {
      return zelvora::Fail(Error::New(fmt::format("frame for stream {}, which was never opened", id)));
    }
    return nullptr;
  }

  // Applies a stream frame whose payload (for data) is at hand.
  Error Apply(const std::shared_ptr<StreamState>& st, const FrameHeader& h, std::string_view payload) {
    if (h.flags & kFlagRST) {
      // A reset stream's reads fail at once: its bytes are never read.
      st->reset = true;
      st->DropBuffer();
      Forget(st);
      TryRead(st);
      TryWrite(st);
      return {};
    }
    if (h.type == kTypeWindowUpdate) {
      uint64_t w = st->send_window + h.length;
      if (w > std::numeric_limits<uint32_t>::max()) {
        return Error::New(fmt::format("send window of stream {} grown beyond 4 GiB", st->id));
      }
      st->send_window = w;
      TryWrite(st);
    } else if (!payload.empty()) {
      if (st->fin_received) return Error::New(fmt::format("data after FIN on stream {}", st->id));
      st->recv_window -= static_cast<uint32_t>(payload.size());
      if (!st->app_closed) st->rbuf.append(payload);
      Account(*st);
      if (!st->app_closed) TryRead(st);
    }
    if (h.flags & kFlagFIN) {
      if (st->fin_received) return Error::New(fmt::format("second FIN on stream {}", st->id));
      st->fin_received = true;
      Account(*st);
      TryRead(st);
      if (st->fin_sent) Forget(st);
    }
    return {};
  }

  asio::awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    for (;;) {
      // Every frame may queue an answer; while the peer does not take
      // them, stop reading instead of queueing without bound.
      while (out.size() > kOutHardLimit && !closed) {
        wake_reader.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await wake_reader.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!co_await Fill(kHeaderSize)) co_return;
      const FrameHeader h = DecodeHeader(static_cast<const unsigned char*>(in.data().data()));
      if (h.version != kProtoVersion) {
        ProtocolError(fmt::format("unsupported version {}", h.version));
        co_return;
      }
      switch (h.type) {
        case kTypeData:
        case kTypeWindowUpdate: {
          auto st = Resolve(h);
          if (!st) {
            ProtocolError(st.error().text());
            co_return;
          }
          size_t payload = h.type == kTypeData ? h.length : 0;
          const uint32_t room = *st ? (*st)->recv_window : cfg.MaxStreamWindowSize;
          if (payload > room) {
            ProtocolError(fmt::format("receive window of stream {} exceeded ({} bytes sent, {} allowed)",
                                      h.stream_id, payload, room));
            co_return;
          }
          if (!co_await Fill(kHeaderSize + payload)) co_return;
          if (*st && !(*st)->forgotten) {
            std::string_view data(static_cast<const char*>(in.data().data()) + kHeaderSize, payload);
            if (Error e = Apply(*st, h, data)) {
              ProtocolError(e.text());
              co_return;
            }
          }
          in.consume(kHeaderSize + payload);
          break;
        }
        case kTypePing:
          in.consume(kHeaderSize);
          if (h.flags & kFlagSYN) {
            Send(FrameHeader{kProtoVersion, kTypePing, kFlagACK, 0, h.length});
          } else if (h.flags & kFlagACK) {
            auto it = pings.find(h.length);
            if (it != pings.end()) {
              auto handler = std::move(it->second.h);
              auto rtt = std::chrono::duration_cast<Duration>(Clock::now() - it->second.sent);
              pings.erase(it);
              Complete(ex, std::move(handler), Error(), rtt);
            }
          }
          break;
        case kTypeGoAway:
          in.consume(kHeaderSize);
          if (h.length == kGoAwayNormal) {
            // The peer opens no more streams; those open are served on.
            Log("yamux: peer sent go away");
            break;
          } else {
            std::string why = h.length == kGoAwayProtocolError   ? "protocol error"
                              : h.length == kGoAwayInternalError ? "internal error"
                                                                 : fmt::format("code {}", h.length);
            Error e = Error::WithCause(fmt::format("{} ({})", ErrRemoteGoAway.text(), why), ErrRemoteGoAway);
            Log(e.text());
            End(e);
            co_return;
          }
        default:
          ProtocolError(fmt::format("unknown frame type {}", h.type));
          co_return;
      }
    }
  }

  // ---- writing ----

  asio::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    for (;;) {
      if (transport_closed) co_return;
      if (out.empty()) {
        if (closed) {
          CloseTransport();
          co_return;
        }
        wake_writer.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await wake_writer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      batch.clear();
      std::swap(batch, out);
      ResumeBlocked();
      const uint64_t gen = ++write_gen;
      write_timer.expires_after(cfg.ConnectionWriteTimeout);
      write_timer.async_wait([w = weak_from_this(), gen](error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->write_gen != gen) return;
        s->Log("yamux: connection write timeout");
        s->End(ErrWriteTimeout);
        s->CloseTransport();
      });
      Error e = co_await tr->Write(batch);
      if (write_gen == gen) {
        ++write_gen;
        write_timer.cancel();
      }
      if (e) {
        if (!closed) {
          Log(fmt::format("yamux: write failed: {}", e.text()));
          End(e);
        }
        CloseTransport();
        co_return;
      }
      if (flush_then_close && out.empty()) {
        CloseTransport();
        co_return;
      }
      if (out.size() <= kOutHardLimit) wake_reader.cancel();
    }
  }
};

StreamState::~StreamState() {
  // A stream goes once out of the session's table (it holds no credit then)
  // or with the session ended (nothing is counted any more); its unread
  // bytes are taken out of the totals on the session's strand.
  if (held_buffered == 0) return;
  if (auto s = session.lock()) {
    s->released += held_buffered;
    asio::post(s->ex, [w = session] {
      if (auto s = w.lock()) s->FoldReleased();
    });
  }
}

void StartRead(const std::shared_ptr<StreamState>& st, std::vector<asio::mutable_buffer> bufs, IoHandler h) {
  auto ex = st->ex;
  asio::dispatch(ex, [st, bufs = std::move(bufs), h = std::move(h)]() mutable {
    if (st->read) return Complete(st->ex, std::move(h), error_code(aerr::in_progress), size_t{0});
    if (st->app_closed) return Complete(st->ex, std::move(h), error_code(aerr::bad_descriptor), size_t{0});
    if (asio::buffer_size(bufs) == 0 && !st->reset) return Complete(st->ex, std::move(h), error_code(), size_t{0});
    st->read.emplace(StreamState::Read{std::move(bufs), std::move(h)});
    if (auto s = st->session.lock()) {
      s->TryRead(st);
    } else {
      st->aborted = true;
      if (st->Buffered() == 0 && !st->fin_received) st->FinishRead(aerr::connection_aborted, 0);
    }
  });
}

void StartWrite(const std::shared_ptr<StreamState>& st, std::vector<asio::const_buffer> bufs, IoHandler h) {
  auto ex = st->ex;
  asio::dispatch(ex, [st, bufs = std::move(bufs), h = std::move(h)]() mutable {
    if (st->write) return Complete(st->ex, std::move(h), error_code(aerr::in_progress), size_t{0});
    st->write.emplace(StreamState::Write{std::move(bufs), std::move(h)});
    if (asio::buffer_size(st->write->bufs) == 0 && !st->reset && !st->aborted && !st->app_closed && !st->fin_sent) {
      return st->FinishWrite({}, 0);
    }
    auto s = st->session.lock();
    if (!s) return st->FinishWrite(aerr::connection_aborted, 0);
    s->TryWrite(st);
  });
}

void CloseStream(const std::shared_ptr<StreamState>& st) {
  if (!st) return;
  asio::dispatch(st->ex, [st] {
    if (auto s = st->session.lock()) {
      s->CloseByApp(st);
    } else {
      st->app_closed = true;
      if (st->read) st->FinishRead(aerr::operation_aborted, 0);
      if (st->write) st->FinishWrite(aerr::operation_aborted, 0);
    }
  });
}

void ShutdownSend(const std::shared_ptr<StreamState>& st) {
  if (!st) return;
  asio::dispatch(st->ex, [st] {
    if (auto s = st->session.lock()) s->SendFIN(st);
  });
}

uint32_t StreamID(const std::shared_ptr<StreamState>& st) { return st ? st->id : 0; }

}  // namespace detail

Result<Session> Session::Server(asio::any_io_executor strand, std::unique_ptr<Transport> transport, Config cfg) {
  if (Error err = VerifyConfig(cfg)) return Fail(err);
  auto impl = std::make_shared<detail::SessionImpl>(strand, std::move(transport), std::move(cfg));
  // A fault inside a loop ends the session, never the process.
  auto on_end = [w = std::weak_ptr<detail::SessionImpl>(impl)](std::exception_ptr e) {
    if (!e) return;
    auto s = w.lock();
    if (!s) return;
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    s->End(Error::New("yamux: internal failure: " + what), kGoAwayInternalError);
  };
  asio::dispatch(strand, [impl, on_end] {
    asio::co_spawn(impl->ex, impl->ReadLoop(), on_end);
    asio::co_spawn(impl->ex, impl->WriteLoop(), on_end);
    if (impl->cfg.EnableKeepAlive) impl->ScheduleKeepAlive();
  });
  return Session(std::move(impl));
}

void Session::Accept(const std::shared_ptr<detail::SessionImpl>& impl, AcceptHandler h) {
  asio::dispatch(impl->ex, [impl, h = std::move(h)]() mutable { impl->Accept(std::move(h)); });
}

void Session::Ping(const std::shared_ptr<detail::SessionImpl>& impl, PingHandler h) {
  asio::dispatch(impl->ex, [impl, h = std::move(h)]() mutable { impl->Ping(std::move(h)); });
}

void Session::Close() const {
  if (!impl_) return;
  asio::dispatch(impl_->ex, [impl = impl_] { impl->End(ErrSessionShutdown); });
}

Error Session::Err() const { return impl_ ? impl_->Err() : ErrSessionShutdown; }

size_t Session::NumStreams() const { return impl_ ? impl_->nstreams.load() : 0; }

size_t Session::BufferedBytes() const { return impl_ ? impl_->buffered.load() : 0; }

}  // namespace zelvora::tunnel::yamux
