// Scanner benchmark on a generated archive tree.
//
//   bench_scan [--data DIR] [--runs N] [--million] [--scattered] [--workers N] [--profile first|rescan]
//
// The tree (200,000 files in about 4,000 nested folders, Turkish and ASCII
// names, sparse files of varied sizes) is made once under bench/data/ and
// reused. As in a real archive, the files of a folder were made around the
// same time (a folder's base date plus minutes); --scattered uses a tree whose
// modification times are spread at random instead, the worst case for the
// catalog's (kind, mtime) index, which every batch then touches all over. In
// the same run it measures:
//   (a) the first scan into an empty catalog, against a reference made of
//       `find -printf '%s %T@ %p\n'` over the tree plus a bulk insert of the
//       same rows into the catalog's tables, indexes and full-text triggers
//       (without the counters and the list and search indexes the scanner
//       keeps on top, so that their cost shows) in one transaction with the
//       sqlite3 command-line tool;
//   (b) a rescan of the unchanged tree, against `find -printf` alone.
// With --million it also scans a generated tree of 1,000,000 files in a child
// process and reports the child's peak resident memory. The million-file and
// the --scattered trees are removed after use; the default tree is kept.
// Each side runs --runs times (3 by default), interleaved, and the best time
// counts. Beside wall time each figure has its CPU time (user + system, of
// this process for our scans and of the child processes for the reference),
// which a machine shared with other work disturbs far less; the verdict is
// on wall time, as the targets are set for an idle machine. Targets: (a) at
// most 1.5x, (b) at most 1.0x, peak memory under 150 MB. The last line is the
// verdict. --profile runs only our side of (a) or (b), once, for a profiler
// (perf record -g bench_scan --profile first).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/db.h"
#include "index/kind.h"
#include "index/scanner.h"
#include "index/schema.h"

namespace {

using namespace zelvora;
using namespace zelvora::index;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kInitialTarget = 1.5;
constexpr double kRescanTarget = 1.0;
constexpr double kPeakTargetMB = 150;
constexpr int kGeneration = 2;  // bump when the generated tree changes

const std::vector<std::string> kTop = {"2018", "2019", "2020", "2021", "2022", "Tatil", "Düğün", "Doğum Günü",
                                       "İş Belgeleri", "Aile", "Çocuklar", "Şehir Turu", "Yaz Kampı", "Okul",
                                       "Projects", "Scans", "Camera Uploads", "Müzik", "Kayıtlar", "Drone"};
const std::vector<std::string> kMid = {"01-Ocak", "02-Şubat", "03-Mart", "04-Nisan", "05-Mayıs",
                                       "İstanbul", "İzmir", "Kapadokya", "raw", "export"};
const std::vector<std::string> kLow = {"gün 1", "gün 2", "gün 3", "sabah", "akşam", "gece", "tören",
                                       "yemek", "plaj", "yürüyüş", "edited", "originals", "selected", "misc",
                                       "Ağaçlar", "Işıklar", "Özel", "Üsküdar", "Şelale", "Çarşı"};
const std::vector<std::string> kWords = {"deniz", "güneş", "kumsal", "dağ", "orman", "ışık", "gece", "şehir",
                                         "köprü", "çiçek", "kar", "yağmur", "IMG", "DSC", "beach", "sunset",
                                         "party", "family", "report", "scan"};
const std::vector<std::string> kExts = {".jpg", ".JPG", ".jpeg", ".png", ".heic", ".cr2", ".mp4", ".MOV",
                                        ".mkv", ".mp3", ".wav", ".flac", ".pdf", ".docx", ".txt", ""};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

// Makes (or reuses) a tree of 4,000 leaf folders with files_per_leaf files
// each; with scattered, modification times are random over 12 years.
void makeTree(const std::string& dir, int files_per_leaf, bool scattered) {
  // The marker sits beside the tree, so that the scans do not count it.
  const std::string marker = dir + ".complete-" + std::to_string(kGeneration);
  if (fs::exists(marker)) return;
  std::fprintf(stderr, "generating %d files under %s\n", 4000 * files_per_leaf, dir.c_str());
  const auto start = Clock::now();
  fs::remove_all(dir);
  std::mt19937_64 rng(42);
  int n = 0;
  for (const auto& top : kTop) {
    for (const auto& mid : kMid) {
      for (const auto& low : kLow) {
        const std::string leaf = fmt::format("{}/{}/{}/{}", dir, top, mid, low);
        fs::create_directories(leaf);
        const time_t folder_time = 1'300'000'000 + static_cast<time_t>(rng() % 400'000'000);
        for (int i = 0; i < files_per_leaf; ++i, ++n) {
          const std::string name = fmt::format("{}/{}_{:06}{}", leaf, kWords[rng() % kWords.size()], n,
                                               kExts[rng() % kExts.size()]);
          const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) die("create " + name);
          if (ftruncate(fd, static_cast<off_t>(rng() % (8 << 20))) != 0) die("truncate " + name);
          const time_t mtime = scattered ? 1'300'000'000 + static_cast<time_t>(rng() % 400'000'000)
                                         : folder_time + i * 60 + static_cast<time_t>(rng() % 60);
          const struct timespec ts[2] = {{0, UTIME_OMIT}, {mtime, 0}};
          futimens(fd, ts);
          close(fd);
        }
      }
    }
  }
  std::ofstream(marker) << n << "\n";
  std::fprintf(stderr, "generated in %.1f s\n", seconds(Clock::now() - start));
}

