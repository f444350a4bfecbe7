// The manager's construction, tool discovery, status and the run of its
// background tasks.
#include "media/manager.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "media/image.h"
#include "platform/fs.h"
#include "platform/look_path.h"
#include "platform/path.h"
#include "platform/process.h"

namespace zelvora::media {

using namespace std::chrono_literals;

// Builds a manager from its options, replacing unusable settings with defaults, and runs its
// background threads until the context ends. New finds the tools and fixes the settings that the
// workers later read; Run requeues interrupted jobs, starts the threads and blocks. A worker takes
// jobs through ProcessNext and, when none is left, sleeps on its kind's wake channel until Enqueue
// signals it or the next poll tick comes. The sweep feeds the same queue.
const Error ErrToolMissing = Error::New("ffmpeg/ffprobe bulunamadı");
const Error ErrUnsupported = Error::New("bu dosya türü için desteklenmiyor");
const Error ErrJobNotFound = Error::New("iş bulunamadı");

namespace {

constexpr int kDefaultCRF = 23;
constexpr int kMinHeight = 144;
constexpr int kDefaultMaxHeight = 1080;
constexpr std::string_view kDefaultAudioBitrate = "128k";
constexpr Duration kDefaultPoll = 1s;

}  // namespace

// Gives {path, ""} or {"", reason}. An empty path marks the tool as absent, and the reason
// reappears in the log, in Status and in canQueue's refusals.
std::pair<std::string, std::string> Manager::resolveTool(std::string_view value) {
  const std::string v(TrimSpace(value));
  if (v.empty()) return {"", "yapılandırmada yol verilmedi"};
  auto found = platform::LookPath(v);
  if (!found) return {"", found.error().text()};
  return {*found, ""};
}

Result<std::shared_ptr<Manager>> Manager::New(Options opts) {
  if (!opts.DB) return Fail(Error::New("media: veritabanı verilmedi"));
  if (TrimSpace(opts.ThumbsDir).empty()) return Fail(Error::New("media: önizleme klasörü (thumbs_dir) boş"));
  auto abs = platform::AbsPath(opts.ThumbsDir);
  if (!abs) {
    return Fail(Error::WithCause(
        fmt::format("media: önizleme klasörü çözülemedi ({}): {}", opts.ThumbsDir, abs.error().text()), abs.error()));
  }
  if (Error err = platform::MkdirAll(*abs)) {
    return Fail(Error::WithCause(fmt::format("media: önizleme klasörü oluşturulamadı ({}): {}", *abs, err.text()), err));
  }
  // The workers decode pictures, so libvips must be running before a manager exists.
  if (Error err = InitImaging()) return Fail(err);

  auto m = std::make_shared<Manager>();
  m->db_ = std::move(opts.DB);
  m->thumbsDir_ = *abs;
  m->log_ = opts.Logger ? *opts.Logger : DefaultLogger();
  m->tc_ = opts.Transcode;
  if (m->tc_.Workers <= 0) m->tc_.Workers = 1;
  // A CRF of 0 is kept; only a negative one means the default.
  if (m->tc_.CRF < 0) m->tc_.CRF = kDefaultCRF;
  // Too small a height becomes 1080, not 144.
  if (m->tc_.MaxHeight < kMinHeight) m->tc_.MaxHeight = kDefaultMaxHeight;
  if (TrimSpace(m->tc_.AudioBitrate).empty()) m->tc_.AudioBitrate = kDefaultAudioBitrate;
  if (m->tc_.Threads <= 0) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // One core is left over and the rest are shared: 8 cores and 2 workers give 7 / 2 = 3 threads
    // each. An unknown core count is reported as 0, and max lifts the result to 1. Workers must
    // already be at least 1 here, as it divides.
    m->tc_.Threads = std::max(1, (cores - 1) / m->tc_.Workers);
  }
  m->poll_ = opts.PollInterval > Duration::zero() ? opts.PollInterval : kDefaultPoll;
  m->sweep_ = opts.SweepInterval;
  m->cleanup_ = opts.Cleanup;
  m->roots_ = index::RootSet(std::move(opts.Roots));

  std::tie(m->ffmpeg_, m->ffmpegErr_) = resolveTool(opts.FFmpeg);
  std::tie(m->ffprobe_, m->ffprobeErr_) = resolveTool(opts.FFprobe);
  if (m->ffmpeg_.empty()) {
    m->log_.Warn("ffmpeg bulunamadı — video önizleme ve sıkıştırma kapalı", {{"sebep", m->ffmpegErr_}});
  }
  if (m->ffprobe_.empty()) {
    m->log_.Warn("ffprobe bulunamadı — süre/çözünürlük çıkarımı sınırlı", {{"sebep", m->ffprobeErr_}});
  }
  return m;
}

