#include "http/runtime.h"

#include <exception>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

namespace zelvora::http {

namespace asio = boost::asio;

struct Runtime::State {
  explicit State(int n) : ioc(n) {}
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  ErrorLog log;
};

Runtime::Runtime(int threads, ErrorLog log) : st_(std::make_unique<State>(std::max(1, threads))) {
  st_->log = std::move(log);
  st_->guard.emplace(st_->ioc.get_executor());
  const int n = std::max(1, threads);
  for (int i = 0; i < n; ++i) {
    st_->threads.emplace_back([st = st_.get()] {
      for (;;) {
        try {
          st->ioc.run();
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

Runtime::~Runtime() {
  st_->guard.reset();
  st_->ioc.stop();
  for (auto& t : st_->threads) t.join();
}

asio::io_context& Runtime::context() const { return st_->ioc; }

int Runtime::Threads() const { return static_cast<int>(st_->threads.size()); }

bool Runtime::OnRuntimeThread() const { return st_->ioc.get_executor().running_in_this_thread(); }

}  // namespace zelvora::http
