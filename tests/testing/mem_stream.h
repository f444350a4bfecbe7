// An in-memory duplex byte stream with the shape of a multiplexed stream
// (a yamux stream, say): two ends, each readable and writable, with a window
// that holds a writer back until the reader takes the bytes. It meets the
// stream contract of http/serve_conn.h, so the server can serve one end while
// a test drives the other with blocking calls from its own thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

namespace zelvora::http {
class Server;
}

namespace zelvora::testing {

// One direction of the stream.
class MemPipe {
 public:
  using Done = std::move_only_function<void(boost::beast::error_code, size_t)>;

  explicit MemPipe(size_t window) : window_(window) {}

  // Asynchronous ends, used by the server's side.
  void AsyncRead(std::vector<boost::asio::mutable_buffer> bufs, Done done) {
    std::unique_lock lk(mu_);
    if (data_.empty() && !closed_ && !reader_closed_) {
      pending_read_ = {std::move(bufs), std::move(done)};
      return;
    }
    CompleteRead(lk, std::move(bufs), std::move(done));
  }
  void AsyncWrite(std::string bytes, Done done) {
    std::unique_lock lk(mu_);
    if (closed_ || reader_closed_) {
      lk.unlock();
      done(boost::asio::error::broken_pipe, 0);
      return;
    }
    if (data_.size() >= window_) {
      pending_write_ = {std::move(bytes), std::move(done)};
      return;
    }
    CompleteWrite(lk, std::move(bytes), std::move(done));
  }

  // Blocking ends, used by the test's thread. Read gives "" at the end.
  std::string Read(size_t max = 65536) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !data_.empty() || closed_ || reader_closed_; });
    size_t n = std::min(max, data_.size());
    std::string out(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    ResumeWriter(lk);
    return out;
  }
  bool Write(std::string_view bytes) {
    std::unique_lock lk(mu_);
    if (closed_ || reader_closed_) return false;
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    ResumeReader(lk);
    return true;
  }

  // The writer's end is closed: the reader sees the end once it has the data.
  void CloseWriter() {
    std::unique_lock lk(mu_);
    closed_ = true;
    ResumeReader(lk);
    lk.lock();
    ResumeWriter(lk);
  }
  // The reader's end is closed: pending and later operations fail.
  void CloseReader() {
    std::unique_lock lk(mu_);
    reader_closed_ = true;
    data_.clear();
    ResumeReader(lk);
    lk.lock();
    ResumeWriter(lk);
  }

 private:
  struct PendingRead {
    std::vector<boost::asio::mutable_buffer> bufs;
    Done done;
  };
  struct PendingWrite {
    std::string bytes;
    Done done;
  };

  // Each of these is entered with lk held and leaves it released.
  void CompleteRead(std::unique_lock<std::mutex>& lk, std::vector<boost::asio::mutable_buffer> bufs, Done done) {
    size_t n = 0;
    boost::beast::error_code ec;
    if (reader_closed_) {
      ec = boost::asio::error::operation_aborted;
    } else if (data_.empty()) {
      ec = boost::asio::error::eof;
    } else {
      for (auto& b : bufs) {
        size_t take = std::min(b.size(), data_.size());
        std::copy_n(data_.begin(), take, static_cast<char*>(b.data()));
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(take));
        n += take;
        if (data_.empty()) break;
      }
    }
    ResumeWriter(lk);
    done(ec, n);
  }
  void CompleteWrite(std::unique_lock<std::mutex>& lk, std::string bytes, Done done) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    size_t n = bytes.size();
    ResumeReader(lk);
    done({}, n);
  }
  void ResumeReader(std::unique_lock<std::mutex>& lk) {
    cv_.notify_all();
    if (pending_read_.done && (!data_.empty() || closed_ || reader_closed_)) {
      PendingRead r = std::move(pending_read_);
      pending_read_ = {};
      CompleteRead(lk, std::move(r.bufs), std::move(r.done));
      return;
    }
    lk.unlock();
  }
  void ResumeWriter(std::unique_lock<std::mutex>& lk) {
    cv_.notify_all();
    if (pending_write_.done && (data_.size() < window_ || closed_ || reader_closed_)) {
      PendingWrite w = std::move(pending_write_);
      pending_write_ = {};
      if (reader_closed_ || closed_) {
        lk.unlock();
        w.done(boost::asio::error::broken_pipe, 0);
        return;
      }
      CompleteWrite(lk, std::move(w.bytes), std::move(w.done));
      return;
    }
    lk.unlock();
  }

  const size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<char> data_;
  bool closed_ = false;         // no more bytes will come
  bool reader_closed_ = false;  // nobody reads any more
  PendingRead pending_read_;
  PendingWrite pending_write_;
};

// The server's end of a stream: reads from one pipe, writes to the other.
class MemStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  MemStream(executor_type ex, std::shared_ptr<MemPipe> in, std::shared_ptr<MemPipe> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}

  executor_type get_executor() const { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          std::vector<boost::asio::mutable_buffer> bufs(boost::asio::buffer_sequence_begin(buffers),
                                                        boost::asio::buffer_sequence_end(buffers));
          in_->AsyncRead(std::move(bufs), Completion(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          std::string bytes(boost::asio::buffer_size(buffers), '\0');
          boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
          out_->AsyncWrite(std::move(bytes), Completion(std::move(handler)));
        },
        token, buffers);
  }

  void close(boost::beast::error_code& ec) {
    ec = {};
    in_->CloseReader();
    out_->CloseWriter();
  }

 private:
  // Completes on the handler's executor (the stream's when it has none).
  template <class Handler>
  MemPipe::Done Completion(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler, ex_);
    return [h = std::move(handler), ex](boost::beast::error_code ec, size_t n) mutable {
      boost::asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    };
  }

  executor_type ex_;
  std::shared_ptr<MemPipe> in_;
  std::shared_ptr<MemPipe> out_;
};

// The test's end: blocking reads and writes.
struct MemClient {
  std::shared_ptr<MemPipe> to_server;
  std::shared_ptr<MemPipe> from_server;

  bool Send(std::string_view bytes) { return to_server->Write(bytes); }
  std::string Receive() { return from_server->Read(); }
  void CloseSend() { to_server->CloseWriter(); }
  void Close() {
    to_server->CloseWriter();
    from_server->CloseReader();
  }
};

// A stream whose server end runs on ex, with a window of window bytes in each
// direction.
inline std::pair<MemStream, MemClient> MemStreamPair(boost::asio::any_io_executor ex, size_t window = 256 * 1024) {
  auto up = std::make_shared<MemPipe>(window);
  auto down = std::make_shared<MemPipe>(window);
  return {MemStream(std::move(ex), up, down), MemClient{up, down}};
}

// Serves the stream as one connection of server, as http::ServeConn does for
// a tunnel's streams. Compiled once, in mem_stream.cpp, for every test that
// serves one.
void ServeMemStream(http::Server& server, MemStream stream, std::string remote_addr);

}  // namespace zelvora::testing
