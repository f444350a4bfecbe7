/*
 * Builds the self-updater from the configuration and runs the update command around it. The
 * command goes through fixed stages: parse the flags, load the configuration, open and migrate the
 * catalog, load the updater's state, then either check or apply. The updater keeps its state
 * through an adapter over the same catalog, so the catalog has to stay open until the command
 * returns. A failing stage ends the command with its error.
 */
#include "app/update.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/run.h"
#include "base/build_info.h"
#include "base/flags.h"
#include "platform/path.h"
#include "service/host.h"

namespace zelvora::app {

namespace {

using namespace std::chrono_literals;

// Lower bound for the configured interval: 1 minute becomes 5, while 2 hours stays as it is.
constexpr Duration kMinUpdateInterval = 5min;
// One limit shared by loading the state and the check or installation after it. The migration runs
// before it starts, on a context without a deadline.
constexpr Duration kCommandTimeout = 35min;

// The catalog's meta table as the updater's store.
class CatalogMeta : public selfupdate::MetaStore {
 public:
  explicit CatalogMeta(std::shared_ptr<index::DB> db) : db_(std::move(db)) {}
  Result<std::optional<std::string>> Meta(const Context& ctx, std::string_view key) override {
    return db_->Meta(ctx, key);
  }
  Error SetMeta(const Context& ctx, std::string_view key, std::string_view value) override {
    return db_->SetMeta(ctx, key, value);
  }

 private:
  // Shared ownership keeps the DB object alive as long as the updater holds this store. Closing
  // the catalog is left to the code that opened it.
  std::shared_ptr<index::DB> db_;
};

std::string orDash(const std::string& s) { return s.empty() ? "(tanımlı değil)" : s; }

}  // namespace

std::shared_ptr<selfupdate::Updater> newUpdater(const config::Config& cfg, std::shared_ptr<index::DB> db,
                                                const Logger& logger) {
  selfupdate::Options o;
  o.Enabled = cfg.Update.Enabled;
  o.ManifestURL = cfg.Update.ManifestURL;
  o.Interval = std::max(cfg.UpdateInterval(), kMinUpdateInterval);
  o.Channel = cfg.Update.Channel;
  o.CurrentVersion = std::string(ProgramVersion());
  o.ExePath = exePath();
  o.ServiceName = service::withDefaults({}).Name;  // the service the restart drives
  o.Meta = std::make_shared<CatalogMeta>(std::move(db));
  o.Logger = logger;
  return selfupdate::Updater::New(std::move(o));
}

std::string updateUsageText(const std::string& flag_list) {
  return std::string(kUpdateCommandsText) + "\nSeçenekler:\n" + flag_list;
}

Error runUpdateCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                       std::shared_ptr<LogSink> log_sink) {
  FlagSet flags("update");
  flags.SetOutput(err);
  std::string* config_path = flags.String("config", defaultConfigPath(), "yapılandırma dosyası (zelvora.yaml)");
  bool* check = flags.Bool("check", false, "yalnızca denetle, dosya değiştirme");
  bool* now = flags.Bool("now", false, "yeni sürüm varsa indir, doğrula ve kur");
  bool* debug = flags.Bool("debug", false, "ayrıntılı log");
  flags.SetUsage([&] { err << updateUsageText(flags.Defaults()); });

  // The parser has already written its message and the usage text.
  if (Error e = flags.Parse(args)) return e;
  // Equal values mean both flags or neither, so this one test rejects both cases. Past it exactly
  // one is set, and the code after the check branch can take --now for granted.
  if (*check == *now) {
    flags.Usage();
    return Error::New("--check ya da --now seçeneklerinden birini verin");
  }

  std::string path = *config_path;
  // When no absolute path can be formed, the path stays as typed.
  if (auto abs = platform::AbsPath(path)) path = *abs;
  if (!log_sink) log_sink = newStreamSink(err);
  const Logger logger(log_sink, *debug ? LogLevel::Debug : LogLevel::Info);

  auto cfg = config::Load(path);
  if (!cfg) return cfg.error();
  auto db = index::DB::Open(cfg->DBPath);
  if (!db) return db.error();
  // Closes the catalog on every return from here on, a failed migration included. It is declared
  // before the updater and the context, so it is destroyed after them and the updater's handle
  // goes first.
  struct CloseCatalog {
    std::shared_ptr<index::DB> db;
    ~CloseCatalog() { db->Close(); }
  } close_catalog{*db};
  if (Error e = (*db)->Migrate(Context::Background())) return e;

  auto updater = newUpdater(*cfg, *db, logger);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kCommandTimeout);
  // Ending the context on return also takes its entry out of the deadline timer, rather than
  // leaving it queued for up to 35 minutes.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // The state is loaded before the snapshot below is taken, since the output and the enabled test
  // use that snapshot.
  updater->LoadState(ctx);
  const selfupdate::State st = updater->State();
  out << fmt::format("Çalışan sürüm: {}\nKanal: {}\nBildirim adresi: {}\n", st.CurrentVersion, st.Channel,
                     orDash(st.ManifestURL));
  // Flushed so that these lines show before a check or download that may take long.
  out.flush();
  if (!st.Enabled) return Error::New("güncelleme kapalı: " + st.Reason);

  if (*check) {
    selfupdate::CheckResult r = updater->Check(ctx);
    if (r.Err) return r.Err;
    if (r.Available) {
      out << fmt::format("Yeni sürüm var: {}\n", r.Manifest->Version);
      if (!r.Manifest->Notes.empty()) out << fmt::format("Notlar: {}\n", r.Manifest->Notes);
      out << "Kurmak için: zelvora.exe update --now\n";
    } else {
      out << r.Message << "\n";
    }
    out.flush();
    return Error();
  }

  auto r = updater->ApplyNow(ctx);
  if (!r) return r.error();
  // Nothing installed is not an error here: the note gives the reason and the command succeeds.
  if (!r->Applied) {
    out << r->Note << "\n";
  } else {
    out << fmt::format("Güncellendi: {} → {}\n", r->FromVersion, r->ToVersion);
    if (r->Restarting) {
      out << "Hizmet birkaç saniye içinde yeniden başlatılacak.\n";
    } else {
      out << "Yeni ikili yerine kondu. Etkin olması için hizmeti yeniden başlatın:\n"
             "  zelvora.exe stop && zelvora.exe start\n";
      if (!r->Note.empty()) out << "Not: " << r->Note << "\n";
    }
  }
  out.flush();
  return Error();
}

}  // namespace zelvora::app
