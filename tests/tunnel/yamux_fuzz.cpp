// Random and mutated frame streams against the yamux session, built with
// AddressSanitizer: whatever a relay sends, in whatever pieces, while the
// application reads, writes and closes streams at random, the session either
// serves on or ends with a reason, and never touches freed memory, hangs,
// holds more streams or buffered bytes than its limits, or leaves a stream
// behind after it ends. Seeded, so a failure repeats.
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "tunnel/yamux.h"
#include "tunnel/yamux_peer.h"

namespace zelvora::tunnel::yamux {
namespace {

using namespace std::chrono_literals;
using testing::Encode;
using testing::Peer;

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Below(100) < static_cast<uint32_t>(percent); }

  // A frame a correct peer could send: streams opened in order, data within
  // the first window, window updates, half closes, resets and pings.
  std::string ValidFrame() {
    uint32_t pick = Below(100);
    if (open_.empty() || pick < 15) {
      uint32_t id = next_id_;
      next_id_ += 2;
      open_.push_back({id, 0});
      return Encode(kTypeWindowUpdate, kFlagSYN, id, Below(1 << 20));
    }
    auto& [id, sent] = open_[Below(static_cast<uint32_t>(open_.size()))];
    const uint32_t sid = id;
    if (pick < 55) {
      uint32_t n = std::min<uint32_t>(Below(8192), kInitialStreamWindow - sent);
      sent += n;
      return Encode(kTypeData, 0, sid, n, std::string(n, static_cast<char>('a' + Below(26))));
    }
    if (pick < 65) return Encode(kTypeWindowUpdate, 0, sid, Below(1 << 18));
    if (pick < 80) {
      std::erase_if(open_, [sid](const auto& o) { return o.first == sid; });
      return Encode(kTypeWindowUpdate, Chance(70) ? kFlagFIN : kFlagRST, sid, 0);
    }
    if (pick < 95) return Encode(kTypePing, kFlagSYN, 0, Below(1000));
    return Encode(kTypePing, kFlagACK, 0, Below(4));
  }

  // Any frame at all, right more often than not.
  std::string Frame() {
    if (Chance(97)) return ValidFrame();
    static const uint32_t kIds[] = {0, 1, 2, 3, 5, 7, 9, 11, 0x7fffffff, 0xffffffff};
    uint8_t type = Chance(95) ? static_cast<uint8_t>(Below(4)) : static_cast<uint8_t>(Below(256));
    uint16_t flags = 0;
    if (Chance(30)) flags |= kFlagSYN;
    if (Chance(10)) flags |= kFlagACK;
    if (Chance(10)) flags |= kFlagFIN;
    if (Chance(5)) flags |= kFlagRST;
    if (Chance(3)) flags = static_cast<uint16_t>(Below(65536));
    uint32_t id = Chance(60) ? next_id_ : kIds[Below(std::size(kIds))];
    if ((flags & kFlagSYN) && id == next_id_) next_id_ += 2;
    uint32_t length;
    switch (Below(6)) {
      case 0: length = 0; break;
      case 1: length = Below(64); break;
      case 2: length = Below(4096); break;
      case 3: length = kInitialStreamWindow - Below(2); break;
      case 4: length = kInitialStreamWindow + Below(2); break;
      default: length = static_cast<uint32_t>(rng_()); break;
    }
    if (type == kTypeGoAway && Chance(80)) length = kGoAwayNormal;
    std::string payload;
    if (type == kTypeData && length <= kInitialStreamWindow + 1) payload.assign(length, static_cast<char>('a' + Below(26)));
    return Encode(type, flags, id, length, payload);
  }

