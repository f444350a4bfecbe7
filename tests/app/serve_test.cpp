/*
 * Checks how a configuration becomes the options of the scanner, the media code and the agent, and
 * how serve starts and stops. The conversion tests fill a Config, call one function and compare
 * fields, so they need no files or open database. The serve tests run a start over a temporary
 * tree and follow it through the records in a CaptureSink. Order matters there: the preview folder
 * comes before the catalog, and a pending update must be stored before serve runs.
 */
#include "app/serve.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/runtime.h"
#include "testing/log_capture.h"
#include "testing/temp_tree.h"

namespace zelvora::app {
namespace {

using testing::CaptureSink;

// Zero counts as a multiple, so the first state is logged as well. Of the seven counts only 0,
// 5000 and 10000 leave no remainder; at 5000 the added figure is 5000 / 2 = 2500.
TEST(ScanProgressLogger, LogsOnlyOnMultiplesOf5000) {
  auto sink = std::make_shared<CaptureSink>();
  auto progress = scanProgressLogger(Logger(sink, LogLevel::Info));
  for (int64_t scanned : {0, 500, 4999, 5000, 5500, 10000, 12000}) {
    index::ScanState st;
    st.Scanning = true;
    st.Scanned = scanned;
    st.Added = scanned / 2;
    st.Updated = 7;
    progress(st);
  }
  auto records = sink->records();
  // Must stop the test on a mismatch, because the loop below indexes want by the number of
  // records.
  ASSERT_EQ(records.size(), 3u);
  const char* want[] = {
      "level=INFO msg=\"tarama sürüyor\" taranan=0 eklenen=0 güncellenen=7\n",
      "level=INFO msg=\"tarama sürüyor\" taranan=5000 eklenen=2500 güncellenen=7\n",
      "level=INFO msg=\"tarama sürüyor\" taranan=10000 eklenen=5000 güncellenen=7\n",
  };
  for (size_t i = 0; i < records.size(); ++i) EXPECT_TRUE(records[i].ends_with(want[i])) << records[i];
}

TEST(ScanOptionsFromConfig, CopiesRootsAndExcludesTheCatalogAndPreviews) {
  config::Config cfg = config::Defaults();
  cfg.Roots = {{"a", "Birinci", "/arsiv/a"}, {"b", "İkinci", "/arsiv/b"}};
  cfg.DBPath = "veri/zelvora.db";
  cfg.ThumbsDir = "/onizleme";
  cfg.Scan.InitialWorkers = 7;
  cfg.Scan.IgnoreExt = {".tmp"};
  cfg.Scan.IgnoreDirs = {"Çöp"};
  auto o = scanOptions(cfg, Logger());
  ASSERT_EQ(o.Roots.size(), 2u);
  EXPECT_EQ(o.Roots[1].ID, "b");
  EXPECT_EQ(o.Roots[1].Label, "İkinci");
  EXPECT_EQ(o.Roots[1].Path, "/arsiv/b");
  EXPECT_EQ(o.Workers, 7);
  EXPECT_EQ(o.BatchSize, 0);
  EXPECT_EQ(o.IgnoreExt, std::vector<std::string>{".tmp"});
  EXPECT_EQ(o.IgnoreDirs, std::vector<std::string>{"Çöp"});
  // The two side files are DBPath plus -wal and -shm, the names SQLite uses beside a database in
  // WAL mode. Listing them and the preview folder keeps a scan from indexing files the program
  // itself writes when they lie under a root.
  EXPECT_EQ(o.ExcludePaths, (std::vector<std::string>{"veri/zelvora.db", "veri/zelvora.db-wal",
                                                       "veri/zelvora.db-shm", "/onizleme"}));
  EXPECT_TRUE(o.OnProgress);
}

TEST(MediaOptionsFromConfig, CopiesTheSettingsAsWritten) {
  config::Config cfg = config::Defaults();
  cfg.Roots = {{"a", "Birinci", "/arsiv/a"}};
  cfg.ThumbsDir = "onizleme";
  cfg.FFmpeg = "/opt/ffmpeg/bin/ffmpeg";
  cfg.FFprobe = "ffprobe";
  cfg.Transcode = {3, 28, 720, "96k"};
  cfg.Cleanup = {false, "2h", "3h"};
  // A null handle is enough here: only the shared pointer's identity is compared.
  auto db = std::make_shared<index::DB>(nullptr, "x");
  auto o = mediaOptions(cfg, db, Logger());
  EXPECT_EQ(o.DB, db);
  ASSERT_EQ(o.Roots.size(), 1u);
  EXPECT_EQ(o.Roots[0].Path, "/arsiv/a");
  EXPECT_EQ(o.ThumbsDir, "onizleme");
  EXPECT_EQ(o.FFmpeg, "/opt/ffmpeg/bin/ffmpeg");
  EXPECT_EQ(o.FFprobe, "ffprobe");
  EXPECT_EQ(o.Transcode.Workers, 3);
  EXPECT_EQ(o.Transcode.CRF, 28);
  EXPECT_EQ(o.Transcode.MaxHeight, 720);
  EXPECT_EQ(o.Transcode.AudioBitrate, "96k");
  EXPECT_EQ(o.SweepInterval, std::chrono::seconds(30));
  EXPECT_EQ(o.PollInterval, Duration::zero());
  EXPECT_FALSE(o.Cleanup.Enabled);
  // The strings "2h" and "3h" arrive parsed as durations, and are kept even though cleanup is
  // disabled.
  EXPECT_EQ(o.Cleanup.Interval, std::chrono::hours(2));
  EXPECT_EQ(o.Cleanup.MinAge, std::chrono::hours(3));
  EXPECT_TRUE(o.Logger.has_value());
}

TEST(AgentOptionsFromConfig, PassesOnlyWhatTheAgentIsGiven) {
  config::Config cfg = config::Defaults();
  cfg.Tunnel = {true, " wss://relay.example/agent?x=1", "0123456789abcdef-anahtar"};
  http::Runtime runtime(1);
  auto sink = std::make_shared<CaptureSink>();
  auto o = agentOptions(cfg, Logger(sink, LogLevel::Info), runtime);
  EXPECT_EQ(o.URL, " wss://relay.example/agent?x=1") << "the address goes as written";
  EXPECT_EQ(o.Token, "0123456789abcdef-anahtar");
  EXPECT_EQ(o.Version, ZELVORA_VERSION);
  ASSERT_TRUE(o.Logger.has_value());
  // Writing through the copied logger shows that it reaches the sink passed in, which has_value
  // alone would not.
  o.Logger->Info("kayıt");
  EXPECT_EQ(sink->records().size(), 1u);
  // The options hold a plain pointer to the caller's runtime, so the runtime must outlive their
  // use.
  EXPECT_EQ(o.Runtime, &runtime);
  EXPECT_FALSE(o.Handler) << "the handler is set just before Run";
  EXPECT_EQ(o.MinBackoff.count(), 0);
  EXPECT_EQ(o.MaxBackoff.count(), 0);
  EXPECT_EQ(o.PingInterval.count(), 0);
  EXPECT_EQ(o.PingTimeout.count(), 0);
  EXPECT_EQ(o.HandshakeTimeout.count(), 0);
  EXPECT_FALSE(o.HTTPClient.has_value());
  EXPECT_FALSE(o.Now);
}

TEST(Serve, UnusablePreviewFolderFailsBeforeTheCatalogIsOpened) {
  testing::TempTree dir;
  dir.File("arsiv/a.jpg", "x");
  dir.File("engel", "a file where a folder should be");
  config::Config cfg = config::Defaults();
  cfg.Roots = {{"arsiv", "Arşiv", dir.Path("arsiv")}};
  // engel is a regular file, so no folder can be created beneath it and serve has to fail at this
  // step.
  cfg.ThumbsDir = dir.Path("engel/onizleme");
  cfg.DBPath = dir.Path("katalog/zelvora.db");
  cfg.APISecret = "0123456789abcdef0123";

  auto sink = std::make_shared<CaptureSink>();
  Error err = serve(Context::Background(), cfg, Logger(sink, LogLevel::Info));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("önizleme klasörü oluşturulamadı (" + cfg.ThumbsDir + "): mkdir "))
      << err.text();
  EXPECT_FALSE(std::filesystem::exists(dir.Path("katalog"))) << "the catalog was opened";
  auto records = sink->records();
  // The start line is the single record: the failure is returned to the caller and not logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("msg=\"zelvora başlıyor\" sürüm=" ZELVORA_VERSION " özet="), std::string::npos);
}

TEST(Serve, LogsTheBootCheckOfAPendingUpdate) {
  testing::TempTree dir;
  dir.Dir("arsiv");
  config::Config cfg = config::Defaults();
  cfg.Roots = {{"arsiv", "Arşiv", dir.Path("arsiv")}};
  cfg.ThumbsDir = dir.Path("onizleme");
  cfg.DBPath = dir.Path("katalog/zelvora.db");
  cfg.APISecret = "0123456789abcdef0123";
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  cfg.Listen = "127.0.0.1:0";
  cfg.Update.Enabled = false;
  {
    auto db = index::DB::Open(cfg.DBPath);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE((*db)->Migrate(Context::Background()));
    // An update to a version this process is not: the script has already
    // put the previous executable back.
    ASSERT_FALSE((*db)->SetMeta(Context::Background(), "update_pending", R"({"from":"0.9.0","to":"9.9.9","at":1})"));
    (*db)->Close();
  }
  // Serves until it listens, then stops.
  struct StopWhenServing : CaptureSink {
    CancelFunc stop;
    void Write(std::string_view record) override {
      // Stores the record before stopping, so the listening line itself is kept.
      CaptureSink::Write(record);
      if (record.find("msg=\"HTTP dinleniyor\"") != std::string_view::npos) stop();
    }
  };
  auto serveOnce = [&](const std::shared_ptr<StopWhenServing>& sink) {
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    // Set before serve starts, since the sink calls stop from inside a log write.
    sink->stop = stop;
    Error served = serve(ctx, cfg, Logger(sink, LogLevel::Info));
    EXPECT_FALSE(served) << served.text();
  };

  auto sink = std::make_shared<StopWhenServing>();
  serveOnce(sink);
  const std::string log = sink->all();
  EXPECT_NE(log.find("level=INFO msg=\"güncelleme açılış denetimi\" sonuç=rolled_back önceki=9.9.9 şimdiki=" ZELVORA_VERSION
                     " not=\"yedek ikili yok, geri alma daha önce yapılmış\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"otomatik güncelleme kapalı\""), std::string::npos) << log;

  // The record is settled: the next start has nothing to report.
  auto again = std::make_shared<StopWhenServing>();
  // A fresh sink over the same database, so only records of the second start are searched.
  serveOnce(again);
  EXPECT_EQ(again->all().find("güncelleme açılış denetimi"), std::string::npos) << again->all();
}

}  // namespace
}  // namespace zelvora::app
