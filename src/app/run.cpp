#include "app/run.h"

#include <mutex>

#include "app/serve.h"
#include "app/update.h"
#include "base/build_info.h"
#include "base/flags.h"
#include "config/config.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace zelvora::app {

namespace {

// Log records into a stream, one record per write.
class StreamSink : public LogSink {
 public:
  explicit StreamSink(std::ostream& out) : out_(out) {}
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    out_.write(record.data(), static_cast<std::streamsize>(record.size()));
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Puts the previous process-wide logger back when run returns, so that no
// logger outlives the stream it writes to.
class DefaultLoggerScope {
 public:
  explicit DefaultLoggerScope(const Logger& logger) : previous_(DefaultLogger()) { SetDefaultLogger(logger); }
  ~DefaultLoggerScope() { SetDefaultLogger(previous_); }

 private:
  Logger previous_;
};

// The console run: serves until the first stop request.
Error runConsole(const config::Config& cfg, const Logger& logger) {
  auto signals = platform::StopSignals::Watch(Context::Background());
  if (!signals) return Error::Wrap("durdurma sinyalleri izlenemedi", signals.error());
  Error err = serve((*signals)->context(), cfg, logger);
  (*signals)->Stop();
  return err;
}

}  // namespace

std::string usageText(const std::string& flag_list) {
  return "zelvora — Zelvora servisi\n"
         "\n"
         "Seçenekler:\n" +
         flag_list +
         "\n"
         "Hizmet komutları (yalnız Windows):\n"
         "  zelvora.exe install [-config <yol>]   hizmeti kur (makine açılışında başlar)\n"
         "  zelvora.exe uninstall                 hizmeti kaldır\n"
         "  zelvora.exe start                     hizmeti başlat\n"
         "  zelvora.exe stop                      hizmeti durdur\n"
         "  zelvora.exe status                    hizmet durumunu yaz\n"
         "\n"
         "Komut verilmezse konsol modunda çalışır (log ekrana yazılır).\n"
         "\n" +
         std::string(kUpdateCommandsText);
}

std::string exePath() { return platform::ExePath(); }

std::string defaultConfigPath() {
  const std::string exe = exePath();
  if (exe.empty()) return "zelvora.yaml";
  return platform::JoinPath(platform::DirName(exe), "zelvora.yaml");
}

std::shared_ptr<LogSink> newStreamSink(std::ostream& out) { return std::make_shared<StreamSink>(out); }

Error run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
          std::shared_ptr<LogSink> log_sink) {
  if (!args.empty() && args.front() == "update") {
    return runUpdateCommand({args.begin() + 1, args.end()}, out, err, std::move(log_sink));
  }

  FlagSet flags("zelvora");
  flags.SetOutput(err);
  std::string* config_path = flags.String("config", defaultConfigPath(), "yapılandırma dosyası (zelvora.yaml)");
  bool* check = flags.Bool("check", false, "yalnızca yapılandırmayı doğrula ve çık");
  bool* version = flags.Bool("version", false, "sürümü yaz ve çık");
  bool* debug = flags.Bool("debug", false, "ayrıntılı log");
  flags.SetUsage([&] { err << usageText(flags.Defaults()); });

  // The parser has already written its message and the usage text.
  if (Error e = flags.Parse(args)) return e;

  if (*version) {
    out << "zelvora " << ProgramVersion() << "\n";
    out.flush();
    return Error();
  }

  std::string path = *config_path;
  if (auto abs = platform::AbsPath(path)) path = *abs;

  if (!log_sink) log_sink = newStreamSink(err);
  Logger logger(log_sink, *debug ? LogLevel::Debug : LogLevel::Info);
  DefaultLoggerScope default_logger(logger);

  auto cfg = config::Load(path);
  if (!cfg) {
    logger.Error("yapılandırma okunamadı", {{"hata", cfg.error()}});
    return cfg.error();
  }
  if (Error e = cfg->CheckRoots()) {
    logger.Error("arşiv kökleri kullanılamıyor", {{"hata", e}});
    return e;
  }

  if (*check) {
    out << "yapılandırma geçerli: " << cfg->LogSummary() << "\n";
    out.flush();
    return Error();
  }

  return runConsole(*cfg, logger);
}

}  // namespace zelvora::app
