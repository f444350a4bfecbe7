// Thumbnail benchmark: the whole job path against vipsthumbnail.
//
//   bench_thumbs [--data DIR] [--runs N]
//
// 24 JPEGs of 4000 x 3000 are made once with ffmpeg's test source under
// bench/data/thumbs/ and reused. In the same run, taking turns, --runs times
// (3 by default):
//   (a) zelvora: a child process opens a fresh catalog holding the 24 files,
//       builds the media manager as the service does and runs it; the time
//       counted is from the first Enqueue of a "thumb" job to the moment the
//       last of the 24 rows records its thumbnail (queue -> workers -> JPEG
//       on disk -> row updated). The child's peak resident memory is read
//       by the parent when it ends;
//   (b) `vipsthumbnail -s 400` on the same 24 files, as one process, timed
//       from start to exit, writing quality-80 JPEGs like ours.
// The best time of each side counts. Targets: at least 1.0x vipsthumbnail's
// images per second, peak memory of the child at most 300 MB. The last line
// is the verdict.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "index/db.h"
#include "index/db_internal.h"
#include "media/manager.h"
#include "platform/command.h"
#include "platform/process.h"

namespace {

using namespace zelvora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kImages = 24;
constexpr double kSpeedTarget = 1.0;
constexpr double kPeakTargetMB = 300;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_thumbs: %s\n", msg.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string tool(std::string_view name) {
  auto [path, reason] = media::Manager::resolveTool(name);
  if (path.empty()) die(reason);
  return path;
}

void run(const std::string& prog, std::vector<std::string> args) {
  platform::Command c;
  c.path = prog;
  c.args = std::move(args);
  std::string err;
  c.stderr_sink = [&](std::string_view chunk) { err += chunk; };
  if (auto r = platform::RunCommand(Context::Background(), c); !r) die(r.error().text() + "\n" + err);
}

std::vector<std::string> images(const std::string& dir) {
  std::vector<std::string> out;
  for (int i = 1; i <= kImages; ++i) out.push_back(fmt::format("{}/foto{:02}.jpg", dir, i));
  return out;
}

void generate(const std::string& dir) {
  if (fs::exists(fmt::format("{}/foto{:02}.jpg", dir, kImages))) return;
  fs::create_directories(dir);
  std::fprintf(stderr, "generating %d JPEGs of 4000x3000 under %s\n", kImages, dir.c_str());
  run(tool("ffmpeg"), {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=4000x3000:rate=1", "-frames:v", std::to_string(kImages), "-q:v", "3",
                       dir + "/foto%02d.jpg"});
}

