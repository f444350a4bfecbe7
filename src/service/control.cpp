/*
 * Carries out the console commands that install, remove, start, stop and describe the service.
 * Control fills blank config fields, checks the word, connects to the service manager and passes
 * on to runCommand, which picks one function per word. Those functions look the service up by
 * cfg.Name, and uninstall, start and stop share waitState to see a requested state reached before
 * they report success. Failures travel back as Error values that keep their cause, while setbacks
 * that leave the command's main effect intact become warnings on env.err.
 */
#include "service/control.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/path.h"
#include "platform/process.h"

namespace zelvora::service {

namespace {

using namespace std::chrono_literals;

// runCommand compares against its own chain of words, so a word added only here would pass
// IsCommand and then fail there as unknown.
constexpr std::array<std::string_view, 5> kCommands = {"install", "uninstall", "start", "stop", "status"};

// Equal to the handler's kStopLimit, the time a run gets to return after a stop request. A shorter
// wait would report a timeout while the run is still within its limit.
constexpr Duration kStopWait = 60s;
constexpr Duration kStartWait = 30s;
constexpr Duration kPoll = 300ms;

// The restart actions for the first, second and third failure, and the time
// without failure after which the count starts over.
const platform::RecoveryActions kRecovery{{15s, 60s, 120s}, 86400s};

// "<context>: <cause>" with the context formatted around a quoted name.
Error wrapNamed(std::string_view format_before_cause, const Config& cfg, const Error& cause) {
  // fmt::runtime is needed because the format arrives as a parameter, and it may hold one
  // placeholder at most, for the name. The cause is appended after formatting, so braces in its
  // text are left alone.
  return Error::WithCause(fmt::format(fmt::runtime(format_before_cause), Quote(cfg.Name)) + ": " + cause.text(),
                          cause);
}

}  // namespace

bool IsCommand(std::string_view word) {
  for (std::string_view c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

std::optional<Command> ParseCommand(const std::vector<std::string>& args) {
  // Only the first argument counts: "install -config a" gives the word install with the args
  // "-config" and "a", while "-config a install" gives no command. The empty test must come first,
  // because front() needs an element.
  if (args.empty() || !IsCommand(args.front())) return std::nullopt;
  return Command{args.front(), std::vector<std::string>(args.begin() + 1, args.end())};
}

std::string Usage() {
  return "Hizmet komutları (yalnız Windows):\n"
         "  zelvora.exe install [-config <yol>]   hizmeti kur (makine açılışında başlar)\n"
         "  zelvora.exe uninstall                 hizmeti kaldır\n"
         "  zelvora.exe start                     hizmeti başlat\n"
         "  zelvora.exe stop                      hizmeti durdur\n"
         "  zelvora.exe status                    hizmet durumunu yaz\n"
         "\n"
         "Komut verilmezse konsol modunda çalışır (log ekrana yazılır).\n";
}

std::string stateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped: return "durdu";
    case platform::kServiceStartPending: return "başlatılıyor";
    case platform::kServiceStopPending: return "durduruluyor";
    case platform::kServiceRunning: return "çalışıyor";
    case platform::kServiceContinuePending: return "devam ettiriliyor";
    case platform::kServicePausePending: return "duraklatılıyor";
    case platform::kServicePaused: return "duraklatıldı";
    default: return fmt::format("bilinmeyen ({})", state);
  }
}

std::string startTypeName(uint32_t start_type, bool delayed) {
  switch (start_type) {
    // The delayed flag matters only for automatic start; a service started on demand prints "el
    // ile" whatever the flag says.
    case platform::kStartAutomatic: return delayed ? "otomatik (gecikmeli)" : "otomatik";
    case platform::kStartOnDemand: return "el ile";
    case platform::kStartDisabled: return "devre dışı";
    default: return fmt::format("bilinmeyen ({})", start_type);
  }
}

ControlEnv SystemControlEnv(std::ostream& out, std::ostream& err) {
  // ControlEnv keeps references to both streams, so they must outlive it.
  return ControlEnv{out, err, [] { return platform::ExePath(); }, [] { return Clock::now(); },
                    [](Duration d) { std::this_thread::sleep_for(d); }};
}

Error Control(const std::string& word, const Config& cfg, std::ostream& out, std::ostream& err) {
  const Config c = withDefaults(cfg);
  // Checked before connecting, so that a mistyped word is reported as such and not as a connection
  // failure.
  if (!IsCommand(word)) return Error::New("bilinmeyen hizmet komutu: " + Quote(word));
  auto mgr = platform::ConnectServiceManager();
  if (!mgr) {
    // No service manager at all: advice about rights would mislead.
    if (Is(mgr.error(), platform::ErrNoServiceManager)) return mgr.error();
    return Error::WithCause("hizmet yöneticisine bağlanılamadı (yönetici olarak çalıştırın): " + mgr.error().text(),
                            mgr.error());
  }
  const ControlEnv env = SystemControlEnv(out, err);
  Error result = runCommand(word, **mgr, c, env);
  out.flush();
  return result;
}

Error runCommand(const std::string& word, platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  if (word == "install") return install(mgr, cfg, env);
  if (word == "uninstall") return uninstall(mgr, cfg, env);
  if (word == "start") return start(mgr, cfg, env);
  if (word == "stop") return stop(mgr, cfg, env);
  if (word == "status") return printStatus(mgr, cfg, env);
  return Error::New("bilinmeyen hizmet komutu: " + Quote(word));
}

Error install(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  std::string exe = env.exePath();
  if (exe.empty()) {
    return Error::WithCause("çalıştırılabilir dosyanın yolu bulunamadı: sistem yolu vermedi",
                            Error::New("sistem yolu vermedi"));
  }
  // If the path cannot be made absolute, the one obtained above is registered as it stands.
  if (auto abs = platform::AbsPath(exe)) exe = *abs;

  // Only a successful open proves the service exists. Any failure to open falls through to Create,
  // whose own error is then reported.
  if (auto existing = mgr.Open(cfg.Name)) {
    return Error::New(fmt::format("{} hizmeti zaten kurulu — önce 'zelvora.exe uninstall' çalıştırın", Quote(cfg.Name)));
  }
  auto svc = mgr.Create(platform::ServiceSettings{cfg.Name, cfg.DisplayName, cfg.Description, exe, cfg.Args});
  if (!svc) return wrapNamed("{} hizmeti kurulamadı", cfg, svc.error());

  // The service exists from here on, so the remaining failures are only warnings. Returning an
  // error would make a finished installation look failed, and a second install would be refused by
  // the check above.
  if (Error err = (*svc)->SetRecoveryActions(kRecovery)) {
    env.err << "uyarı: kurtarma eylemleri ayarlanamadı: " << err.text() << "\n";
  }
  if (Error err = mgr.AddEventSource(cfg.Name)) {
    // A source left from an earlier installation is what we want anyway.
    const bool exists = Is(err, platform::ErrEventSourceExists) ||
                        AsciiLower(err.text()).find("already exists") != std::string::npos;
    if (!exists) env.err << "uyarı: olay günlüğü kaydı eklenemedi: " << err.text() << "\n";
  }
  env.out << fmt::format("{} hizmeti kuruldu.\n  Çalıştırılabilir: {}\n  Argümanlar: {}\n", Quote(cfg.Name), exe,
                         Join(cfg.Args, " "))
          << "Başlatmak için: zelvora.exe start\n"
          << "Gizli anahtarlar MAKİNE ortam değişkeninde olmalı (hizmet oturum açmaz):\n"
          << "  [Environment]::SetEnvironmentVariable(\"ZELVORA_API_SECRET\",\"<anahtar>\",\"Machine\")\n";
  return Error();
}

Error uninstall(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  auto svc = mgr.Open(cfg.Name);
  if (!svc) return wrapNamed("{} hizmeti bulunamadı (kurulu değil mi?)", cfg, svc.error());
  // An already stopped service goes straight to Delete. So does one whose state cannot be read,
  // and the result of Delete then decides the outcome.
  if (auto st = (*svc)->Query(); st && st->state != platform::kServiceStopped) {
    if (Error err = (*svc)->Stop()) return wrapNamed("{} hizmeti durdurulamadı", cfg, err);
    // A timeout returns before Delete, so the service stays installed and uninstall can be run
    // again.
    if (Error err = waitState(**svc, platform::kServiceStopped, kStopWait, env)) return err;
  }
  if (Error err = (*svc)->Delete()) return wrapNamed("{} hizmeti kaldırılamadı", cfg, err);
  if (Error err = mgr.RemoveEventSource(cfg.Name)) {
    env.err << "uyarı: olay günlüğü kaydı silinemedi: " << err.text() << "\n";
  }
  env.out << Quote(cfg.Name) << " hizmeti kaldırıldı.\n";
  return Error();
}

Error start(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  auto svc = mgr.Open(cfg.Name);
  if (!svc) return wrapNamed("{} hizmeti bulunamadı — önce 'zelvora.exe install'", cfg, svc.error());
  if (Error err = (*svc)->Start()) return wrapNamed("{} hizmeti başlatılamadı", cfg, err);
  // A service that falls back to stopped during start-up is not noticed early: polling goes on
  // until the limit, and the error then names the state last seen.
  if (Error err = waitState(**svc, platform::kServiceRunning, kStartWait, env)) return err;
  env.out << Quote(cfg.Name) << " hizmeti çalışıyor.\n";
  return Error();
}

Error stop(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  auto svc = mgr.Open(cfg.Name);
  if (!svc) return wrapNamed("{} hizmeti bulunamadı", cfg, svc.error());
  // Unlike uninstall, this asks for the stop without querying the state first, so a service that
  // is not running gets whatever Stop returns.
  if (Error err = (*svc)->Stop()) return wrapNamed("{} hizmeti durdurulamadı", cfg, err);
  if (Error err = waitState(**svc, platform::kServiceStopped, kStopWait, env)) return err;
  env.out << Quote(cfg.Name) << " hizmeti durdu.\n";
  return Error();
}

Error printStatus(platform::ServiceManager& mgr, const Config& cfg, const ControlEnv& env) {
  auto svc = mgr.Open(cfg.Name);
  if (!svc) return wrapNamed("{} hizmeti kurulu değil", cfg, svc.error());
  auto st = (*svc)->Query();
  if (!st) return Error::WithCause("hizmet durumu okunamadı: " + st.error().text(), st.error());
  std::string text = fmt::format("Hizmet   : {}\nDurum    : {}\n", cfg.Name, stateName(st->state));
  // The state is required, but the configuration is optional: if it cannot be read, its two lines
  // are left out and the command still succeeds.
  if (auto c = (*svc)->QueryConfig()) {
    text += fmt::format("Başlatma : {}\nKomut    : {}\n", startTypeName(c->start_type, c->delayed), c->command_line);
  }
  if (st->pid != 0) text += fmt::format("Süreç    : {}\n", st->pid);
  env.out << text;
  return Error();
}

Error waitState(platform::Service& svc, uint32_t want, Duration limit, const ControlEnv& env) {
  // env.sleep has to move env.now forward, also with a fake clock, or the loop would never reach
  // the deadline.
  const Clock::time_point deadline = env.now() + limit;
  for (;;) {
    auto st = svc.Query();
    if (!st) return Error::WithCause("hizmet durumu okunamadı: " + st.error().text(), st.error());
    if (st->state == want) return Error();
    // Tested after the query, so a state reached by the last poll still counts and even a zero
    // limit gets one look. With a 30 s limit and instant queries, the poll at 30.0 s is not yet
    // past the deadline, and the one at 30.3 s fails.
    if (env.now() > deadline) {
      return Error::New(fmt::format("hizmet {} durumuna {} içinde geçmedi (şu an: {})", stateName(want),
                                    FormatDuration(limit), stateName(st->state)));
    }
    env.sleep(kPoll);
  }
}

}  // namespace zelvora::service
