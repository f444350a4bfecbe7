// Catalog answers at scale: the signed API requests of the catalog endpoints,
// one client at a time over loopback HTTP, on generated catalogs of
// 20,000 to 2,000,000 files, against the statements the catalog ran before
// its counters and list indexes (the same statements with the plans they had),
// straight on the same database in the same run.
//
//   bench_catalog [--files 20000,200000] [--runs N] [--data DIR]
//
// Each catalog is made once under bench/data/ (rows written directly, the
// earlier schema only) and kept; its first open times the migration that adds
// the counters and indexes to a catalog of an earlier version. Every request
// runs --runs times (21) after two warm-ups, taking turns with the reference;
// the figures are medians of wall time and of CPU time (the whole process:
// the server's threads and the client, which is all this process does). The
// catalog's read cache is off for these, so every answer is read from the
// catalog; a last column gives the median with the cache on (the same request
// again before the catalog changes).
//
// Goals (median, single client): at 200,000 files the table; at
// 1,000,000 and 2,000,000 files twice those; from 20,000 to 200,000 files a
// growth of at most 3x where the table asks for it. The verdict takes the CPU
// medians (wall time on a shared machine mostly measures the neighbours) and
// is the last line.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/server.h"
#include "app/client.h"
#include "http/server.h"
#include "index/db.h"
#include "index/schema.h"

namespace {

using namespace zelvora;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kGeneration = 1;  // bump when the generated rows change
constexpr char kSecret[] = "bench-catalog-secret-0123456789abcdef";
const std::string kRoot = "arsiv";
const std::string kBigFolder = "Buyuk Klasor";  // 8,000 files in 40 subfolders
constexpr int64_t kWordHits = 37'000;           // files whose name holds the word

void die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuNow() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---- the catalog -----------------------------------------------------------

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) die(fmt::format("{}: {}", sql.substr(0, 80), msg));
}