media::Status Manager::Status() const {
  media::Status s;
  s.FFmpeg = HasFFmpeg();
  s.FFprobe = HasFFprobe();
  s.Workers = tc_.Workers;
  s.ThumbWorkers = kThumbWorkers;
  if (!HasFFmpeg()) s.Problems.push_back("ffmpeg yok (" + ffmpegErr_ + "): video önizleme ve sıkıştırma kapalı");
  if (!HasFFprobe()) s.Problems.push_back("ffprobe yok (" + ffprobeErr_ + "): video/ses süresi çıkarılamıyor");
  return s;
}

Manager::wakeChannel& Manager::channel(std::string_view kind) {
  return kind == kKindTranscode ? transcodeWake_ : thumbWake_;
}

void Manager::wake(std::string_view kind) {
  wakeChannel& ch = channel(kind);
  {
    // Setting the flag under the lock keeps a worker that has just checked it from going to sleep
    // and missing the notice.
    std::lock_guard lk(ch.mu);
    ch.signal = true;
  }
  ch.cv.notify_one();
}

// True when a signal was consumed, false on a timeout or an ended context. Signals don't add up:
// several wakes before a wait count as one, which is enough because a woken worker drains the
// queue.
bool Manager::waitForWork(const Context& ctx, std::string_view kind, Clock::time_point until) {
  wakeChannel& ch = channel(kind);
  std::unique_lock lk(ch.mu);
  ctx.WaitUntil(lk, ch.cv, until, [&] { return ch.signal; });
  if (!ch.signal) return false;
  ch.signal = false;
  return true;
}

void Manager::worker(const Context& ctx, std::string_view kind) {
  // A ticker: one tick every poll interval; a tick missed while busy makes
  // the next wait return at once.
  Clock::time_point next_tick = Clock::now() + poll_;
  while (!ctx.Done()) {
    auto [claimed, err] = ProcessNext(ctx, kind);
    if (err && !ctx.Done()) log_.Error("kuyruk işlenemedi", {{"tür", kind}, {"hata", err}});
    // After a job the next is claimed without waiting. A failed claim does wait, so a failing
    // database isn't queried in a tight loop.
    if (claimed && !ctx.Done()) continue;
    waitForWork(ctx, kind, next_tick);
    if (const auto now = Clock::now(); now >= next_tick) {
      // Skips missed ticks but keeps the rhythm: with a 1 s poll, a tick due at 10.0 and now 12.3,
      // it adds 2 + 1 polls, giving 13.0.
      next_tick += poll_ * ((now - next_tick) / poll_ + 1);
    }
  }
}

void Manager::sweepLoop(const Context& ctx) {
  // Starting at now makes the first sweep run at once.
  Clock::time_point next = Clock::now();
  for (;;) {
    auto n = SweepPending(ctx);
    if (!n && !ctx.Done()) {
      log_.Error("önizleme süpürmesi başarısız", {{"hata", n.error()}});
    } else if (n && *n > 0) {
      log_.Info("önizleme kuyruğa alındı", {{"adet", *n}});
    }
    const auto now = Clock::now();
    next += sweep_ * ((now - next) / sweep_ + 1);
    if (!ctx.SleepFor(next - now)) return;
  }
}

void Manager::Run(const Context& ctx) {
  // Must precede the workers, or a job one of them had just claimed could be put back in the
  // queue.
  if (auto n = ResetRunning(ctx); !n) {
    log_.Error("yarım kalan işler kuyruğa döndürülemedi", {{"hata", n.error()}});
  } else if (*n > 0) {
    log_.Info("yarım kalan işler kuyruğa döndürüldü", {{"adet", *n}});
  }
  std::vector<std::thread> tasks;
  // Every task is background work: its thread, the libvips threads it
  // starts and the tools it runs yield to the service's requests.
  auto start = [&](std::function<void()> fn) {
    // If a thread can't start, the tasks already running carry on; letting the exception out would
    // destroy joinable threads and end the process.
    try {
      tasks.emplace_back([fn = std::move(fn)] {
        platform::LowerThreadPriority();
        fn();
      });
    } catch (const std::exception& e) {
      log_.Error("medya görevi başlatılamadı", {{"hata", std::string(e.what())}});
    }
  };
  for (int i = 0; i < kThumbWorkers; ++i) start([this, ctx] { worker(ctx, kKindThumb); });
  for (int i = 0; i < tc_.Workers; ++i) start([this, ctx] { worker(ctx, kKindTranscode); });
  if (sweep_ > Duration::zero()) start([this, ctx] { sweepLoop(ctx); });
  if (cleanup_.Enabled) start([this, ctx] { cleanupLoop(ctx); });
  // The tasks hold a plain this, so Run doesn't return before they have all ended.
  for (auto& t : tasks) t.join();
}

}  // namespace zelvora::media
