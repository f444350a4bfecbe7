// The yamux server session against a hand-driven peer: streams opened,
// read, written and closed; flow control in both directions; pings and
// keep-alives; and every way a peer can break the protocol ending the
// session with a reason and a go-away.
#include "tunnel/yamux.h"

#include <map>

#include <gtest/gtest.h>

#include "tunnel/yamux_peer.h"

namespace zelvora::tunnel::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Data;
using testing::Encode;
using testing::Frame;
using testing::Peer;

// One read or write on a stream, its buffer kept with it.
struct Op {
  bool done = false;
  boost::system::error_code ec;
  size_t n = 0;
  std::vector<char> buf;
  std::string text() const { return std::string(buf.data(), n); }
};

std::shared_ptr<Op> StartRead(Stream& s, size_t max = 1 << 20) {
  auto op = std::make_shared<Op>();
  op->buf.resize(max);
  s.async_read_some(asio::buffer(op->buf), [op](boost::system::error_code ec, size_t n) {
    op->done = true;
    op->ec = ec;
    op->n = n;
  });
  return op;
}

std::shared_ptr<Op> StartWrite(Stream& s, std::string data) {
  auto op = std::make_shared<Op>();
  op->buf.assign(data.begin(), data.end());
  s.async_write_some(asio::buffer(op->buf), [op](boost::system::error_code ec, size_t n) {
    op->done = true;
    op->ec = ec;
    op->n = n;
  });
  return op;
}

bool Has(const std::vector<Frame>& frames, uint8_t type, uint16_t flags, uint32_t id) {
  for (const auto& f : frames) {
    if (f.h.type == type && (f.h.flags & flags) == flags && f.h.stream_id == id) return true;
  }
  return false;
}

Config Quick() {
  Config c;
  c.EnableKeepAlive = false;
  c.MaxStreamWindowSize = 4 << 20;
  return c;
}

TEST(Yamux, ServesAStreamFromOpenToClose) {
  Peer p(Quick());
  p.Send(Data(1, "GET / HTTP/1.1\r\n", kFlagSYN));
  auto s = p.Accept();
  ASSERT_TRUE(s) << p.last_accept_error().text();
  EXPECT_EQ(s->id(), 1u);
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagACK, 1)) << "accepting acknowledges the stream";

  auto r = StartRead(*s);
  p.Poll();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->text(), "GET / HTTP/1.1\r\n");

  auto w = StartWrite(*s, "HTTP/1.1 200 OK\r\n");
  p.Poll();
  ASSERT_TRUE(w->done);
  EXPECT_FALSE(w->ec);
  auto frames = p.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().h.type, kTypeData);
  EXPECT_EQ(frames.back().payload, "HTTP/1.1 200 OK\r\n");

  // The peer's FIN reads as the end of the stream; closing sends ours and
  // the session forgets the stream.
  p.Send(Encode(kTypeWindowUpdate, kFlagFIN, 1, 0));
  r = StartRead(*s);
  p.Poll();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->ec, asio::error::eof);
  EXPECT_EQ(p.session().NumStreams(), 1u);
  boost::system::error_code ec;
  s->close(ec);
  p.Poll();
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagFIN, 1));
  EXPECT_EQ(p.session().NumStreams(), 0u);
  EXPECT_FALSE(p.session().Err());
}

TEST(Yamux, WindowsAreGivenBackOnlyAsTheApplicationReads) {
  Peer p(Quick());
  p.Send(Encode(kTypeWindowUpdate, kFlagSYN, 1, 0));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  p.Frames();
  // The whole first window may be sent before anything is read; what only
  // arrived earns the peer nothing.
  p.Send(Data(1, std::string(kInitialStreamWindow, 'a')));
  EXPECT_FALSE(p.session().Err());
  EXPECT_EQ(p.session().BufferedBytes(), kInitialStreamWindow);
  EXPECT_TRUE(p.Frames().empty());
  // Reads below half a window give nothing back yet; at half a window,
  // exactly what was read is given back and the window keeps its size.
  auto r = StartRead(*s, 1024);
  p.Poll();
  ASSERT_TRUE(r->done);
  EXPECT_TRUE(p.Frames().empty());
  r = StartRead(*s, kInitialStreamWindow / 2 - 1024);
  p.Poll();
  ASSERT_TRUE(r->done);
  auto frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h.type, kTypeWindowUpdate);
  EXPECT_EQ(frames[0].h.length, kInitialStreamWindow / 2);
  // The rest read while the peer still had credit: the window was not what
  // held it back, so it does not grow.
  r = StartRead(*s, kInitialStreamWindow);
  p.Poll();
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->n, kInitialStreamWindow / 2);
  frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h.length, kInitialStreamWindow / 2);
  EXPECT_EQ(p.session().BufferedBytes(), 0u);
  // The peer uses all its credit and the application takes all of it: the
  // window doubles.
  p.Send(Data(1, std::string(kInitialStreamWindow, 'b')));
  r = StartRead(*s, kInitialStreamWindow);
  p.Poll();
  ASSERT_TRUE(r->done);
  frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h.length, 2 * kInitialStreamWindow);
  // Beyond the granted window is a protocol error.
  p.Send(Data(1, std::string(2 * kInitialStreamWindow, 'c')));
  EXPECT_FALSE(p.session().Err());
  p.Send(Data(1, "d"));
  EXPECT_TRUE(Is(p.session().Err(), ErrProtocol)) << p.session().Err().text();
  EXPECT_NE(p.session().Err().text().find("receive window of stream 1 exceeded"), std::string::npos);
}

