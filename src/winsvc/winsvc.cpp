/*
 * Recognises the service commands on the command line, supplies defaults for blank service
 * settings, turns numeric service codes into Turkish text and runs the process under the service
 * manager. Run fills the defaults before anything else, so the name handed to the platform layer
 * is never blank. Nothing here keeps state that changes between calls.
 */
#include "winsvc/winsvc.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/service.h"
#include "winsvc/handler.h"

namespace zelvora::winsvc {

namespace {

constexpr std::array<std::string_view, 5> kCommands = {"install", "uninstall", "start", "stop", "status"};

void defaultIfBlank(std::string& field, std::string_view value) {
  // The trimmed text only decides whether the field is blank: "  " takes the default, while " X "
  // stays as written, spaces included.
  if (TrimSpace(field).empty()) field = value;
}

}  // namespace

Config withDefaults(Config c) {
  defaultIfBlank(c.Name, "Zelvora");
  defaultIfBlank(c.DisplayName, "Zelvora Servisi");
  defaultIfBlank(c.Description,
                 "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
                 "bağlanır.");
  return c;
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
    // The delayed flag changes the text for automatic start only; the other start types ignore it.
    case platform::kStartAutomatic: return delayed ? "otomatik (gecikmeli)" : "otomatik";
    case platform::kStartOnDemand: return "el ile";
    case platform::kStartDisabled: return "devre dışı";
    default: return fmt::format("bilinmeyen ({})", start_type);
  }
}

bool IsCommand(std::string_view word) {
  for (std::string_view c : kCommands) {
    if (word == c) return true;
  }
  return false;
}

std::optional<Command> ParseCommand(const std::vector<std::string>& args) {
  // The empty test must come first, since front() on an empty vector is undefined. Only the first
  // argument can be a command: {"install", "-config", "a"} gives install with two arguments,
  // {"-config", "a", "install"} gives nothing.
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

Result<bool> IsService() { return platform::IsService(); }

uint32_t exitCode(const Error& err) { return err ? 1 : 0; }

Error Run(const Config& cfg, RunFunc run) {
  const Config c = withDefaults(cfg);
  handler h(std::move(run));
  Error err = platform::RunService(c.Name, h);
  // ErrServiceFailed passes through unwrapped. Other errors gain the service name in their text
  // and keep the original as their cause.
  if (!err || Is(err, platform::ErrServiceFailed)) return err;
  return Error::WithCause(fmt::format("hizmet çalıştırılamadı ({}): {}", c.Name, err.text()), err);
}

}  // namespace zelvora::winsvc