// Rows as a scan of a large archive leaves them: a main root with 90 % of
// the files in year/month/event folders of about 200 files, the 8,000-file
// folder, 30 files directly in the root folder, a second root; 1 % missing;
// the word "deniz" in about 37,000 names of the main root (a fifth of them
// at most).
void generate(const std::string& path, int64_t files) {
  for (const char* sfx : {"", "-wal", "-shm"}) fs::remove(path + sfx);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("open " + path);
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144");
  exec(db, std::string(index::kSchema));
  exec(db, "INSERT INTO meta VALUES ('schema_version', '1'), ('last_scan_ended', '1700000000')");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, 1700000000, ?)",
                     -1, &st, nullptr);
  std::mt19937_64 rng(20240601);
  const double word_share = std::min(0.2, static_cast<double>(kWordHits) / (0.9 * static_cast<double>(files)));
  const char* const words[] = {"tatil", "aile", "kedi", "güneş", "dağ", "orman", "ışık", "şehir", "IMG", "DSC"};
  struct Ext {
    const char* ext;
    const char* kind;
  };
  const Ext exts[] = {{".jpg", "image"}, {".jpg", "image"}, {".png", "image"}, {".heic", "image"}, {".jpg", "image"},
                      {".cr2", "image"}, {".mp4", "video"}, {".mov", "video"}, {".mp3", "audio"}, {".wav", "audio"},
                      {".pdf", "other"}, {".txt", "other"}, {".mp4", "video"}, {".docx", "other"}, {".jpg", "image"},
                      {".jpg", "image"}, {".jpg", "image"}, {".mp4", "video"}, {".flac", "audio"}, {".zip", "other"}};
  const char* const months[] = {"01-Ocak", "02-Şubat", "03-Mart", "04-Nisan", "05-Mayıs", "06-Haziran",
                                "07-Temmuz", "08-Ağustos", "09-Eylül", "10-Ekim", "11-Kasım", "12-Aralık"};
  exec(db, "BEGIN");
  for (int64_t i = 0; i < files; ++i) {
    const bool second = i % 10 == 9;
    std::string root = second ? "ikinci" : kRoot;
    std::string dir;
    const int64_t j = i / 10 * 9 + i % 10;  // the index among the main root's files
    if (second) {
      dir = fmt::format("Belgeler/{:03}/", i / 2000);
    } else if (j < 30) {
      dir = "";
    } else if (j < 8'030) {
      dir = fmt::format("{}/Bölüm {:02}/", kBigFolder, (j - 30) / 200);
    } else {
      const int64_t leaf = (j - 8'030) / 200;
      dir = fmt::format("{}/{}/Etkinlik {:04}/", 2000 + leaf / 240 % 25, months[leaf / 20 % 12], leaf);
    }
    const Ext& e = exts[rng() % std::size(exts)];
    const bool word = !second && std::uniform_real_distribution<double>(0, 1)(rng) < word_share;
    std::string name = fmt::format("{} {}{}", word ? "deniz" : words[rng() % std::size(words)], i, e.ext);
    std::string rel = dir + name;
    const int64_t size = static_cast<int64_t>(std::exp2(10 + static_cast<double>(rng() % 2000) / 100.0));
    const int64_t mtime = 1'262'304'000 + static_cast<int64_t>(rng() % 473'040'000);
    sqlite3_bind_text(st, 1, root.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, rel.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, e.ext, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, e.kind, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 6, size);
    sqlite3_bind_int64(st, 7, mtime);
    sqlite3_bind_int64(st, 8, rng() % 100 == 0 ? 1 : 0);
    if (sqlite3_step(st) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(st);
    if (i % 100'000 == 99'999) {
      exec(db, "COMMIT; BEGIN");
      std::fprintf(stderr, "\r  %lld rows", static_cast<long long>(i + 1));
    }
  }
  exec(db, "COMMIT");
  sqlite3_finalize(st);
  exec(db, fmt::format("INSERT INTO meta VALUES ('bench_catalog', '{}:{}'); PRAGMA wal_checkpoint(TRUNCATE)",
                       kGeneration, files));
  sqlite3_close(db);
  std::fprintf(stderr, "\n");
}

bool generated(const std::string& path, int64_t files) {
  if (!fs::exists(path)) return false;
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM meta WHERE k = 'bench_catalog'", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      ok = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) == fmt::format("{}:{}", kGeneration, files);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

// ---- the reference: the statements as they ran before ---------------------

struct Direct {
  sqlite3* db = nullptr;
  explicit Direct(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path);
    exec(db, "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
  }
  ~Direct() { sqlite3_close_v2(db); }

  // Runs each statement to its end with the text parameters in order (a
  // number where the text is all digits); gives the first column of the
  // first row of the first statement, so that a wrong plan cannot skip work.
  int64_t run(const std::vector<std::string>& sqls, const std::vector<std::string>& params) {
    int64_t first = -1;
    for (const std::string& sql : sqls) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db) + ("\n" + sql));
      const int n = sqlite3_bind_parameter_count(st);
      for (int i = 0; i < n && i < static_cast<int>(params.size()); ++i) {
        const std::string& p = params[static_cast<std::size_t>(i)];
        if (!p.empty() && std::all_of(p.begin(), p.end(), ::isdigit)) {
          sqlite3_bind_int64(st, i + 1, std::stoll(p));
        } else {
          sqlite3_bind_text(st, i + 1, p.c_str(), -1, SQLITE_TRANSIENT);
        }
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (first < 0) first = sqlite3_column_int64(st, 0);
        for (int c = 0; c < sqlite3_column_count(st); ++c) (void)sqlite3_column_text(st, c);
      }
      sqlite3_finalize(st);
    }
    return first;
  }
};

const std::string kCols =
    "f.id, f.root_id, f.rel_path, f.name, f.ext, f.kind, f.size, f.mtime, f.width, f.height, f.duration_ms, "
    "f.thumb, f.web_variant, f.title, f.uploader, f.taken_at, f.indexed_at, f.missing";