void removeTree(const std::string& dir) {
  fs::remove(dir + ".complete-" + std::to_string(kGeneration));
  fs::remove_all(dir);
}

std::shared_ptr<DB> freshCatalog(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  auto db = DB::Open(path);
  if (!db) die(db.error().text());
  if (Error err = (*db)->Migrate(Context::Background())) die(err.text());
  return *db;
}

// Wall and CPU seconds of one measured step; keepBest keeps each minimum.
struct Took {
  double wall = 1e9, cpu = 1e9;
  void keepBest(const Took& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
  }
};

double cpuSeconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

Took timeCommand(const std::string& cmd) {
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
  return {seconds(Clock::now() - start), cpuSeconds(RUSAGE_CHILDREN) - cpu0};
}

// A catalog with the catalog's own schema only, for the reference insert.
void baseCatalog(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  const std::string sql = std::string(kSchema) + "INSERT INTO meta VALUES ('schema_version', '1');";
  const std::string script = path + ".sql";
  std::ofstream(script) << sql;
  timeCommand(fmt::format("sqlite3 '{}' < '{}'", path, script));
  fs::remove(script);
}

std::string sqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Turns find's lines into one transaction of multi-row inserts with the rows
// the scanner writes.
void writeInsertScript(const std::string& find_out, const std::string& root, const std::string& sql_path) {
  std::ifstream in(find_out);
  std::ofstream out(sql_path);
  out << "PRAGMA synchronous=NORMAL;\nBEGIN;\n";
  std::string line;
  int in_stmt = 0;
  while (std::getline(in, line)) {
    // "<size> <seconds.fraction> <path>"
    const size_t s1 = line.find(' ');
    const size_t s2 = line.find(' ', s1 + 1);
    const std::string size = line.substr(0, s1);
    const std::string mtime = line.substr(s1 + 1, line.find('.', s1 + 1) - s1 - 1);
    const std::string path = line.substr(s2 + 1);
    const std::string rel = path.substr(root.size() + 1);
    const std::string name = rel.substr(rel.rfind('/') + 1);
    const std::string ext = extOf(name);
    out << (in_stmt == 0 ? "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES\n" : ",\n")
        << "('arsiv'," << sqlText(rel) << "," << sqlText(name) << "," << sqlText(ext) << ","
        << sqlText(KindForExt(ext)) << "," << size << "," << mtime << ",1700000000,0)";
    if (++in_stmt == 500) {
      out << ";\n";
      in_stmt = 0;
    }
  }
  if (in_stmt != 0) out << ";\n";
  out << "COMMIT;\n";
}

