// yamux frames from the relay, built or raw, in any pieces, while the
// application accepts, reads, writes and closes streams as the input says.
//  - Everything the session writes is a well-formed run of frames.
//  - Data on a stream never goes past the send window the peer granted it.
//  - What the application reads on a stream is a prefix of what the peer
//    sent on it.
//  - After Close no stream is left and reads of held streams fail.
#include <map>
#include <set>

#include "fuzz.h"
#include "tunnel/yamux.h"
#include "tunnel/yamux_peer.h"

namespace {

using namespace zelvora;
using namespace zelvora::tunnel::yamux;
using zelvora::tunnel::yamux::testing::Encode;
using zelvora::tunnel::yamux::testing::Peer;
using fuzz::Show;

struct StreamBook {
  bool opened = false;
  bool tainted = false;  // the peer sent data outside the stream's life
  bool ended = false;    // the peer sent FIN or RST
  std::string sent;      // data the peer sent while it was open
  std::string read;      // what the application read
  uint64_t credit = kInitialStreamWindow;  // what this side may send
};

struct App {
  std::vector<Stream> streams;
  bool accepting = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Config cfg;
  cfg.AcceptBacklog = in.ConsumeIntegralInRange(1, 8);
  cfg.EnableKeepAlive = false;
  cfg.MaxStreamWindowSize = kInitialStreamWindow * in.ConsumeIntegralInRange(1, 4);
  std::map<uint32_t, StreamBook> book;
  bool raw = false;  // raw bytes were sent: the peer's frames are not known
  App app;
  {
    Peer p(cfg);
    zelvora::tunnel::yamux::testing::AcceptAll(p.session(), app.streams, app.accepting);
    int steps = 0;
    while (in.remaining_bytes() > 0 && ++steps < 200) {
      switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: {
          raw = true;
          p.Send(in.ConsumeRandomLengthString(64));
          break;
        }
        case 1: case 2: case 3: {
          const uint8_t type = in.ConsumeIntegralInRange<uint8_t>(0, 3);
          uint16_t flags = in.ConsumeIntegral<uint8_t>() & 0x0F;
          const uint32_t id = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 9) : in.ConsumeIntegral<uint32_t>();
          uint32_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 300) : in.ConsumeIntegral<uint32_t>();
          std::string payload;
          if (type == kTypeData) {
            length = std::min<uint32_t>(length, 4096);
            payload = std::string(length, static_cast<char>('a' + steps % 26));
          }
          StreamBook& b = book[id];
          if (type == kTypeData || type == kTypeWindowUpdate) {
            if (flags & kFlagSYN) b.opened = true;
            if (type == kTypeData) {
              if (b.opened && !b.ended) b.sent += payload;
              else if (!payload.empty()) b.tainted = true;
            } else {
              b.credit += length;
            }
            if (flags & (kFlagFIN | kFlagRST)) b.ended = true;
          }
          p.Send(Encode(type, flags, id, length, payload));
          break;
        }
        case 4: case 5: {
          if (app.streams.empty()) break;
          Stream& s = app.streams[in.ConsumeIntegralInRange<size_t>(0, app.streams.size() - 1)];
          auto buf = std::make_shared<std::vector<char>>(in.ConsumeIntegralInRange<size_t>(1, 5000));
          s.async_read_some(boost::asio::buffer(*buf), [buf, &book, id = s.id()](boost::system::error_code ec, size_t n) {
            if (!ec || n > 0) book[id].read.append(buf->data(), n);
          });
          break;
        }
        case 6: {
          if (app.streams.empty()) break;
          Stream& s = app.streams[in.ConsumeIntegralInRange<size_t>(0, app.streams.size() - 1)];
          auto buf = std::make_shared<std::vector<char>>(in.ConsumeIntegralInRange<size_t>(1, 300000), 'w');
          s.async_write_some(boost::asio::buffer(*buf), [buf](boost::system::error_code, size_t) {});
          break;
        }
        case 7: {
          if (app.streams.empty()) break;
          Stream& s = app.streams[in.ConsumeIntegralInRange<size_t>(0, app.streams.size() - 1)];
          boost::system::error_code ec;
          if (in.ConsumeBool()) s.close(ec);
          else s.shutdown(boost::asio::socket_base::shutdown_send, ec);
          break;
        }
        case 8:
          p.session().async_ping([](Error, Duration) {});
          break;
        default:
          p.Poll();
      }
      p.Poll();
    }
    if (in.ConsumeBool()) p.SendEOF();
    p.Poll();

    // What the session wrote: whole frames, data within the granted window.
    const std::string& w = p.wire().written;
    std::map<uint32_t, uint64_t> sent_data;
    size_t at = 0;
    while (at < w.size()) {
      FUZZ_RULE(w.size() - at >= kHeaderSize, "the session wrote a cut header");
      const FrameHeader h = DecodeHeader(reinterpret_cast<const unsigned char*>(w.data() + at));
      FUZZ_RULE(h.version == kProtoVersion && h.type <= kTypeGoAway,
                "the session wrote version " + std::to_string(h.version) + " type " + std::to_string(h.type));
      at += kHeaderSize;
      if (h.type == kTypeData) {
        FUZZ_RULE(w.size() - at >= h.length, "the session wrote a cut data frame");
        at += h.length;
        sent_data[h.stream_id] += h.length;
        if (!raw) {
          FUZZ_RULE(sent_data[h.stream_id] <= book[h.stream_id].credit,
                    "stream " + std::to_string(h.stream_id) + " was sent " + std::to_string(sent_data[h.stream_id]) +
                        " bytes on a window of " + std::to_string(book[h.stream_id].credit));
        }
        FUZZ_RULE(h.stream_id != 0, "the session sent data on stream 0");
      }
    }
    if (!raw) {
      for (const auto& [id, b] : book) {
        if (b.tainted) continue;
        FUZZ_RULE(b.sent.compare(0, b.read.size(), b.read) == 0 && b.read.size() <= b.sent.size(),
                  "stream " + std::to_string(id) + " read " + std::to_string(b.read.size()) +
                      " bytes that are not a prefix of the " + std::to_string(b.sent.size()) + " sent");
      }
    }

    p.session().Close();
    p.Poll();
    FUZZ_RULE(p.session().Err(), "a closed session has no reason");
    FUZZ_RULE(p.session().NumStreams() == 0, std::to_string(p.session().NumStreams()) + " streams left after Close");
    for (auto& s : app.streams) {
      bool done = false;
      auto buf = std::make_shared<std::vector<char>>(16);
      s.async_read_some(boost::asio::buffer(*buf), [&done, buf](boost::system::error_code, size_t) { done = true; });
      p.Poll();
      FUZZ_RULE(done, "a read on a stream of a closed session never ends");
    }
    app.streams.clear();
  }
  return 0;
}