TEST(Yamux, StreamsBeyondTheLimitAreResetAndHalfClosedOnesCount) {
  Config c = Quick();
  c.MaxStreams = 3;
  Peer p(c);
  p.Send(Data(1, "a", kFlagSYN) + Data(3, "b", kFlagSYN) + Data(5, "c", kFlagSYN) + Data(7, "d", kFlagSYN) +
         Data(9, "e", kFlagSYN));
  auto frames = p.Frames();
  for (uint32_t id : {1, 3, 5}) EXPECT_FALSE(Has(frames, kTypeWindowUpdate, kFlagRST, id)) << id;
  for (uint32_t id : {7, 9}) EXPECT_TRUE(Has(frames, kTypeWindowUpdate, kFlagRST, id)) << id;
  EXPECT_FALSE(p.session().Err()) << p.session().Err().text();
  EXPECT_EQ(p.session().NumStreams(), 3u);
  // Closed by this side only, a stream still counts...
  auto s1 = p.Accept();
  ASSERT_TRUE(s1);
  boost::system::error_code ec;
  s1->close(ec);
  p.Send(Data(11, "f", kFlagSYN));
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagRST, 11));
  // ...until the peer closes its side too.
  p.Send(Encode(kTypeWindowUpdate, kFlagFIN, 1, 0) + Data(13, "g", kFlagSYN));
  EXPECT_FALSE(Has(p.Frames(), kTypeWindowUpdate, kFlagRST, 13));
  EXPECT_EQ(p.session().NumStreams(), 3u);
  EXPECT_FALSE(p.session().Err());
}

