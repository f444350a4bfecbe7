#include "app/serve.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "api/server.h"
#include "app/update.h"
#include "base/build_info.h"
#include "http/server.h"
#include "index/db.h"
#include "index/scanner.h"
#include "platform/fs.h"
#include "tunnel/agent.h"

namespace zelvora::app {

namespace {

using namespace std::chrono_literals;

constexpr Duration kScanPeriod = 24h;
constexpr Duration kHTTPShutdownLimit = 15s;
constexpr Duration kTunnelWait = 10s;
constexpr Duration kScanWait = 20s;
constexpr Duration kMediaWait = 20s;
constexpr Duration kUpdateWait = 10s;
constexpr Duration kServerTaskWait = 5s;
constexpr int64_t kProgressEvery = 5000;
constexpr Duration kSweepInterval = 30s;
// Network threads only parse and write; handlers run on the server's pool.
// One thread per loop: a second on the same loop spent more on taking the
// scheduler's lock and waking the first than it gained. One loop per core,
// each with the connections dealt to it, so every core serves the network.
constexpr int kIOThreads = 1;
int ioLoops() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 64); }

// A background task on its own thread. Whoever owns it waits for its end with
// a limit; a task that outlives that wait keeps running detached on what it
// captured (shared handles), so nothing it uses is released under it.
class Task {
 public:
  // A task that is already done: the wait for an absent component.
  Task() : st_(std::make_shared<State>()) { st_->done = true; }

  explicit Task(std::function<void()> fn) : st_(std::make_shared<State>()) {
    thread_ = std::thread([st = st_, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(st->mu);
      st->done = true;
      st->cv.notify_all();
    });
  }

  Task(Task&&) = default;
  Task& operator=(Task&&) = default;

  ~Task() {
    if (!thread_.joinable()) return;
    if (Wait(Duration::zero())) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // True when the task ended within the limit.
  bool Wait(Duration limit) {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, limit, [&] { return st_->done; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> st_;
  std::thread thread_;
};

// The one result of the server task; delivering never blocks.
struct ServerResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> result;

  void Deliver(Error err) {
    std::lock_guard lk(mu);
    if (result) return;
    result = std::move(err);
    cv.notify_all();
  }
};

}  // namespace

std::vector<index::Root> catalogRoots(const config::Config& cfg) {
  std::vector<index::Root> roots;
  roots.reserve(cfg.Roots.size());
  for (const auto& r : cfg.Roots) roots.push_back(index::Root{r.ID, r.Label, r.Path});
  return roots;
}

std::function<void(const index::ScanState&)> scanProgressLogger(const Logger& logger) {
  return [logger](const index::ScanState& st) {
    if (st.Scanned % kProgressEvery != 0) return;
    logger.Info("tarama sürüyor", {{"taranan", st.Scanned}, {"eklenen", st.Added}, {"güncellenen", st.Updated}});
  };
}

index::ScanOptions scanOptions(const config::Config& cfg, const Logger& logger) {
  index::ScanOptions o;
  o.Roots = catalogRoots(cfg);
  o.IgnoreExt = cfg.Scan.IgnoreExt;
  o.IgnoreDirs = cfg.Scan.IgnoreDirs;
  o.Workers = static_cast<int>(cfg.Scan.InitialWorkers);
  o.BatchSize = 0;
  o.ExcludePaths = {cfg.DBPath, cfg.DBPath + "-wal", cfg.DBPath + "-shm", cfg.ThumbsDir};
  o.OnProgress = scanProgressLogger(logger);
  return o;
}

media::Options mediaOptions(const config::Config& cfg, const std::shared_ptr<index::DB>& db, const Logger& logger) {
  media::Options o;
  o.DB = db;
  o.Roots = catalogRoots(cfg);
  o.ThumbsDir = cfg.ThumbsDir;
  o.FFmpeg = cfg.FFmpeg;
  o.FFprobe = cfg.FFprobe;
  // The configuration checks the ranges; values beyond int are cut to its
  // limit rather than wrapped.
  auto toInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); };
  o.Transcode = {toInt(cfg.Transcode.Workers), toInt(cfg.Transcode.CRF), toInt(cfg.Transcode.MaxHeight),
                 cfg.Transcode.AudioBitrate};
  o.SweepInterval = kSweepInterval;
  o.PollInterval = Duration::zero();
  o.Cleanup = {cfg.Cleanup.Enabled, cfg.CleanupInterval(), cfg.CleanupMinAge()};
  o.Logger = logger;
  return o;
}