std::string orderOf(const std::string& sort) {
  if (sort == "name_asc") return "f.name COLLATE NOCASE ASC, f.id ASC";
  if (sort == "size_desc") return "f.size DESC, f.id DESC";
  return "f.mtime DESC, f.id DESC";
}

// The count and page statements of a search, in the forms and plans they had.
std::vector<std::string> searchSQL(const std::string& from, const std::string& where, const std::string& sort,
                                   int64_t offset) {
  return {fmt::format("SELECT COUNT(*) FROM {} WHERE {}", from, where),
          fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT 60 OFFSET {}", kCols, from, where, orderOf(sort),
                      offset)};
}

// ---- the requests ----------------------------------------------------------

struct Request {
  std::string what;
  std::string target;
  double goal_ms;       // at 200,000 files
  bool growth;          // the growth from 20,000 to 200,000 files is bounded too
  int64_t min_files;    // smaller catalogs cannot answer it (page 1,500 needs 90,000 rows)
  std::vector<std::string> ref_sql, ref_params;
};

std::vector<Request> requests() {
  const std::string root_rows = "files f NOT INDEXED";  // a root alone read the table
  const std::string fts = "files_fts CROSS JOIN files f ON f.id = files_fts.rowid";
  const std::string seg =
      "SELECT CASE WHEN instr(substr(rel_path, ?), '/') > 0 THEN substr(rel_path, ?, instr(substr(rel_path, ?), '/') - 1) "
      "ELSE '' END AS seg, COUNT(*) FROM files WHERE ";
  const std::string big = kBigFolder + "/";
  const std::string big_s = std::to_string(big.size() + 1);  // ASCII: characters are bytes
  std::vector<Request> out = {
      {"health", "/api/v1/health", 5, true, 0,
       {"SELECT COUNT(*), COALESCE(SUM(missing), 0) FROM files",
        "SELECT COUNT(*) FROM jobs WHERE state IN ('pending', 'running')", "SELECT v FROM meta WHERE k = 'last_scan_ended'"},
       {}},
      {"folders, root folder", "/api/v1/folders?root=" + kRoot, 20, true, 0,
       {seg + "+root_id = ? AND missing = 0 GROUP BY seg ORDER BY seg"}, {"1", "1", "1", kRoot}},
      {"folders, 8,000-file folder", "/api/v1/folders?root=" + kRoot + "&path=Buyuk%20Klasor", 20, true, 0,
       {seg + "root_id = ? AND missing = 0 AND rel_path >= ? AND rel_path < ? GROUP BY seg ORDER BY seg"},
       {big_s, big_s, big_s, kRoot, big, kBigFolder + "0"}},
  };
  // Without a path every file of the root is listed, recursive or not.
  for (const char* sort : {"mtime_desc", "name_asc", "size_desc"}) {
    for (const char* recursive : {"0", "1"}) {
      out.push_back({fmt::format("files, recursive={}, {}", recursive, sort),
                     fmt::format("/api/v1/files?root={}&per_page=60&recursive={}&sort={}", kRoot, recursive, sort), 30,
                     true, 0, searchSQL(root_rows, "+f.root_id = ? AND f.missing = 0", sort, 0), {kRoot}});
    }
  }
  out.push_back({"files, path=. (root folder's own)", fmt::format("/api/v1/files?root={}&per_page=60&path=.", kRoot),
                 30, true, 0,
                 searchSQL(root_rows, "+f.root_id = ? AND instr(f.rel_path, '/') = 0 AND f.missing = 0", "mtime_desc", 0),
                 {kRoot}});
  out.push_back({"files, recursive, page 1,500", fmt::format("/api/v1/files?root={}&recursive=1&page=1500", kRoot), 60,
                 false, 100'000, searchSQL(root_rows, "+f.root_id = ? AND f.missing = 0", "mtime_desc", 60 * 1499),
                 {kRoot}});
  out.push_back({"files, kind=video, recursive", fmt::format("/api/v1/files?root={}&kind=video&recursive=1", kRoot), 30,
                 true, 0,
                 {fmt::format("SELECT COUNT(*) FROM files f WHERE +f.root_id = ? AND +f.kind = ? AND f.missing = 0"),
                  fmt::format("SELECT {} FROM files f WHERE +f.root_id = ? AND f.kind = ? AND f.missing = 0 "
                              "ORDER BY f.mtime DESC, f.id DESC LIMIT 60 OFFSET 0",
                              kCols)},
                 {kRoot, "video"}});
  out.push_back({"files, q=deniz (37,000 hits)", fmt::format("/api/v1/files?root={}&q=deniz", kRoot), 60, false, 0,
                 searchSQL(fts, "files_fts MATCH ? AND +f.root_id = ? AND f.missing = 0", "mtime_desc", 0),
                 {"\"deniz\"*", kRoot}});
  return out;
}