// A peer that sends as fast as its credit allows while the application
// reads slowly, or not at all on one stream.
TEST(Yamux, AFastPeerNeverTakesTheSessionPastItsReceiveBudget) {
  constexpr size_t kBudget = 1 << 20;
  Config c = Quick();
  c.SessionReceiveBudget = kBudget;
  Peer p(c);
  // Every stream brings a first window: four fit the budget, a fifth does
  // not and is reset.
  std::map<uint32_t, uint64_t> credit;
  std::string open;
  for (uint32_t id : {1, 3, 5, 7, 9}) open += Encode(kTypeWindowUpdate, kFlagSYN, id, 0);
  p.Send(open);
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagRST, 9));
  std::map<uint32_t, Stream> streams;
  std::map<uint32_t, std::shared_ptr<Op>> reads;
  for (int i = 0; i < 4; ++i) {
    auto s = p.Accept();
    ASSERT_TRUE(s);
    streams[s->id()] = *s;
    credit[s->id()] = kInitialStreamWindow;
  }
  uint64_t read = 0;
  for (int round = 0; round < 300; ++round) {
    for (auto& [id, left] : credit) {
      const uint64_t n = std::min<uint64_t>(left, 48 * 1024);
      if (n == 0) continue;
      left -= n;
      p.Send(Data(id, std::string(n, 'x')));
    }
    // Stream 7 is never read; stream 1 is read to the end every round.
    for (auto& [id, s] : streams) {
      if (id == 7) continue;
      auto& r = reads[id];
      if (r && !r->done) continue;
      if (r) read += r->n;
      r = StartRead(s, id == 1 ? 4u << 20 : 16 * 1024);
    }
    p.Poll();
    for (const auto& f : p.Frames()) {
      if (f.h.type == kTypeWindowUpdate && f.h.stream_id != 0) credit[f.h.stream_id] += f.h.length;
    }
    uint64_t owed = 0;
    for (const auto& [id, left] : credit) owed += left;
    ASSERT_LE(p.session().BufferedBytes() + owed, kBudget) << "round " << round;
    ASSERT_FALSE(p.session().Err()) << p.session().Err().text();
  }
  EXPECT_GT(read, uint64_t{8} << 20) << "the streams that are read keep flowing";

  // Memory goes with the streams: one reset by the peer, one closed by the
  // application, one let go unread after both sides ended it.
  boost::system::error_code ec;
  p.Send(Encode(kTypeWindowUpdate, kFlagRST, 3, 0));
  streams[5].close(ec);
  p.Send(Encode(kTypeWindowUpdate, kFlagFIN, 5, 0) + Encode(kTypeWindowUpdate, kFlagFIN, 7, 0));
  streams[7].shutdown(asio::socket_base::shutdown_send, ec);
  streams[1].close(ec);
  p.Send(Encode(kTypeWindowUpdate, kFlagFIN, 1, 0));
  p.Poll();
  EXPECT_EQ(p.session().NumStreams(), 0u);
  EXPECT_GT(p.session().BufferedBytes(), 0u) << "stream 7's bytes wait for its reader";
  reads.clear();
  streams.clear();
  p.Poll();
  EXPECT_EQ(p.session().BufferedBytes(), 0u);
  // The whole budget is free again.
  open.clear();
  for (uint32_t id : {11, 13, 15, 17}) open += Encode(kTypeWindowUpdate, kFlagSYN, id, 0);
  for (uint32_t id : {11, 13, 15, 17}) open += Data(id, std::string(kInitialStreamWindow, 'y'));
  p.Send(open);
  EXPECT_FALSE(p.session().Err()) << p.session().Err().text();
  const auto frames = p.Frames();
  for (uint32_t id : {11, 13, 15, 17}) EXPECT_FALSE(Has(frames, kTypeWindowUpdate, kFlagRST, id)) << id;
  EXPECT_EQ(p.session().BufferedBytes(), kBudget);
}

TEST(Yamux, WritesWaitForThePeersWindow) {
  Peer p(Quick());
  p.Send(Encode(kTypeWindowUpdate, kFlagSYN, 1, 0));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  std::string sent;
  std::shared_ptr<Op> w;
  // Writes go out until the initial window is used up, then wait.
  for (int i = 0; i < 10; ++i) {
    w = StartWrite(*s, std::string(64 * 1024, static_cast<char>('a' + i)));
    p.Poll();
    if (!w->done) break;
  }
  EXPECT_FALSE(w->done);
  size_t data = 0;
  for (const auto& f : p.Frames()) data += f.payload.size();
  EXPECT_EQ(data, kInitialStreamWindow);
  p.Send(Encode(kTypeWindowUpdate, 0, 1, 1000));
  EXPECT_TRUE(w->done);
  EXPECT_EQ(w->n, 1000u);
}

TEST(Yamux, AnswersPingsAndTimesOutUnansweredOnes) {
  Config c = Quick();
  c.ConnectionWriteTimeout = 30ms;
  Peer p(c);
  p.Send(Encode(kTypePing, kFlagSYN, 0, 42));
  auto frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].h.type, kTypePing);
  EXPECT_EQ(frames[0].h.flags, kFlagACK);
  EXPECT_EQ(frames[0].h.length, 42u);

  std::optional<Error> answered;
  p.session().async_ping([&](Error e, Duration) { answered = e; });
  p.Poll();
  frames = p.Frames();
  ASSERT_EQ(frames.size(), 1u);
  p.Send(Encode(kTypePing, kFlagACK, 0, frames[0].h.length));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(*answered);

  std::optional<Error> unanswered;
  p.session().async_ping([&](Error e, Duration) { unanswered = e; });
  p.RunFor(100ms);
  ASSERT_TRUE(unanswered);
  EXPECT_TRUE(Is(*unanswered, ErrPingTimeout));
  EXPECT_FALSE(p.session().Err()) << "a failed ping alone leaves the session up";
}

TEST(Yamux, UnansweredKeepAliveEndsTheSession) {
  Config c = Quick();
  c.EnableKeepAlive = true;
  c.KeepAliveInterval = 20ms;
  c.ConnectionWriteTimeout = 30ms;
  Peer p(c);
  p.RunFor(50ms);
  EXPECT_TRUE(Has(p.Frames(), kTypePing, kFlagSYN, 0));
  p.RunFor(100ms);
  EXPECT_TRUE(Is(p.session().Err(), ErrKeepAliveTimeout)) << p.session().Err().text();
  EXPECT_TRUE(Is(p.session().Err(), ErrTimeout));
  EXPECT_TRUE(p.wire().closed);
}

