#include "platform/signals.h"
#include "platform/syserror.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace zelvora::platform {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr char kSignalByte = 's';
constexpr char kQuitByte = 'q';

// The handler only writes one byte into a pipe that lives as long as the
// process, so a signal arriving while a watcher stops can never write into a
// closed or reused descriptor. A full pipe drops the byte, which is harmless:
// one pending byte is enough to end the context.
int g_pipe[2] = {-1, -1};
std::mutex g_mu;  // guards g_active and pipe creation
bool g_active = false;

void onSignal(int) {
  int saved = errno;
  char b = kSignalByte;
  ssize_t r = ::write(g_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

Error ensurePipe() {
  if (g_pipe[0] >= 0) return Error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return SysError("sinyal borusu açılamadı", "", errno);
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  return Error();
}

void drainPipe() {
  char buf[64];
  while (::read(g_pipe[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct StopSignals::Impl {
  CancelFunc cancel;
  std::array<struct sigaction, kStopSignals.size()> previous{};
  size_t installed = 0;
  std::thread reader;
  std::once_flag stopped;

  // Restores the handlers installed so far.
  void restore() {
    for (size_t i = 0; i < installed; ++i) ::sigaction(kStopSignals[i], &previous[i], nullptr);
    installed = 0;
  }

  void readLoop() {
    for (;;) {
      pollfd p{g_pipe[0], POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char buf[64];
      ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kQuitByte) return;
        // The first request ends the context; cancelling again is a no-op,
        // which is how later requests are absorbed.
        cancel();
      }
    }
  }
};

StopSignals::StopSignals(Context ctx, std::unique_ptr<Impl> impl) : ctx_(std::move(ctx)), impl_(std::move(impl)) {}

StopSignals::~StopSignals() { Stop(); }

Result<std::unique_ptr<StopSignals>> StopSignals::Watch(const Context& parent) {
  std::lock_guard lk(g_mu);
  if (g_active) return Fail(Error::New("durdurma sinyalleri zaten izleniyor"));
  if (Error err = ensurePipe()) return Fail(err);
  drainPipe();

  auto impl = std::make_unique<Impl>();
  auto [ctx, cancel] = Context::WithCancel(parent);
  impl->cancel = cancel;

  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    if (::sigaction(sig, &sa, &impl->previous[impl->installed]) != 0) {
      Error err = SysError("sinyal işleyicisi kurulamadı", "", errno);
      impl->restore();
      cancel();
      return Fail(err);
    }
    ++impl->installed;
  }
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->readLoop(); });
  g_active = true;
  return std::unique_ptr<StopSignals>(new StopSignals(ctx, std::move(impl)));
}

void StopSignals::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->restore();
    char b = kQuitByte;
    // The pipe only fills when thousands of signals are pending unread; keep
    // trying so that the reader always sees the quit byte.
    while (::write(g_pipe[1], &b, 1) < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();
    }
    if (impl_->reader.joinable()) impl_->reader.join();
    std::lock_guard lk(g_mu);
    g_active = false;
  });
}

}  // namespace zelvora::platform