struct Figure {
  double wall_ms = 0, cpu_ms = 0, ref_wall_ms = 0, ref_cpu_ms = 0, cached_ms = 0;
  bool measured = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- one catalog -----------------------------------------------------------

std::map<std::string, Figure> measure(const std::string& path, int64_t files, int runs) {
  const bool fresh = !generated(path, files);
  if (fresh) {
    std::fprintf(stderr, "generating %lld rows into %s\n", static_cast<long long>(files), path.c_str());
    const auto t0 = Clock::now();
    generate(path, files);
    std::fprintf(stderr, "generated in %.1f s\n", seconds(Clock::now() - t0));
  }
  const auto t0 = Clock::now();
  const double c0 = cpuNow();
  auto db = index::DB::Open(path);
  if (!db) die(db.error().text());
  if (Error err = (*db)->Migrate(Context::Background())) die(err.text());
  fmt::print("catalog {}: {} files; open and migrate {:.2f} s (cpu {:.2f} s){}\n", path, files,
             seconds(Clock::now() - t0), cpuNow() - c0,
             fresh ? ", adding the counters and indexes to a catalog of the earlier schema" : "");
  (*db)->SetReadCacheCapacity(0);

  auto server = api::New({.DB = *db,
                          .Scanner = nullptr,
                          .Media = nullptr,
                          .Roots = {{kRoot, "Arşiv", "/"}, {"ikinci", "İkinci", "/"}},
                          .Secret = kSecret,
                          .Version = "1.0.0",
                          .Log = std::nullopt,
                          .Tunnel = nullptr,
                          .Update = nullptr,
                          .Now = nullptr});
  http::ServerOptions opts;
  opts.handler = server->Handler();
  opts.threads = 2;
  http::Server http(opts);
  if (Error err = http.Listen("127.0.0.1:0")) die(err.text());
  std::thread serving([&] { http.Serve(); });
  const std::string addr = http.Addr();
  Direct direct(path);

  auto ask = [&](const std::string& target) {
    app::ClientRequest req;
    req.target = target;
    app::SignRequest(req, kSecret, std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count());
    auto res = app::Send(addr, req);
    if (!res || res->status != 200) die(fmt::format("{}: {}", target, res ? res->body : res.error().text()));
  };

  std::map<std::string, Figure> out;
  for (const Request& r : requests()) {
    if (files < r.min_files) continue;
    std::vector<double> wall, cpu, ref_wall, ref_cpu, cached;
    for (int i = -2; i < runs; ++i) {
      // Both sides take turns at going first.
      auto ours = [&] {
        const double c = cpuNow();
        const auto t = Clock::now();
        ask(r.target);
        if (i >= 0) {
          wall.push_back(seconds(Clock::now() - t) * 1e3);
          cpu.push_back((cpuNow() - c) * 1e3);
        }
      };
      auto ref = [&] {
        const double c = threadCPU();
        const auto t = Clock::now();
        direct.run(r.ref_sql, r.ref_params);
        if (i >= 0) {
          ref_wall.push_back(seconds(Clock::now() - t) * 1e3);
          ref_cpu.push_back((threadCPU() - c) * 1e3);
        }
      };
      if (i % 2 == 0) {
        ours();
        ref();
      } else {
        ref();
        ours();
      }
    }
    (*db)->SetReadCacheCapacity(256);
    for (int i = -1; i < runs; ++i) {
      const auto t = Clock::now();
      ask(r.target);
      if (i >= 0) cached.push_back(seconds(Clock::now() - t) * 1e3);
    }
    (*db)->SetReadCacheCapacity(0);
    out[r.what] = {median(wall), median(cpu), median(ref_wall), median(ref_cpu), median(cached), true};
  }
  http.Close();
  serving.join();
  (*db)->Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes = {20'000, 200'000};
  int runs = 21;
  std::string data = std::string(ZV_SOURCE_DIR) + "/bench/data";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--files") {
      sizes.clear();
      for (std::string s = argv[i + 1]; !s.empty();) {
        const std::size_t comma = s.find(',');
        sizes.push_back(std::stoll(s.substr(0, comma)));
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
      }
    } else if (a == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--data") {
      data = argv[i + 1];
    } else {
      die("usage: bench_catalog [--files N,N,...] [--runs N] [--data DIR]");
    }
  }
  fs::create_directories(data);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  fmt::print("load average at start: {:.2f}\n", load[0]);

  std::map<int64_t, std::map<std::string, Figure>> all;
  for (int64_t n : sizes) all[n] = measure(fmt::format("{}/catalog-{}.db", data, n), n, runs);

  bool ok = true;
  int checked = 0;
  for (int64_t n : sizes) {
    const double scale = n <= 200'000 ? 1 : 2;
    fmt::print("\n{} files (goal: the median{}); milliseconds\n", n, scale > 1 ? " times 2" : "");
    fmt::print("{:<34} {:>8} {:>8} {:>9} {:>9} {:>8} {:>7} {:>8}  {}\n", "request", "wall", "cpu", "ref wall",
               "ref cpu", "cached", "goal", "growth", "verdict");
    for (const Request& r : requests()) {
      auto it = all[n].find(r.what);
      if (it == all[n].end()) {
        fmt::print("{:<34} {:>8}\n", r.what, "n/a");
        continue;
      }
      const Figure& f = it->second;
      std::string growth = "";
      bool pass = n < 200'000 || f.cpu_ms <= r.goal_ms * scale;
      if (n == 200'000 && all.contains(20'000) && all[20'000].contains(r.what)) {
        const double g = f.cpu_ms / std::max(all[20'000][r.what].cpu_ms, 1e-3);
        growth = fmt::format("{:.1f}x", g);
        if (r.growth && g > 3) pass = false;
      }
      if (n >= 200'000) {
        ++checked;
        ok = ok && pass;
      }
      fmt::print("{:<34} {:>8.2f} {:>8.2f} {:>9.2f} {:>9.2f} {:>8.2f} {:>7.0f} {:>8}  {}\n", r.what, f.wall_ms, f.cpu_ms,
                 f.ref_wall_ms, f.ref_cpu_ms, f.cached_ms, r.goal_ms * scale, growth,
                 n < 200'000 ? "" : (pass ? "ok" : "MISSED"));
    }
  }
  if (getloadavg(load, 3) < 0) load[0] = -1;
  fmt::print("\nload average at end: {:.2f}\n", load[0]);
  fmt::print("verdict: {} ({} figures at 200,000 files and above checked against their goals on CPU medians)\n",
             ok && checked > 0 ? "PASS" : "FAIL", checked);
  return ok && checked > 0 ? 0 : 1;
}