TEST(Yamux, APeerThatStopsReadingEndsTheSessionWithBoundedQueues) {
  Config c = Quick();
  c.ConnectionWriteTimeout = 50ms;
  Peer p(c);
  p.Send(Encode(kTypeWindowUpdate, kFlagSYN, 1, 64u << 20));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  p.wire().stall_writes = true;
  // The application keeps writing: its writes wait once the queue is full.
  std::shared_ptr<Op> w;
  int accepted = 0;
  for (; accepted < 1000; ++accepted) {
    w = StartWrite(*s, std::string(128 * 1024, 'x'));
    p.Poll();
    if (!w->done) break;
  }
  EXPECT_LT(accepted, 40) << "writes are held back instead of queued without bound";
  // Pings keep arriving; their answers cannot go out, so reading stops.
  std::string pings;
  for (int i = 0; i < 800000; ++i) pings += Encode(kTypePing, kFlagSYN, 0, i);
  for (int i = 0; i < 4; ++i) p.Send(pings);
  EXPECT_FALSE(p.wire().incoming.empty()) << "the reader paused while answers piled up";
  p.RunFor(150ms);
  EXPECT_TRUE(Is(p.session().Err(), ErrWriteTimeout)) << p.session().Err().text();
  EXPECT_TRUE(p.wire().closed);
  EXPECT_TRUE(w->done);
  EXPECT_EQ(w->ec, asio::error::connection_aborted);
}

TEST(Yamux, ProtocolErrorsEndTheSessionWithAGoAway) {
  const std::string open1 = Data(1, "x", kFlagSYN);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"version", "\x01" + Encode(kTypePing, kFlagSYN, 0, 1).substr(1), "unsupported version 1"},
      {"type", Encode(7, 0, 0, 0), "unknown frame type 7"},
      {"server-side id", Data(2, "x", kFlagSYN), "stream 2 opened with a server-side id"},
      {"id zero", Data(0, "x", kFlagSYN), "stream 0 opened with a server-side id"},
      {"id reused", open1 + Data(1, "y", kFlagSYN), "stream id 1 reused"},
      {"lower id used twice", Data(5, "x", kFlagSYN) + Data(3, "x", kFlagSYN) + Data(3, "x", kFlagSYN),
       "stream id 3 reused"},
      {"id too old to tell", Data(1, "x", kFlagSYN) + Data(1 + (1 << 16) + 2, "x", kFlagSYN) + Data(1, "x", kFlagSYN),
       "stream id 1 reused"},
      {"id reused after reset", open1 + Encode(kTypeWindowUpdate, kFlagRST, 1, 0) + Data(1, "x", kFlagSYN),
       "stream id 1 reused"},
      {"never opened", Data(9, "x"), "frame for stream 9, which was never opened"},
      {"skipped, never opened", Data(5, "x", kFlagSYN) + Data(3, "x"), "frame for stream 3, which was never opened"},
      {"window", Data(1, std::string(kInitialStreamWindow + 1, 'z'), kFlagSYN),
       "receive window of stream 1 exceeded"},
      {"oversize frame", Encode(kTypeData, kFlagSYN, 1, 0xffffffff), "receive window of stream 1 exceeded"},
      {"window overflow", open1 + Encode(kTypeWindowUpdate, 0, 1, 0xffffffff), "grown beyond 4 GiB"},
      {"data after FIN", Data(1, "x", kFlagSYN | kFlagFIN) + Data(1, "y"), "data after FIN on stream 1"},
      {"second FIN", Data(1, "x", kFlagSYN | kFlagFIN) + Encode(kTypeWindowUpdate, kFlagFIN, 1, 0),
       "second FIN on stream 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(Quick());
    p.Send(c.bytes);
    Error err = p.session().Err();
    EXPECT_TRUE(Is(err, ErrProtocol)) << err.text();
    EXPECT_NE(err.text().find(c.reason), std::string::npos) << err.text();
    auto frames = p.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().h.type, kTypeGoAway);
    EXPECT_EQ(frames.back().h.length, kGoAwayProtocolError);
    EXPECT_TRUE(p.wire().closed) << "the transport is closed once the go-away is out";
    p.Accept();
    EXPECT_TRUE(Is(p.last_accept_error(), ErrProtocol));
  }
}

