// The HTTP request head and body as the server reads them, through the real
// connection task over a stream whose reads return the bytes in pieces of
// sizes the input chooses.
//  - The same bytes give the same first answer (when the stream does not end
//    before one) and the same request to the handler, at once or in pieces.
//  - A request reaches the handler only when its request line and fields
//    together fit the header limit, and its body never passes the body limit.
//  - Driving the request parser directly: the lease always covers the memory
//    the body holds, and a body error leaves at most the limit kept.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "fuzz.h"
#include "http/budget.h"
#include "http/parser.h"
#include "http/runtime.h"
#include "http/serve_conn.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace zelvora;
using fuzz::Show;

constexpr size_t kHeaderLimit = 600;
constexpr size_t kBodyLimit = 1000;
// The parser driven directly takes bodies large enough for its buffer to grow
// several times.
constexpr size_t kDirectBodyLimit = 40000;

// What one connection's stream reads and writes.
struct Script {
  std::string input;
  std::vector<size_t> pieces;  // read sizes in turn; empty: as much as fits
  size_t pos = 0, turn = 0;
  std::string output;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

class ScriptStream {
 public:
  using executor_type = asio::any_io_executor;
  ScriptStream(executor_type ex, std::shared_ptr<Script> s) : ex_(std::move(ex)), s_(std::move(s)) {}
  executor_type get_executor() const { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          beast::error_code ec;
          size_t n = 0;
          {
            std::lock_guard lk(s_->mu);
            if (s_->closed) {
              ec = asio::error::operation_aborted;
            } else if (s_->pos >= s_->input.size()) {
              ec = asio::error::eof;
            } else {
              size_t want = s_->input.size() - s_->pos;
              if (!s_->pieces.empty()) want = std::min(want, s_->pieces[s_->turn++ % s_->pieces.size()]);
              n = asio::buffer_copy(b, asio::buffer(s_->input.data() + s_->pos, want));
              s_->pos += n;
            }
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const size_t n = asio::buffer_size(b);
          beast::error_code ec;
          {
            std::lock_guard lk(s_->mu);
            if (s_->closed) {
              ec = asio::error::broken_pipe;
            } else {
              std::string bytes(n, '\0');
              asio::buffer_copy(asio::buffer(bytes), b);
              s_->output += bytes;
            }
          }
          auto ex = asio::get_associated_executor(handler, ex_);
          asio::post(ex, [h = std::move(handler), ec, n = ec ? 0 : n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }

  void close(beast::error_code& ec) {
    ec = {};
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  executor_type ex_;
  std::shared_ptr<Script> s_;
};

// What the handler saw of a connection's first request.
struct Seen {
  bool called = false;
  std::string record;  // method, target, fields, body and body error
  size_t head_bytes = 0;  // the least the request line and fields took on the wire
  size_t body_bytes = 0;
};

struct Fixture {
  std::mutex mu;
  std::function<void(const http::Request&)> on_request;
  http::Runtime rt{1};
  std::unique_ptr<http::Server> server;

  Fixture() {
    http::ServerOptions o;
    o.handler = [this](http::Request& r) {
      {
        std::lock_guard lk(mu);
        if (on_request) on_request(r);
      }
      http::Response res(200);
      res.body = "ok";
      return res;
    };
    o.read_header_timeout = o.read_body_timeout = o.idle_timeout = Duration::zero();
    o.max_header_bytes = kHeaderLimit;
    o.max_body_bytes = kBodyLimit;
    o.handler_threads = 2;
    server = std::make_unique<http::Server>(std::move(o), rt);
  }
};

Fixture& Fix() {
  static Fixture* f = new Fixture();  // kept for the process: its threads outlive every run
  return *f;
}

// Serves one connection over the script; the first request the handler saw
// and the first line of the first answer.
std::pair<Seen, std::string> Run(const std::string& input, std::vector<size_t> pieces) {
  Fixture& f = Fix();
  auto s = std::make_shared<Script>();
  s->input = input;
  s->pieces = std::move(pieces);
  Seen seen;
  {
    std::lock_guard lk(f.mu);
    f.on_request = [&seen](const http::Request& r) {
      if (seen.called) return;
      seen.called = true;
      seen.record = r.method + " " + r.target + " " + std::to_string(r.version) + "\n";
      seen.head_bytes = r.method.size() + 1 + r.target.size() + 1 + 8 + 2 + 2;
      for (const auto& [k, v] : r.headers.fields()) {
        seen.record += k + ": " + v + "\n";
        seen.head_bytes += k.size() + 1 + v.size() + 2;
      }
      seen.record += "body " + Show(r.body) + " error " + r.body_error.text();
      seen.body_bytes = r.body.size();
    };
  }
  http::ServeConn(*f.server, ScriptStream(asio::make_strand(f.rt.context()), s), "fuzz:1");
  std::string first_line;
  {
    std::unique_lock lk(s->mu);
    s->cv.wait(lk, [&] { return s->closed; });
    first_line = s->output.substr(0, s->output.find("\r\n"));
  }
  // The handler of a later request may still run; it sees nothing of ours.
  std::lock_guard lk(f.mu);
  f.on_request = nullptr;
  return {seen, first_line};
}

void Direct(std::string_view input, size_t piece) {
  http::ByteBudget budget(64 << 20);
  http::Lease lease(budget);
  http::Request req;
  http::detail::RequestParser parser(req, kHeaderLimit, kDirectBodyLimit, lease);
  // Fed as the server feeds it: what has arrived, again after each piece.
  std::string buf;
  size_t pos = 0;
  for (;;) {
    if (parser.is_done()) break;
    if (!buf.empty()) {
      beast::error_code ec;
      const size_t used = parser.Feed(asio::buffer(buf), ec);
      buf.erase(0, used);
      FUZZ_RULE(req.body.capacity() <= 15 || lease.held() >= req.body.capacity(),
                "the body holds " + std::to_string(req.body.capacity()) + " bytes, the lease covers " +
                    std::to_string(lease.held()));
      FUZZ_RULE(req.body.size() <= kDirectBodyLimit, "the body grew to " + std::to_string(req.body.size()));
      if (ec && ec != boost::beast::http::error::need_more) break;
      if (!ec && used > 0) continue;
    }
    if (pos >= input.size()) break;
    const size_t n = std::min(input.size() - pos, piece);
    buf.append(input.substr(pos, n));
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::string input = in.ConsumeRemainingBytesAsString();

  Direct(input, pieces[0]);

  const auto [whole, whole_answer] = Run(input, {});
  const auto [cut, cut_answer] = Run(input, pieces);
  // A stream that ends before the head is complete gets no answer; the
  // parser may see a fault in a head sooner when more of it has arrived, so
  // only two answers are compared.
  // A head that is both malformed and past the limit may be refused as either:
  // with the whole head at hand the parser names the fault in its first line
  // (400), in small pieces it waits for the head's end and meets the limit
  // first (431). Both refuse it; no other pair of answers may differ.
  const auto refusal = [](const std::string& a) {
    return a == "HTTP/1.1 400 Bad Request" || a == "HTTP/1.1 431 Request Header Fields Too Large";
  };
  if (!whole_answer.empty() && !cut_answer.empty() && !(refusal(whole_answer) && refusal(cut_answer))) {
    FUZZ_RULE(whole_answer == cut_answer, Show(input.substr(0, 200)) + " is answered " + Show(whole_answer) +
                                              " at once but " + Show(cut_answer) + " in pieces");
  }
  FUZZ_RULE(whole.called == cut.called && whole.record == cut.record,
            Show(input.substr(0, 200)) + " reaches the handler as\n" + whole.record + "\n  at once, but as\n" +
                cut.record + "\n  in pieces");
  for (const Seen* s : {&whole, &cut}) {
    if (!s->called) continue;
    FUZZ_RULE(s->head_bytes <= kHeaderLimit, "a head of at least " + std::to_string(s->head_bytes) +
                                                 " bytes reached the handler: " + s->record);
    FUZZ_RULE(s->body_bytes <= kBodyLimit, "a body of " + std::to_string(s->body_bytes) + " bytes");
  }
  return 0;
}
