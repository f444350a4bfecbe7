// Runtime is the network I/O runtime: one or more event loops, each served by
// a few threads. The service run owns one and hands it to the local HTTP
// server and to the tunnel, so that TCP connections and tunnel streams share
// the same threads. Those threads only parse and write; handlers run on each
// server's pool. With several loops (one per core, one thread each) accepted
// connections are dealt out to them in turn, each connection staying on its
// loop, so no two loops share a lock on the way of a request.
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
  // Starts loops event loops (at least one), each run by threads threads (at
  // least one). A fault that escapes a task is written to log (absent:
  // dropped) and the thread goes on.
  explicit Runtime(int threads, ErrorLog log = {}, int loops = 1);
  // Stops the loop and joins the threads; tasks still pending are destroyed
  // without running.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: the listener's, the tunnel's and the clients'.
  boost::asio::io_context& context() const;
  // The loop for the next connection, the loops in turn; any thread.
  boost::asio::io_context& NextContext() const;
  // How many threads run each loop, and how many loops there are.
  int Threads() const;
  int Loops() const;
  // True on one of this runtime's threads.
  bool OnRuntimeThread() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace zelvora::http
