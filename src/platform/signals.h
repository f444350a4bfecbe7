// StopSignals turns the console's stop requests into the end of a Context:
// Ctrl+C and termination requests (SIGINT, SIGTERM and SIGHUP on POSIX; the
// console control events on Windows). The first request cancels the context;
// any later one is absorbed, so a second Ctrl+C never cuts a shutdown short.
// Stop (or destruction) hands the signals back to their previous handling.
//
// Only one watcher is active in a process at a time. Stop may be called from
// any thread, any number of times.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace zelvora::platform {

class StopSignals {
 public:
  // Starts watching; the returned watcher's context ends with parent or at
  // the first stop request. Fails when another watcher is active or the
  // system refuses the handlers.
  static Result<std::unique_ptr<StopSignals>> Watch(const Context& parent);

  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const Context& context() const { return ctx_; }

  // Restores the previous handling of the signals and ends the watcher's
  // thread. The context keeps its state.
  void Stop();

  struct Impl;

 private:
  StopSignals(Context ctx, std::unique_ptr<Impl> impl);
  Context ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvora::platform
