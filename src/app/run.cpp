#include "app/run.h"

#include <mutex>

#include "app/serve.h"
#include "app/update.h"
#include "base/build_info.h"
#include "base/flags.h"
#include "config/config.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "service/control.h"
#include "service/logfile.h"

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

// Closes the file log in use, whichever it is by then, when run returns.
class FileLogCloser {
 public:
  explicit FileLogCloser(const std::shared_ptr<service::FileLogger>& log) : log_(log) {}
  ~FileLogCloser() {
    if (log_) log_->Close();
  }

 private:
  const std::shared_ptr<service::FileLogger>& log_;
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
         "\n" +
         service::Usage() +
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
          std::shared_ptr<LogSink> log_sink, const RunSystem& system) {
  if (!args.empty() && args.front() == "update") {
    return runUpdateCommand({args.begin() + 1, args.end()}, out, err, std::move(log_sink));
  }
  // A command word counts only as the very first argument.
  const std::optional<service::Command> command = service::ParseCommand(args);

  FlagSet flags("zelvora");
  flags.SetOutput(err);
  std::string* config_path = flags.String("config", defaultConfigPath(), "yapılandırma dosyası (zelvora.yaml)");
  bool* check = flags.Bool("check", false, "yalnızca yapılandırmayı doğrula ve çık");
  bool* version = flags.Bool("version", false, "sürümü yaz ve çık");
  bool* debug = flags.Bool("debug", false, "ayrıntılı log");
  flags.SetUsage([&] { err << usageText(flags.Defaults()); });

  // The parser has already written its message and the usage text.
  if (Error e = flags.Parse(command ? command->args : args)) return e;

  if (*version) {
    out << "zelvora " << ProgramVersion() << "\n";
    out.flush();
    return Error();
  }

  std::string path = *config_path;
  if (auto abs = platform::AbsPath(path)) path = *abs;

  // A service command loads no configuration; the installed service gets the
  // absolute path.
  if (command) {
    service::Config svc;
    svc.Args = {"-config", path};
    return system.control ? system.control(command->word, svc, out, err)
                          : service::Control(command->word, svc, out, err);
  }

  auto is_service = system.isService ? system.isService() : service::IsService();
  if (!is_service) {
    return Error::WithCause("çalışma biçimi belirlenemedi: " + is_service.error().text(), is_service.error());
  }
  const bool as_service = *is_service;

  if (!log_sink) log_sink = newStreamSink(err);
  const LogLevel level = *debug ? LogLevel::Debug : LogLevel::Info;
  Logger logger(log_sink, level);
  // Under the service manager the records go to files, unless the system
  // keeps a service's standard error itself (the journal under systemd); a
  // record a file cannot take goes to log_sink.
  std::shared_ptr<service::FileLogger> file_log;
  FileLogCloser close_file_log(file_log);
  std::string default_log_dir;
  const bool logs_to_file = system.serviceLogsToFile.value_or(!platform::ServiceStderrIsLogged());
  if (as_service && logs_to_file) {
    default_log_dir = service::DefaultLogDir(system.exePath ? system.exePath() : exePath());
    auto opened = service::OpenLog(default_log_dir, 0, 0);
    if (!opened) return opened.error();
    file_log = *opened;
    logger = Logger(service::NewFileLogSink(file_log, log_sink), level);
  }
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

  if (!as_service) return runConsole(*cfg, logger);

  // The configured folder replaces the default one; no other task runs yet.
  // The texts are compared as they are, so the same folder written another
  // way still opens a second log.
  if (!cfg->LogDir.empty() && (!file_log || cfg->LogDir != default_log_dir)) {
    auto opened = service::OpenLog(cfg->LogDir, 0, 0);
    if (!opened) return opened.error();
    logger = Logger(service::NewFileLogSink(*opened, log_sink), level);
    SetDefaultLogger(logger);
    std::shared_ptr<service::FileLogger> previous = std::exchange(file_log, *opened);
    if (previous) previous->Close();
  }
  if (file_log) logger.Info("log dosyaya yazılıyor", {{"dosya", file_log->Path()}});

  auto host = system.hostService ? system.hostService : service::Run;
  // The run owns copies: one that outlives the stop limit keeps running
  // after run has returned.
  return host(service::Config{}, [cfg = *cfg, logger](const Context& ctx) { return serve(ctx, cfg, logger); });
}

}  // namespace zelvora::app