TEST(Yamux, StreamsMayOpenOutOfOrder) {
  // A peer opening from several threads puts SYNs on the wire in any order.
  Peer p(Quick());
  p.Send(Data(5, "b", kFlagSYN) + Data(1, "a", kFlagSYN) + Data(3, "c", kFlagSYN));
  EXPECT_FALSE(p.session().Err()) << p.session().Err().text();
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto s = p.Accept();
    ASSERT_TRUE(s);
    ids.push_back(s->id());
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{5, 1, 3}));
}

TEST(Yamux, FramesForStreamsAlreadyGoneAreDropped) {
  Peer p(Quick());
  p.Send(Data(1, "x", kFlagSYN));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  boost::system::error_code ec;
  s->close(ec);
  p.Send(Encode(kTypeWindowUpdate, kFlagFIN, 1, 0));
  EXPECT_EQ(p.session().NumStreams(), 0u);
  // Data in flight when the stream closed, and late window updates.
  p.Send(Data(1, std::string(1000, 'l')) + Encode(kTypeWindowUpdate, 0, 1, 5));
  EXPECT_FALSE(p.session().Err()) << p.session().Err().text();
  // ...but never more than a window's worth in one frame.
  p.Send(Data(1, std::string((4u << 20) + 1, 'l')));
  EXPECT_TRUE(Is(p.session().Err(), ErrProtocol));
}

TEST(Yamux, ResetsStreamsBeyondTheBacklogAndOnRequest) {
  Config c = Quick();
  c.AcceptBacklog = 2;
  Peer p(c);
  p.Send(Data(1, "a", kFlagSYN) + Data(3, "b", kFlagSYN) + Data(5, "c", kFlagSYN));
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagRST, 5));
  EXPECT_FALSE(p.session().Err());
  auto s1 = p.Accept();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->id(), 1u);
  // The peer resets a stream: its reads and writes fail.
  auto r = StartRead(*s1);
  p.Poll();
  EXPECT_TRUE(r->done);
  r = StartRead(*s1);
  p.Send(Encode(kTypeWindowUpdate, kFlagRST, 1, 0));
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->ec, asio::error::connection_reset);
  auto w = StartWrite(*s1, "late");
  p.Poll();
  EXPECT_EQ(w->ec, asio::error::connection_reset);
  auto s3 = p.Accept();
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->id(), 3u);
}

TEST(Yamux, AStreamThePeerNeverClosesIsResetInTime) {
  Config c = Quick();
  c.StreamCloseTimeout = 20ms;
  Peer p(c);
  p.Send(Data(1, "x", kFlagSYN));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  boost::system::error_code ec;
  s->close(ec);
  p.Poll();
  EXPECT_EQ(p.session().NumStreams(), 1u);
  p.RunFor(60ms);
  EXPECT_TRUE(Has(p.Frames(), kTypeWindowUpdate, kFlagRST, 1));
  EXPECT_EQ(p.session().NumStreams(), 0u);
}

TEST(Yamux, GoAwayFromThePeer) {
  {
    Peer p(Quick());
    p.Send(Encode(kTypeGoAway, 0, 0, kGoAwayNormal));
    EXPECT_FALSE(p.session().Err()) << "open streams are served on";
  }
  {
    Peer p(Quick());
    p.Send(Encode(kTypeGoAway, 0, 0, kGoAwayInternalError));
    EXPECT_TRUE(Is(p.session().Err(), ErrRemoteGoAway));
    EXPECT_EQ(p.session().Err().text(), "yamux: relay sent go away (internal error)");
  }
}

TEST(Yamux, TheTransportsEndEndsEverything) {
  Peer p(Quick());
  p.Send(Data(1, "partial", kFlagSYN));
  auto s = p.Accept();
  ASSERT_TRUE(s);
  auto r = StartRead(*s);
  p.Poll();
  r = StartRead(*s);
  // Half a header, then the end.
  p.Send(std::string("\x00\x00", 2));
  p.SendEOF();
  EXPECT_EQ(p.session().Err().text(), "mem: end of file");
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->ec, asio::error::connection_aborted);
  p.Accept();
  EXPECT_EQ(p.last_accept_error().text(), "mem: end of file");
}

TEST(Yamux, RefusesABadConfiguration) {
  Config c;
  c.MaxStreamWindowSize = 1024;
  boost::asio::io_context ioc;
  auto s = Session::Server(ioc.get_executor(), nullptr, c);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("maximum stream window"), std::string::npos);
}

}  // namespace
}  // namespace zelvora::tunnel::yamux
