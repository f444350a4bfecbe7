// handler runs the service run under the service manager's dispatcher: it
// reports starting, starts the run on its own thread, reports running, and
// then answers control requests until a stop or shutdown request, or until the
// run ends by itself. After a stop request the run gets 60 seconds to return;
// a run that takes longer, or that returns an error, stops the service with
// exit code 1.
//
// Control may be called from the dispatcher's thread while Execute runs on
// another; one Execute per handler. A run that outlives the 60 seconds keeps
// its thread, which only touches state it shares with the handler, so the
// handler may be destroyed before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "platform/service.h"
#include "service/host.h"

namespace zelvora::service {

// How long a stop or shutdown request waits for the run to return.
inline constexpr std::chrono::seconds kStopLimit{60};

class handler : public platform::ServiceHandler {
 public:
  // now reads the steady clock the 60 seconds are measured on; empty: the
  // real one.
  explicit handler(RunFunc run, std::function<Clock::time_point()> now = nullptr);

  void Control(const platform::ServiceRequest& request) override;
  uint32_t Execute(const std::function<void(const platform::ServiceStatus&)>& report) override;

  RunFunc run;

 private:
  // What the dispatcher, Execute and the run's thread share.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<platform::ServiceRequest> requests;  // guarded by mu
    std::optional<Error> result;                    // the run's, once it returned; guarded by mu
  };

  std::function<Clock::time_point()> now_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace zelvora::service