// The child's side: the job path on a fresh catalog in work. Prints the
// seconds it took on standard output.
int zelvoraSide(const std::string& data, const std::string& work) {
  fs::remove_all(work);
  auto db = index::DB::Open(work + "/katalog.db");
  if (!db) die(db.error().text());
  if (Error err = (*db)->Migrate(Context::Background())) die(err.text());
  std::vector<index::File> files;
  {
    auto conn = index::PoolOf(**db)->Acquire(Context::Background());
    if (!conn) die(conn.error().text());
    auto st = (*conn)->Prepare(
        "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at) "
        "VALUES ('bench', ?, ?, '.jpg', 'image', ?, 1700000000, 1)");
    for (const auto& path : images(data)) {
      const std::string name = fs::path(path).filename();
      st->Reset();
      st->ClearBindings();
      if (Error err = st->BindAll(name, name, static_cast<int64_t>(fs::file_size(path))).Exec()) die(err.text());
    }
  }
  for (int64_t id = 1; id <= kImages; ++id) files.push_back(*(*db)->Get(Context::Background(), id));

  media::Options o;
  o.DB = *db;
  o.Roots = {{"bench", "Bench", data}};
  o.ThumbsDir = work + "/onizleme";
  o.FFmpeg = "ffmpeg";
  o.FFprobe = "ffprobe";
  o.Logger = Logger(NewFdSink(2), LogLevel::Warn);
  auto m = media::Manager::New(o);
  if (!m) die(m.error().text());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&] { (*m)->Run(ctx); });

  const auto start = Clock::now();
  for (const auto& f : files) {
    if (auto job = (*m)->Enqueue(Context::Background(), "thumb", f); !job) die(job.error().text());
  }
  // Done when every row names its thumbnail.
  auto conn = index::PoolOf(**db)->Acquire(Context::Background());
  auto st = (*conn)->Prepare("SELECT COUNT(*) FROM files WHERE thumb IS NOT NULL");
  for (;;) {
    st->Reset();
    auto row = st->Step();
    if (!row) die(row.error().text());
    if (st->Int64(0) == kImages) break;
    if (seconds(Clock::now() - start) > 300) die("thumbnails did not appear within 5 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double took = seconds(Clock::now() - start);
  st = index::Stmt();
  conn = index::PooledConn();
  cancel();
  runner.join();
  auto stats = (*m)->QueueStats(Context::Background());
  if (!stats || stats->Error != 0) die("some thumbnail jobs failed");
  std::printf("%.6f\n", took);
  return 0;
}

struct ChildResult {
  double wall = 0;      // whole process
  double reported = 0;  // what it printed (zelvora: the job path)
  double peak_mb = 0;
};

ChildResult runChild(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) die("pipe");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  ChildResult r;
  r.wall = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(fmt::format("{} failed", argv[0]));
  r.reported = text.empty() ? r.wall : std::atof(text.c_str());
  r.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = std::string(ZV_SOURCE_DIR) + "/bench/data/thumbs";
  int runs = 3;
  std::string child_work;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--child" && i + 1 < argc) {
      child_work = argv[++i];
    } else {
      die("usage: bench_thumbs [--data DIR] [--runs N]");
    }
  }
  if (!child_work.empty()) return zelvoraSide(data, child_work);

  generate(data);
  const std::string self = platform::ExePath();
  const std::string vipsthumbnail = tool("vipsthumbnail");
  const std::string work = fs::temp_directory_path() / fmt::format("zelvora-bench-thumbs-{}", getpid());
  std::vector<std::string> reference = {vipsthumbnail, "-s", "400", "-o", work + "/vips/%s.jpg[Q=80]"};
  for (const auto& p : images(data)) reference.push_back(p);

  ChildResult best_ours{1e9, 1e9, 0}, best_ref{1e9, 1e9, 0};
  double peak = 0;
  for (int r = 0; r < runs; ++r) {
    // Turns alternate which side goes first.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        ChildResult c = runChild({self, "--data", data, "--child", work + "/zelvora"});
        peak = std::max(peak, c.peak_mb);
        if (c.reported < best_ours.reported) best_ours = c;
      } else {
        fs::remove_all(work + "/vips");
        fs::create_directories(work + "/vips");
        ChildResult c = runChild(reference);
        if (c.reported < best_ref.reported) best_ref = c;
      }
    }
    std::fprintf(stderr, "run %d: best so far zelvora %.3f s (process %.3f s), vipsthumbnail %.3f s\n", r + 1,
                 best_ours.reported, best_ours.wall, best_ref.reported);
  }
  fs::remove_all(work);

  const double ours_ips = kImages / best_ours.reported, ref_ips = kImages / best_ref.reported;
  const double ratio = ours_ips / ref_ips;
  fmt::print("images: {} JPEGs of 4000x3000 ({}), best of {} runs\n", kImages, data, runs);
  fmt::print("zelvora job path     {:7.3f} s  {:6.2f} images/s  (whole child process {:.3f} s)\n", best_ours.reported,
             ours_ips, best_ours.wall);
  fmt::print("vipsthumbnail -s 400 {:7.3f} s  {:6.2f} images/s  (peak RSS {:.1f} MB)\n", best_ref.reported, ref_ips,
             best_ref.peak_mb);
  fmt::print("peak RSS of the media manager's process {:.1f} MB (target at most {:.0f} MB)\n", peak, kPeakTargetMB);
  const bool ok = ratio >= kSpeedTarget && peak <= kPeakTargetMB;
  fmt::print("verdict: {} ({:.2f}x vipsthumbnail's images per second, target {:.1f}x; peak {:.0f} MB of {:.0f} MB)\n",
             ok ? "PASS" : "FAIL", ratio, kSpeedTarget, peak, kPeakTargetMB);
  return ok ? 0 : 1;
}
