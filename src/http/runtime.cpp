/*
 * Runs Asio event loops on a fixed set of threads that share one State. The constructor builds the
 * loops before it starts the first thread, and work guards keep idle loops running until the
 * destructor stops them. An atomic counter spreads callers over the loops.
 */
#include "http/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace zelvora::http {

namespace asio = boost::asio;

struct Runtime::State {
  struct Loop {
    explicit Loop(int n) : ioc(n), guard(ioc.get_executor()) {}
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  int per_loop = 1;
  std::atomic<size_t> next{0};
  ErrorLog log;
};

Runtime::Runtime(int threads, ErrorLog log, int loops) : st_(std::make_unique<State>()) {
  st_->log = std::move(log);
  st_->per_loop = std::max(1, threads);
  for (int l = 0; l < std::max(1, loops); ++l) st_->loops.push_back(std::make_unique<State::Loop>(st_->per_loop));
  for (auto& loop : st_->loops) {
    for (int i = 0; i < st_->per_loop; ++i) {
      st_->threads.emplace_back([st = st_.get(), ioc = &loop->ioc] {
        for (;;) {
          // An exception leaves run() without stopping the context, so the thread can log it and
          // call run() again; a normal return ends the thread.
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            if (st->log) st->log(fmt::format("http: {}", e.what()));
          } catch (...) {
            if (st->log) st->log("http: unknown failure in the I/O loop");
          }
        }
      });
    }
  }
}

Runtime::~Runtime() {
  for (auto& loop : st_->loops) {
    loop->guard.reset();
    loop->ioc.stop();
  }
  // The threads use the loops and the log through raw pointers, so they must end before State is
  // destroyed.
  for (auto& t : st_->threads) t.join();
}

asio::io_context& Runtime::context() const { return st_->loops.front()->ioc; }

asio::io_context& Runtime::NextContext() const {
  if (st_->loops.size() == 1) return st_->loops.front()->ioc;
  // Only the increment must be atomic, so relaxed order is enough; with three loops, counts 0, 1,
  // 2, 3 pick loops 0, 1, 2, 0.
  return st_->loops[st_->next.fetch_add(1, std::memory_order_relaxed) % st_->loops.size()]->ioc;
}

int Runtime::Threads() const { return st_->per_loop; }

int Runtime::Loops() const { return static_cast<int>(st_->loops.size()); }

bool Runtime::OnRuntimeThread() const {
  for (const auto& loop : st_->loops) {
    if (loop->ioc.get_executor().running_in_this_thread()) return true;
  }
  return false;
}

}  // namespace zelvora::http
