// The service manager on systemd: units under /etc/systemd/system driven by
// systemctl (each call within kSystemctlLimit), and the service side through
// the notification socket and the stop signals that systemd sends.
#include "platform/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/posix/systemd.h"
#include "platform/signals.h"

namespace zelvora::platform {

const Error ErrNoServiceManager = Error::New("hizmet yöneticisi yok");
const Error ErrEventSourceExists = Error::New("olay günlüğü kaynağı zaten var");
const Error ErrServiceFailed = Error::New("hizmet hata koduyla durdu");

namespace {

// What sd_booted tests: the folder systemd makes when it runs the machine.
bool systemdRunning() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

int systemdVersion() {
  auto out = Systemctl({"--version"});
  return out ? ParseSystemdVersion(*out) : 0;
}

Error writeNewFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error::New(fmt::format("{} yazılamadı: {}", path, std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Error::New(fmt::format("{} yazılamadı: {}", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::New(fmt::format("{} yazılamadı: {}", path, std::strerror(errno)));
  return Error();
}

class SystemdService : public Service {
 public:
  explicit SystemdService(std::string name) : name_(std::move(name)), unit_(SystemdUnitName(name_)) {}

  std::string unitPath() const { return JoinPath(kSystemdUnitDir, unit_); }
  std::string dropInDir() const { return unitPath() + ".d"; }

  Result<std::map<std::string, std::string>> show() const {
    auto out = Systemctl({"show", "--property=LoadState,ActiveState,MainPID,UnitFileState,After,ExecStart", "--",
                          unit_});
    if (!out) return Fail(out.error());
    return ParseSystemdShow(*out);
  }

  Result<ServiceStatus> Query() override {
    auto s = show();
    if (!s) return Fail(s.error());
    return SystemdStatus(*s);
  }

  Result<ServiceStartConfig> QueryConfig() override {
    auto s = show();
    if (!s) return Fail(s.error());
    return SystemdStartConfig(*s);
  }

  // systemctl start and stop succeed on a unit already in the asked state; the
  // commands expect the service manager's refusal there, as on Windows.
  Error Start() override {
    auto st = Query();
    if (!st) return st.error();
    if (st->state != kServiceStopped) return Error::New("hizmet zaten çalışıyor");
    auto r = Systemctl({"start", "--no-block", "--", unit_});
    return r ? Error() : r.error();
  }

  Error Stop() override {
    auto st = Query();
    if (!st) return st.error();
    if (st->state == kServiceStopped) return Error::New("hizmet çalışmıyor");
    auto r = Systemctl({"stop", "--no-block", "--", unit_});
    return r ? Error() : r.error();
  }

  Error Delete() override {
    if (auto r = Systemctl({"disable", "--", unit_}); !r) return r.error();
    (void)RemoveFile(JoinPath(dropInDir(), "recovery.conf"));
    ::rmdir(dropInDir().c_str());
    if (Error err = RemoveFile(unitPath()); err && !Is(err, ErrNotExist)) return err;
    auto r = Systemctl({"daemon-reload"});
    return r ? Error() : r.error();
  }

  Error SetRecoveryActions(const RecoveryActions& actions) override {
    if (Error err = MkdirAll(dropInDir())) return err;
    const std::string path = JoinPath(dropInDir(), "recovery.conf");
    (void)RemoveFile(path);
    if (Error err = writeNewFile(path, SystemdRecoveryDropIn(actions, systemdVersion()))) return err;
    auto r = Systemctl({"daemon-reload"});
    return r ? Error() : r.error();
  }

 private:
  std::string name_;
  std::string unit_;
};

class SystemdManager : public ServiceManager {
 public:
  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    auto svc = std::make_unique<SystemdService>(name);
    auto s = svc->show();
    if (!s) return Fail(s.error());
    if ((*s)["LoadState"] == "not-found") {
      return Fail(Error::New(fmt::format("{} birimi yok", SystemdUnitName(name))));
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceSettings& settings) override {
    auto svc = std::make_unique<SystemdService>(settings.name);
    if (Error err = writeNewFile(svc->unitPath(), SystemdUnit(settings))) return Fail(err);
    auto reload = Systemctl({"daemon-reload"});
    Result<std::string> enable = reload ? Systemctl({"enable", "--", SystemdUnitName(settings.name)}) : reload;
    if (!enable) {
      (void)RemoveFile(svc->unitPath());
      (void)Systemctl({"daemon-reload"});
      return Fail(enable.error());
    }
    return std::unique_ptr<Service>(std::move(svc));
  }

  // The journal takes every program's records; there is nothing to register.
  Error AddEventSource(const std::string&) override { return Error(); }
  Error RemoveEventSource(const std::string&) override { return Error(); }
};

// The notification socket of a service started with Type=notify; does nothing
// when systemd gave none.
class Notifier {
 public:
  Notifier() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    const size_t len = std::strlen(path);
    if (len >= sizeof(addr_.sun_path)) return;
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path, len);
    if (path[0] == '@') addr_.sun_path[0] = '\0';  // an abstract socket name
    addr_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  ~Notifier() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view msg) const {
    if (fd_ < 0) return;
    (void)::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_), addr_len_);
  }

 private:
  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addr_len_ = 0;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  if (!systemdRunning()) {
    return Fail(Error::WithCause("hizmet yöneticisi yok: systemd bu makinede çalışmıyor (/run/systemd/system bulunamadı)",
                                 ErrNoServiceManager));
  }
  if (::geteuid() != 0) return Fail(Error::New("root yetkisi gerekiyor"));
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdManager>());
}

// systemd starts a service as its own child and names the run in
// INVOCATION_ID; a process merely adopted by init has no such name.
Result<bool> IsService() {
  const char* id = std::getenv("INVOCATION_ID");
  return ::getppid() == 1 && id != nullptr && id[0] != '\0';
}

bool ServiceStderrIsLogged() { return true; }

Error RunService(const std::string& name, ServiceHandler& handler) {
  (void)name;  // systemd knows the unit; the process needs no name to attach
  Notifier notifier;
  std::mutex mu;
  ServiceStatus last;  // guarded by mu
  auto report = [&](const ServiceStatus& s) {
    {
      std::lock_guard lk(mu);
      last = s;
    }
    switch (s.state) {
      case kServiceStartPending: notifier.Send("STATUS=başlatılıyor"); break;
      case kServiceRunning: notifier.Send("READY=1\nSTATUS=çalışıyor"); break;
      case kServiceStopPending: notifier.Send("STOPPING=1\nSTATUS=durduruluyor"); break;
      default: break;
    }
  };

  // systemd asks a service to stop, also at shutdown, with SIGTERM; the first
  // stop signal becomes the stop request, later ones are absorbed.
  auto [parent, end_watch] = Context::WithCancel(Context::Background());
  auto signals = StopSignals::Watch(parent);
  if (!signals) return signals.error();
  std::atomic<bool> finished{false};
  std::thread watcher([&, ctx = (*signals)->context()] {
    ctx.Wait();
    if (finished) return;
    ServiceRequest req{kControlStop, {}};
    {
      std::lock_guard lk(mu);
      req.current = last;
    }
    handler.Control(req);
  });
  const uint32_t code = handler.Execute(report);
  finished = true;
  end_watch();
  watcher.join();
  (*signals)->Stop();
  if (code != 0) return Error::WithCause(fmt::format("hizmet {} çıkış koduyla durdu", code), ErrServiceFailed);
  return Error();
}

}  // namespace zelvora::platform