  // Bit flips, cuts and repeats over a run of frames.
  std::string Mutate(std::string s) {
    int n = static_cast<int>(Below(4));
    for (int i = 0; i < n && !s.empty(); ++i) {
      switch (Below(4)) {
        case 0: s[Below(static_cast<uint32_t>(s.size()))] ^= static_cast<char>(1 << Below(8)); break;
        case 1: s.resize(Below(static_cast<uint32_t>(s.size()))); break;
        case 2: {
          uint32_t at = Below(static_cast<uint32_t>(s.size()));
          s += s.substr(at, Below(64));
          break;
        }
        default: s.insert(Below(static_cast<uint32_t>(s.size())), std::string(Below(16), static_cast<char>(Below(256))));
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
  uint32_t next_id_ = 1;
  std::vector<std::pair<uint32_t, uint32_t>> open_;  // stream id, data bytes sent
};

struct App {
  std::vector<Stream> streams;
  std::vector<std::shared_ptr<std::vector<char>>> buffers;  // kept until the ops end
  bool accepting = false;
  int accepted = 0;
};

void AcceptMore(Peer& p, App& app) { testing::AcceptAll(p.session(), app.streams, app.accepting, &app.accepted); }

void Act(Fuzzer& f, App& app) {
  if (app.streams.empty()) return;
  Stream& s = app.streams[f.Below(static_cast<uint32_t>(app.streams.size()))];
  auto buf = std::make_shared<std::vector<char>>(f.Below(200000) + 1, 'w');
  app.buffers.push_back(buf);
  boost::system::error_code ec;
  switch (f.Below(5)) {
    case 0:
    case 1: s.async_read_some(asio::buffer(*buf), [](boost::system::error_code, size_t) {}); break;
    case 2: s.async_write_some(asio::buffer(*buf), [](boost::system::error_code, size_t) {}); break;
    case 3: s.shutdown(asio::socket_base::shutdown_send, ec); break;
    default: s.close(ec); break;
  }
}

Config FastConfig(Fuzzer& f) {
  Config c;
  c.AcceptBacklog = static_cast<int>(f.Below(4)) + 1;
  c.EnableKeepAlive = f.Chance(25);
  c.KeepAliveInterval = 2ms;
  c.ConnectionWriteTimeout = 5ms;
  c.MaxStreamWindowSize = 4 << 20;
  c.StreamCloseTimeout = 3ms;
  // Now and then a small stream limit and a receive budget of a few
  // windows, so that refusals and refills waiting for room are reached.
  if (f.Chance(30)) c.MaxStreams = static_cast<int>(f.Below(6)) + 1;
  if (f.Chance(30)) c.SessionReceiveBudget = kInitialStreamWindow * (f.Below(4) + 1);
  return c;
}

TEST(YamuxFuzz, SurvivesRandomAndMutatedFrameStreams) {
  int broken = 0;  // sessions ended by a protocol error
  int accepted = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Fuzzer f(seed);
    App app;
    {
      const Config cfg = FastConfig(f);
      Peer p(cfg);
      AcceptMore(p, app);
      const int steps = static_cast<int>(f.Below(60)) + 5;
      for (int i = 0; i < steps; ++i) {
        std::string run;
        for (int k = f.Below(6) + 1; k > 0; --k) run += f.Frame();
        if (f.Chance(4)) run = f.Mutate(std::move(run));
        // Delivered in pieces of any size.
        while (!run.empty()) {
          size_t cut = f.Chance(50) ? run.size() : f.Below(static_cast<uint32_t>(run.size())) + 1;
          p.Send(run.substr(0, cut));
          run.erase(0, cut);
        }
        for (int k = f.Below(3); k > 0; --k) Act(f, app);
        if (f.Chance(10)) p.session().async_ping([](Error, Duration) {});
        if (f.Chance(5)) p.wire().stall_writes = !p.wire().stall_writes;
        if (f.Chance(5)) p.RunFor(4ms);
        p.Poll();
        if (p.session().Err()) break;
        EXPECT_LE(p.session().BufferedBytes(), cfg.SessionReceiveBudget);
        EXPECT_LE(p.session().NumStreams(), static_cast<size_t>(cfg.MaxStreams));
      }
      if (f.Chance(20)) p.SendEOF();
      p.ResumeWrites();
      p.RunFor(std::chrono::milliseconds(f.Below(6)));
      if (p.session().Err()) {
        if (Is(p.session().Err(), ErrProtocol)) ++broken;
        EXPECT_EQ(p.session().NumStreams(), 0u);
      }
      p.session().Close();
      p.Poll();
      EXPECT_TRUE(p.session().Err());
      EXPECT_EQ(p.session().NumStreams(), 0u);
      // Streams the application still holds fail cleanly.
      for (auto& s : app.streams) {
        auto buf = std::make_shared<std::vector<char>>(16);
        bool done = false;
        s.async_read_some(asio::buffer(*buf), [&done, buf](boost::system::error_code, size_t) { done = true; });
        p.Poll();
        EXPECT_TRUE(done);
      }
      app.streams.clear();
    }
    accepted += app.accepted;
  }
  // The runs go deep (many streams served) and through the error paths.
  EXPECT_GT(accepted, 1500);
  EXPECT_GT(broken, 40);
  std::printf("sessions ended by a protocol error: %d of 400; streams accepted: %d\n", broken, accepted);
}

}  // namespace
}  // namespace zelvora::tunnel::yamux
