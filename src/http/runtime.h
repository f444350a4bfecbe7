// Runtime is the network I/O runtime: one event loop served by a few threads.
// The service run owns one and hands it to the local HTTP server and to the
// tunnel, so that TCP connections and tunnel streams share the same threads.
// Those threads only parse and write; handlers run on each server's pool.
//
// A Runtime is made and destroyed by one owner, who must keep it alive as long
// as any server uses it. context() may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelvora::http {

// Error lines of the HTTP layer (accept failures, a handler that threw, a body
// source that failed). One call per line, without a line break.
using ErrorLog = std::function<void(std::string_view line)>;

class Runtime {
 public:
  // Starts threads (at least one) running the event loop. A fault that escapes
  // a task is written to log (absent: dropped) and the thread goes on.
  explicit Runtime(int threads, ErrorLog log = {});
  // Stops the loop and joins the threads; tasks still pending are destroyed
  // without running.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() const;
  // How many threads run the loop.
  int Threads() const;
  // True on one of this runtime's threads.
  bool OnRuntimeThread() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace zelvora::http