int g_workers = 0;  // --workers; 0 keeps the scanner's default

ScanOptions scanOptions(const std::string& tree) {
  ScanOptions o;
  o.Roots = {{"arsiv", "Arşiv", tree}};
  o.Workers = g_workers;
  return o;
}

Took timeScan(const std::shared_ptr<DB>& db, const std::string& tree, ScanState* out) {
  Scanner sc(db, scanOptions(tree));
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto [st, err] = sc.Run(Context::Background());
  const Took t{seconds(Clock::now() - start), cpuSeconds(RUSAGE_SELF) - cpu0};
  if (err) die("scan: " + err.text());
  if (out) *out = st;
  return t;
}

struct Peak {
  double mb = 0;
  double initial_s = 0;
  double rescan_s = 0;
};

// Scans a million-file tree in a child process (first scan, then a rescan)
// and reads the child's peak resident memory.
Peak millionScan(const std::string& tree, const std::string& db_path) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    auto db = freshCatalog(db_path);
    double t[2];
    ScanState st;
    t[0] = timeScan(db, tree, &st).wall;
    if (st.Added != 1'000'000) _exit(2);
    t[1] = timeScan(db, tree, &st).wall;
    if (st.Unchanged != 1'000'000) _exit(3);
    if (write(fds[1], t, sizeof t) != sizeof t) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  double t[2] = {0, 0};
  const bool got = read(fds[0], t, sizeof t) == sizeof t;
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("million-file scan failed");
  return {static_cast<double>(ru.ru_maxrss) / 1024.0, t[0], t[1]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = std::string(ZV_SOURCE_DIR) + "/bench/data";
  int runs = 3;
  bool million = false;
  bool scattered = false;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--million") {
      million = true;
    } else if (a == "--workers" && i + 1 < argc) {
      g_workers = std::atoi(argv[++i]);
    } else if (a == "--scattered") {
      scattered = true;
    } else if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_scan [--data DIR] [--runs N] [--million] [--scattered] [--workers N] [--profile first|rescan]\n");
      return 2;
    }
  }
  const std::string tree = data + (scattered ? "/scan-200k-scattered" : "/scan-200k");
  const std::string work = data + "/scan-work";
  makeTree(tree, 50, scattered);
  fs::create_directories(work);
  if (!profile.empty()) {
    // "first" leaves its catalog behind; "rescan" reuses it (or makes it
    // first), so that a profiler attached to "rescan" sees only the rescan.
    const std::string path = work + "/profile.db";
    std::shared_ptr<DB> db;
    if (profile == "rescan" && fs::exists(path)) {
      auto opened = DB::Open(path);
      if (!opened) die(opened.error().text());
      db = *opened;
    } else {
      db = freshCatalog(path);
      if (profile == "rescan") timeScan(db, tree, nullptr);
    }
    const Took t = timeScan(db, tree, nullptr);
    fmt::print("{} scan: {:.3f} s (cpu {:.3f} s)\n", profile, t.wall, t.cpu);
    return 0;
  }
  if (std::system("command -v sqlite3 >/dev/null") != 0) die("the sqlite3 command-line tool is needed");

  const std::string find_out = work + "/find.txt";
  const std::string sql = work + "/insert.sql";
  const std::string find_cmd = fmt::format("find '{}' -type f -printf '%s %T@ %p\\n'", tree);
  timeCommand(find_cmd + " > " + find_out);  // warms the caches both sides use
  writeInsertScript(find_out, tree, sql);

  Took ours_initial, ref_find, ref_insert, ours_rescan, find_alone;
  ScanState first, again;
  for (int r = 0; r < runs; ++r) {
    ref_find.keepBest(timeCommand(find_cmd + " > " + find_out));
    const std::string ref_db = work + "/ref.db";
    baseCatalog(ref_db);
    ref_insert.keepBest(timeCommand(fmt::format("sqlite3 '{}' < '{}'", ref_db, sql)));

    auto db = freshCatalog(work + "/ours.db");
    ours_initial.keepBest(timeScan(db, tree, &first));
    find_alone.keepBest(timeCommand(find_cmd + " > /dev/null"));
    ours_rescan.keepBest(timeScan(db, tree, &again));
    db->Close();
    std::fprintf(stderr, "run %d: best so far: first %.3f / %.3f + %.3f s, rescan %.3f / %.3f s\n", r + 1,
                 ours_initial.wall, ref_find.wall, ref_insert.wall, ours_rescan.wall, find_alone.wall);
  }
  if (first.Added != 200'000 || again.Unchanged != 200'000) {
    die(fmt::format("unexpected counters: added {}, unchanged {}", first.Added, again.Unchanged));
  }

  const double ref_initial = ref_find.wall + ref_insert.wall;
  const double r_initial = ours_initial.wall / ref_initial;
  const double r_rescan = ours_rescan.wall / find_alone.wall;
  const double ref_initial_cpu = ref_find.cpu + ref_insert.cpu;
  fmt::print("tree: {} (200000 files, 4220 folders, {} modification times), best of {} runs\n", tree,
             scattered ? "scattered" : "per-folder", runs);
  fmt::print("(a) first scan     {:7.3f} s   reference {:7.3f} s (find {:.3f} s + sqlite3 insert {:.3f} s)   "
             "ratio {:.2f}x (target {:.1f}x)\n",
             ours_initial.wall, ref_initial, ref_find.wall, ref_insert.wall, r_initial, kInitialTarget);
  fmt::print("    cpu time       {:7.3f} s   reference {:7.3f} s (find {:.3f} s + sqlite3 insert {:.3f} s)   ratio {:.2f}x\n",
             ours_initial.cpu, ref_initial_cpu, ref_find.cpu, ref_insert.cpu, ours_initial.cpu / ref_initial_cpu);
  fmt::print("(b) unchanged scan {:7.3f} s   find -printf {:7.3f} s   ratio {:.2f}x (target {:.1f}x)\n", ours_rescan.wall,
             find_alone.wall, r_rescan, kRescanTarget);
  fmt::print("    cpu time       {:7.3f} s   find -printf {:7.3f} s   ratio {:.2f}x\n", ours_rescan.cpu, find_alone.cpu,
             ours_rescan.cpu / find_alone.cpu);
  bool ok = r_initial <= kInitialTarget && r_rescan <= kRescanTarget;

  if (million) {
    const std::string big = data + "/scan-1m";
    makeTree(big, 250, false);
    timeCommand(fmt::format("find '{}' -type f > /dev/null", big));
    const Peak p = millionScan(big, work + "/million.db");
    // A million files get in the way of every recursive search of the
    // checkout; the tree is made again when asked for.
    removeTree(big);
    fmt::print("(c) 1,000,000 files: peak RSS {:.1f} MB (target < {:.0f} MB); first scan {:.1f} s, rescan {:.1f} s\n",
               p.mb, kPeakTargetMB, p.initial_s, p.rescan_s);
    ok = ok && p.mb < kPeakTargetMB;
  }
  fs::remove_all(work);
  if (scattered) removeTree(tree);
  fmt::print("verdict: {} (first scan {:.2f}x of {:.1f}x, rescan {:.2f}x of {:.1f}x{})\n", ok ? "PASS" : "FAIL",
             r_initial, kInitialTarget, r_rescan, kRescanTarget, million ? ", peak memory checked" : "");
  return ok ? 0 : 1;
}
