// The service side under systemd: the stop signal becomes the stop request,
// and the statuses reach systemd's notification socket.
#include "platform/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "testing/temp_tree.h"

namespace zelvora::platform {
namespace {

using namespace std::chrono_literals;

// Reports running, waits for a stop request, reports stopping and ends with code.
class StopWaiter : public ServiceHandler {
 public:
  explicit StopWaiter(uint32_t code) : code_(code) {}
  // Shares mu_ with the wait in Execute, which sleeps until a request has been stored here.
  void Control(const ServiceRequest& r) override {
    std::lock_guard lk(mu_);
    requests.push_back(r);
    cv_.notify_all();
  }
  // Running is reported before the signal is raised, because the test expects the stop request to
  // carry the running state as its current one.
  uint32_t Execute(const std::function<void(const ServiceStatus&)>& report) override {
    ServiceStatus s;
    s.state = kServiceRunning;
    s.accepts = kAcceptStop | kAcceptShutdown;
    report(s);
    ::raise(SIGTERM);  // what systemctl stop sends
    std::unique_lock lk(mu_);
    // The predicate also covers a request that arrived before the wait began. After ten seconds
    // the wait gives up, and the test then fails on the request count instead of hanging.
    cv_.wait_for(lk, 10s, [&] { return !requests.empty(); });
    // Released first, so that report is not called while holding the mutex Control needs.
    lk.unlock();
    s = ServiceStatus{};
    s.state = kServiceStopPending;
    report(s);
    return code_;
  }
  // Guarded by mu_ during the run; the test reads it without the lock once RunService has
  // returned.
  std::vector<ServiceRequest> requests;

 private:
  uint32_t code_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// A datagram socket in place of systemd's, named by NOTIFY_SOCKET while it lives.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    // Non-blocking, so that Messages ends when the queue is empty instead of waiting for another
    // datagram.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // Each recv takes one whole datagram, so one entry is one notification. Reading removes them: a
  // second call returns just what came in since.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(SystemdService, StopSignalBecomesTheStopRequestAndStatusesAreNotified) {
  testing::TempTree tree;
  for (uint32_t code : {0u, 1u}) {
    // A separate name for each round, since closing a bound socket leaves its file behind and
    // binding to an existing name fails.
    NotifySocket sock(tree.Path("notify" + std::to_string(code)));
    StopWaiter h(code);
    Error err = RunService("Zelvora", h);
    ASSERT_EQ(h.requests.size(), 1u);
    EXPECT_EQ(h.requests[0].control, kControlStop);
    EXPECT_EQ(h.requests[0].current.state, kServiceRunning);
    // Compares the full list, so a repeated, extra or reordered notification fails too.
    EXPECT_EQ(sock.Messages(),
              (std::vector<std::string>{"READY=1\nSTATUS=çalışıyor", "STOPPING=1\nSTATUS=durduruluyor"}));
    if (code == 0) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(Is(err, ErrServiceFailed));
      EXPECT_EQ(err.text(), "hizmet 1 çıkış koduyla durdu");
    }
  }
}

// The handler returns at once without reporting a status or raising a signal; RunService has to
// come back by itself, with no error and no request delivered.
TEST(SystemdService, ARunThatEndsByItselfNeedsNoSignal) {
  class Quick : public ServiceHandler {
   public:
    void Control(const ServiceRequest&) override { ++controls; }
    uint32_t Execute(const std::function<void(const ServiceStatus&)>&) override { return 0; }
    int controls = 0;
  } h;
  EXPECT_FALSE(RunService("Zelvora", h));
  EXPECT_EQ(h.controls, 0);
}

}  // namespace
}  // namespace zelvora::platform
