// Console stop requests on Windows: Ctrl+C, Ctrl+Break, closing the console
// window, logoff and shutdown reach the handler on a thread of the system's;
// it sets an event that the watcher's thread turns into the cancellation. For
// close, logoff and shutdown the process ends as soon as the handler returns,
// so the handler holds on until the program hands the signals back (Stop),
// which it does once it has shut down; the system's own time limit still
// applies.
#include "platform/signals.h"

// windows.h first: the headers below build on its types.
#include "platform/windows/win_util.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace zelvora::platform {

namespace {

// Created once and kept for the life of the process, so a late request can
// never reach a closed handle.
HANDLE g_request = nullptr;  // auto-reset: a stop request is pending
HANDLE g_quit = nullptr;     // auto-reset: the watcher's thread should end
HANDLE g_stopped = nullptr;  // manual-reset: the active watcher has stopped
std::mutex g_watch_mu;             // guards g_active and the creation above
bool g_active = false;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(g_request);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      SetEvent(g_request);
      WaitForSingleObject(g_stopped, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

Error ensureEvents() {
  if (g_request != nullptr) return Error();
  HANDLE request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE quit = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (request == nullptr || quit == nullptr || stopped == nullptr) {
    const DWORD err = GetLastError();
    for (HANDLE h : {request, quit, stopped}) {
      if (h != nullptr) CloseHandle(h);
    }
    return WinError("durdurma olayları kurulamadı", err);
  }
  g_request = request;
  g_quit = quit;
  g_stopped = stopped;
  return Error();
}

}  // namespace

struct StopSignals::Impl {
  CancelFunc cancel;
  std::thread reader;
  std::once_flag stopped;

  void readLoop() {
    HANDLE both[2] = {g_quit, g_request};
    for (;;) {
      const DWORD got = WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (got != WAIT_OBJECT_0 + 1) return;  // quit, or the wait failed
      // The first request ends the context; cancelling again is a no-op,
      // which is how later requests are absorbed.
      cancel();
    }
  }
};

StopSignals::StopSignals(Context ctx, std::unique_ptr<Impl> impl) : ctx_(std::move(ctx)), impl_(std::move(impl)) {}

StopSignals::~StopSignals() { Stop(); }

Result<std::unique_ptr<StopSignals>> StopSignals::Watch(const Context& parent) {
  std::lock_guard lk(g_watch_mu);
  if (g_active) return Fail(Error::New("durdurma sinyalleri zaten izleniyor"));
  if (Error err = ensureEvents()) return Fail(err);
  ResetEvent(g_request);
  ResetEvent(g_quit);
  ResetEvent(g_stopped);

  auto impl = std::make_unique<Impl>();
  auto [ctx, cancel] = Context::WithCancel(parent);
  impl->cancel = cancel;
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    const DWORD err = GetLastError();
    cancel();
    return Fail(WinError("sinyal işleyicisi kurulamadı", err));
  }
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->readLoop(); });
  g_active = true;
  return std::unique_ptr<StopSignals>(new StopSignals(ctx, std::move(impl)));
}

void StopSignals::Stop() {
  std::call_once(impl_->stopped, [this] {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    SetEvent(g_quit);
    if (impl_->reader.joinable()) impl_->reader.join();
    // A close, logoff or shutdown handler still waiting may now let the
    // process end.
    SetEvent(g_stopped);
    std::lock_guard lk(g_watch_mu);
    g_active = false;
  });
}

}  // namespace zelvora::platform