tunnel::AgentOptions agentOptions(const config::Config& cfg, const Logger& logger, const http::Runtime& runtime) {
  tunnel::AgentOptions o;
  o.URL = cfg.Tunnel.URL;
  o.Token = cfg.Tunnel.Token;
  o.Version = ZELVORA_VERSION;
  o.Logger = logger;
  // The tunnel's connection and streams share the local listener's threads.
  o.Runtime = &runtime;
  return o;
}

http::ServerOptions httpServerOptions(http::Handler handler, http::HeaderCheck header_check, const Logger& logger) {
  http::ServerOptions o;
  o.handler = std::move(handler);
  o.header_check = std::move(header_check);
  o.read_header_timeout = 10s;
  o.idle_timeout = 120s;
  o.error_log = logger.LineLogger(LogLevel::Warn);
  return o;
}

Error serve(const Context& ctx, const config::Config& cfg, const Logger& logger) {
  const std::string version(ProgramVersion());
  logger.Info("zelvora başlıyor", {{"sürüm", version}, {"özet", cfg.LogSummary()}});

  if (Error err = platform::MkdirAll(cfg.ThumbsDir)) {
    return Error::WithCause(fmt::format("önizleme klasörü oluşturulamadı ({}): {}", cfg.ThumbsDir, err.text()), err);
  }

  auto opened = index::DB::Open(cfg.DBPath);
  if (!opened) return opened.error();
  std::shared_ptr<index::DB> db = std::move(*opened);
  // The catalog closes on every way out (closing twice is harmless); a task
  // still running afterwards gets "veritabanı kapalı" from it instead of
  // touching released resources.
  struct CloseCatalog {
    std::shared_ptr<index::DB> db;
    ~CloseCatalog() { db->Close(); }
  } close_catalog{db};

  if (Error err = db->Migrate(ctx)) return err;

  // The network runtime of the local listener (and of the tunnel); declared
  // before everything that runs on it, so that it is the last to go.
  http::Runtime runtime(kIOThreads, logger.LineLogger(LogLevel::Warn), ioLoops());

  std::shared_ptr<selfupdate::Updater> updater = newUpdater(cfg, db, logger);
  updater->LoadState(ctx);
  if (auto boot = updater->OnBoot(ctx); !boot) {
    logger.Error("güncelleme açılış denetimi yapılamadı", {{"hata", boot.error()}});
  } else if (boot->Result != "none") {
    logger.Info("güncelleme açılış denetimi",
                {{"sonuç", boot->Result}, {"önceki", boot->Previous}, {"şimdiki", boot->Current}, {"not", boot->Note}});
  }

  // The background tasks run on a child of the run context: it ends with the
  // run context, and serve ends it itself after a listener failure so that the
  // shutdown waits do not run to their limits for tasks nobody stopped.
  auto [tasks_ctx, stop_tasks] = Context::WithCancel(ctx);

  std::shared_ptr<index::Scanner> scanner = index::NewScanner(db, scanOptions(cfg, logger));
  Task scan_task([scanner, tasks_ctx, logger] {
    scanner->Loop(tasks_ctx, kScanPeriod,
                  [&logger](const Error& err) { logger.Error("tarama başarısız", {{"hata", err}}); });
  });

  auto made = media::Manager::New(mediaOptions(cfg, db, logger));
  if (!made) {
    stop_tasks();
    return made.error();
  }
  std::shared_ptr<media::Manager> media = std::move(*made);
  if (cfg.Cleanup.Enabled) {
    logger.Info("yetim çıktı temizliği açık", {{"aralık", cfg.CleanupInterval()},
                                              {"en_az_yaş", cfg.CleanupMinAge()},
                                              {"klasör", cfg.ThumbsDir}});
  } else {
    logger.Warn("yetim çıktı temizliği KAPALI — thumbs_dir zamanla büyüyecek");
  }
  Task media_task([media, tasks_ctx] { media->Run(tasks_ctx); });

  std::shared_ptr<tunnel::Agent> agent;
  if (cfg.Tunnel.Enabled) {
    auto made_agent = tunnel::NewAgent(agentOptions(cfg, logger, runtime));
    if (!made_agent) {
      stop_tasks();
      return made_agent.error();
    }
    agent = std::move(*made_agent);
  }

  Task update_task([updater, tasks_ctx] { updater->Run(tasks_ctx); });

  auto api_server = api::New({.DB = db,
                              .Scanner = scanner,
                              .Media = media,
                              .Roots = catalogRoots(cfg),
                              .Secret = cfg.APISecret,
                              .Version = version,
                              .Log = logger,
                              .Tunnel = agent,
                              .Update = updater});

  // The agent serves exactly the handler of the local listener.
  Task tunnel_task;
  if (agent) {
    tunnel_task = Task([agent, api_server, tasks_ctx] {
      agent->SetHandler(api_server->Handler(), api_server->HeaderCheck());
      agent->Run(tasks_ctx);
    });
  } else {
    logger.Info("tünel kapalı — servis yalnız yerel adreste hizmet veriyor", {{"adres", cfg.Listen}});
  }

  auto http_server =
      std::make_shared<http::Server>(httpServerOptions(api_server->Handler(), api_server->HeaderCheck(), logger), runtime);
  auto server_result = std::make_shared<ServerResult>();
  Task server_task([http_server, server_result, logger, listen = cfg.Listen] {
    logger.Info("HTTP dinleniyor", {{"adres", listen}});
    Error err = http_server->ListenAndServe(listen);
    if (err && !Is(err, http::ErrServerClosed)) {
      server_result->Deliver(
          Error::WithCause(fmt::format("HTTP sunucusu başlatılamadı ({}): {}", listen, err.text()), err));
    } else {
      server_result->Deliver(Error());
    }
  });

  Error result;
  {
    std::unique_lock lk(server_result->mu);
    ctx.WaitUntil(lk, server_result->cv, [&] { return server_result->result.has_value(); });
    if (server_result->result) {
      result = *server_result->result;
    } else {
      logger.Info("kapanma isteği alındı, bağlantılar kapatılıyor");
    }
  }
  if (result) stop_tasks();

  {
    auto [shutdown_ctx, cancel_shutdown] = Context::WithTimeout(Context::Background(), kHTTPShutdownLimit);
    if (Error err = http_server->Shutdown(shutdown_ctx)) logger.Warn("HTTP düzgün kapanmadı", {{"hata", err}});
    cancel_shutdown();
  }
  // Serving returns as soon as the listener is closed; the task is waited
  // for so that the server is released here and not on a detached thread.
  server_task.Wait(kServerTaskWait);
  if (!tunnel_task.Wait(kTunnelWait)) logger.Warn("tünel zamanında kapanmadı, yine de kapanılıyor");
  if (!scan_task.Wait(kScanWait)) logger.Warn("tarama zamanında durmadı, yine de kapanılıyor");
  if (!media_task.Wait(kMediaWait)) logger.Warn("medya kuyruğu zamanında durmadı, yine de kapanılıyor");
  if (!update_task.Wait(kUpdateWait)) logger.Warn("güncelleme döngüsü zamanında durmadı, yine de kapanılıyor");
  logger.Info("zelvora durdu");
  // Closed before the HTTP server is released: a request still running after
  // the shutdown limit then fails fast instead of holding the process.
  db->Close();
  stop_tasks();
  return result;
}

}  // namespace zelvora::app
