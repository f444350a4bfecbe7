// Catalog search benchmark: DB::Search against the same two statements (count
// and page) run directly through the SQLite C API with the plan SQLite should
// choose, on a generated catalog of realistic rows.
//
//   bench_search [--rows N] [--db PATH] [--seconds S]
//
// The catalog is made once under bench/data/ (or at --db) and reused while it
// holds the asked number of rows. For every query, with and without a root,
// the two sides run interleaved so that both see the same machine load; the
// figures are p50 and p99 in milliseconds of wall time, and the ratios of the
// p99s of wall time and of the thread's CPU time. The last line is the
// verdict: every CPU-time p99 within 1.3x of the direct statements. On a
// shared machine the wall-time tail mostly measures the neighbours (a sample
// that waited for a core), while the CPU time is the work each side did; the
// wall figures stay beside it.
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>
#include <variant>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/db.h"
#include "index/db_internal.h"
#include "index/search.h"

namespace {

using namespace zelvora;
using namespace zelvora::index;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 1.3;
// Enough runs that one slow sample does not make the p99 of a slow query.
constexpr std::size_t kMinRuns = 50;
constexpr int kGeneration = 1;  // bump when the generated rows change

// ---- catalog generation ------------------------------------------------------

const std::vector<std::string> kTop = {
    "2015", "2016", "2017", "2018", "2019", "2020", "2021", "2022", "2023", "2024", "Tatil", "Düğün", "Doğum Günü",
    "İş", "Aile", "Çocuklar", "Şehir Turu", "Yaz Kampı", "Okul", "Projeler", "Taramalar", "Belgeler", "Müzik",
    "Kayıtlar", "Projects", "Scans", "Misc", "Camera Uploads", "WhatsApp Images", "Drone"};
const std::vector<std::string> kMid = {"01-Ocak", "02-Şubat", "03-Mart", "04-Nisan", "05-Mayıs", "06-Haziran",
                                       "07-Temmuz", "08-Ağustos", "09-Eylül", "10-Ekim", "11-Kasım", "12-Aralık",
                                       "Bodrum", "Kapadokya", "İstanbul", "Ankara", "İzmir", "Antalya", "Trabzon",
                                       "Karadeniz", "Ege", "misc", "raw", "export", "selected"};
const std::vector<std::string> kLow = {"gün 1", "gün 2", "gün 3", "sabah", "akşam", "gece", "tören", "yemek",
                                       "plaj", "yürüyüş", "edited", "originals"};
const std::vector<std::string> kWords = {
    "deniz", "güneş", "kumsal", "dağ", "orman", "ışık", "gece", "şehir", "köprü", "çiçek", "kar", "yağmur",
    "gölge", "sahil", "tekne", "balık", "kahvaltı", "düğün", "nişan", "bayram", "okul", "mezuniyet", "doğa",
    "manzara", "portre", "aile", "anneanne", "dede", "kedi", "köpek", "beach", "sunset", "party", "family",
    "birthday", "holiday", "trip", "concert", "meeting", "report", "invoice", "scan", "draft", "final"};
// The weights add up to 100, so each one reads as a percentage of the rows: half of them are .jpg.
// The kind is stored as written here, so it has to agree with the extension beside it.
struct ExtKind {
  const char* ext;
  const char* kind;
  int weight;
};
const ExtKind kExts[] = {{".jpg", "image", 50}, {".png", "image", 5}, {".heic", "image", 5}, {".cr2", "image", 3},
                         {".mp4", "video", 12}, {".mov", "video", 5}, {".mp3", "audio", 8}, {".wav", "audio", 2},
                         {".pdf", "other", 5},  {".docx", "other", 3}, {".txt", "other", 2}};
// Works like ExtKind: the weights 60, 30 and 10 add up to 100. The queries with a root use the 60
// one, so changing these shares changes how much work those queries do.
struct RootShare {
  const char* id;
  int weight;
};
const RootShare kRoots[] = {{"arsiv", 60}, {"foto", 30}, {"ses", 10}};

// Takes one draw from rng and returns a reference into v, so v must be non-empty (the remainder by
// zero is undefined) and must outlive the result.
template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[rng() % v.size()];
}

// Draws r below the sum of the weights, then walks the items, taking each weight off r until r
// falls inside one. With kRoots and r = 75: 75 is not below 60, so r becomes 15, which is below
// 30, and "foto" is chosen. The weights must have a positive sum.
template <typename T, std::size_t N>
const T& weighted(std::mt19937_64& rng, const T (&items)[N]) {
  int total = 0;
  for (const T& it : items) total += it.weight;
  int r = static_cast<int>(rng() % static_cast<uint64_t>(total));
  for (const T& it : items) {
    if (r < it.weight) return it;
    r -= it.weight;
  }
  // With positive weights the loop has already returned, since r starts below their sum; this only
  // gives the function a value on every path.
  return items[0];
}

// The remainders make names repeat across the catalog, as camera counters do: n = 123456 can give
// IMG_3456, DSC23456 or "deniz 456". The last form leaves n out and ends in a year from 2010 to
// 2024. Uniqueness is therefore left to the caller, which builds the path.
std::string fileName(std::mt19937_64& rng, uint64_t n, const char* ext) {
  switch (rng() % 4) {
    case 0: return fmt::format("IMG_{:04d}{}", n % 10000, ext);
    case 1: return fmt::format("DSC{:05d}{}", n % 100000, ext);
    case 2: return fmt::format("{} {}{}", pick(rng, kWords), n % 1000, ext);
    default: return fmt::format("{}_{}_{}{}", pick(rng, kWords), pick(rng, kWords), 2010 + rng() % 15, ext);
  }
}

// Fills a migrated catalog in transactions of 50,000 rows. An error returns at once and leaves the
// batches committed so far, but bench_rows is written only at the very end, so the next start
// finds no matching marker and builds the catalog again.
Error generate(DB& db, int64_t rows) {
  auto conn = index::PoolOf(db)->Acquire(Context::Background());
  if (!conn) return conn.error();
  // The fixed seed makes the generator give the same sequence on each run, so figures from
  // separately made catalogs can be compared.
  std::mt19937_64 rng(20240601);
  const int64_t batch = 50000;
  // The inner loop advances done. With 120,000 rows the commits fall at 50,000, 100,000 and
  // 120,000.
  for (int64_t done = 0; done < rows;) {
    auto tx = Tx::Begin(**conn, Tx::Mode::Immediate);
    if (!tx) return tx.error();
    // OR IGNORE skips a row that breaks a uniqueness constraint instead of failing its whole
    // batch. The loop counts such a row as done all the same.
    auto st = (*conn)->Prepare(
        "INSERT OR IGNORE INTO files(root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!st) return st.error();
    for (int64_t end = std::min(rows, done + batch); done < end; done++) {
      const RootShare& root = weighted(rng, kRoots);
      const ExtKind& ek = weighted(rng, kExts);
      std::string dir = pick(rng, kTop);
      // The two lower levels are drawn independently, in 8 of 10 and 4 of 10 rows, so paths are
      // one to three folders deep and a kLow folder can sit directly under a kTop one.
      if (rng() % 10 < 8) dir += "/" + pick(rng, kMid);
      if (rng() % 10 < 4) dir += "/" + pick(rng, kLow);
      std::string name = fileName(rng, static_cast<uint64_t>(done), ek.ext);
      // The row number keeps paths unique without showing in most names.
      std::string rel = fmt::format("{}/{}", dir, done % 7 == 0 ? name : fmt::format("{:x}-{}", done, name));
      // Taken from the finished path, so the name column includes the hexadecimal prefix when
      // there is one: row 15 may be stored as "f-IMG_0015.jpg". The path has at least one folder,
      // so a slash is always found.
      std::string base = rel.substr(rel.rfind('/') + 1);
      // The exponent runs from 10 to 29.99, which spreads sizes evenly over magnitudes from 1 KiB
      // to just under 1 GiB. A draw of 1000 gives 2^20, or 1 MiB.
      int64_t size = static_cast<int64_t>(std::exp2(10 + static_cast<double>(rng() % 2000) / 100.0));
      int64_t mtime = 1262304000 + static_cast<int64_t>(rng() % 473040000);
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before BindAll.
      st->Reset();
      // About one row in a hundred is marked missing, so the missing = 0 condition in the queries
      // has something to filter out.
      st->BindAll(root.id, rel, base, ek.ext, ek.kind, size, mtime, int64_t{1700000000}, int64_t{rng() % 100 == 0});
      if (Error err = st->Exec()) return err;
    }
    if (Error err = tx->Commit()) return err;
    std::fprintf(stderr, "\r  %lld rows", static_cast<long long>(done));
  }
  std::fprintf(stderr, "\n");
  // The marker joins the generation and the row count, as in "1:1000000". main compares the whole
  // string, so a change of either one leads to a new catalog.
  return db.SetMeta(Context::Background(), "bench_rows", fmt::format("{}:{}", kGeneration, rows));
}

// ---- the direct side ---------------------------------------------------------

struct Direct {
  sqlite3* db = nullptr;
  explicit Direct(const std::string& path) {
    // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new empty database.
    // NOMUTEX means that this connection must not be used by two threads at once.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
      std::exit(1);
    }
    // The busy timeout is set first, so that it is already in force for the statements after it.
    sqlite3_exec(db, "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                     "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~Direct() { sqlite3_close_v2(db); }

  // The caller owns the statement and must finalize it. A failure ends the process, so callers do
  // not test for null. The PERSISTENT flag tells SQLite that the statement will be kept and run
  // many times.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
      std::exit(1);
    }
    return st;
  }
  // Joins the detail texts (column 3) of EXPLAIN QUERY PLAN into one line. The query itself is not
  // run, so its parameters can stay unbound.
  std::string plan(const std::string& sql) {
    sqlite3_stmt* st = prepare("EXPLAIN QUERY PLAN " + sql);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      if (!out.empty()) out += "; ";
      out += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    }
    sqlite3_finalize(st);
    return out;
  }
};

// What a direct read keeps of a row: every column, as Search reads them.
struct Row {
  // Both arrays are indexed by column number, and a column fills just one of them. The size 18
  // must match the column list in searchCase and the loop in runDirect.
  int64_t ints[18];
  std::string texts[18];
};

struct Case {
  std::string name;
  std::function<int64_t(DB&)> ours;  // gives the total (or the summed folder counts)
  // The reference, written out by hand: {count, page} for a search (the page
  // runs when the count is not 0, with LIMIT 60 OFFSET 0 added), or one
  // statement whose second column is summed.
  std::vector<std::string> sqls;
  // The same list is bound to each statement of sqls, so the count and the page must have their
  // parameters in the same order.
  std::vector<Param> params;
};

// SQLite numbers parameters from 1, hence the increment before use.
void bind(sqlite3_stmt* st, const std::vector<Param>& params) {
  int i = 0;
  for (const Param& p : params) {
    ++i;
    if (const auto* n = std::get_if<int64_t>(&p)) {
      sqlite3_bind_int64(st, i, *n);
    } else {
      const auto& t = std::get<std::string>(p);
      // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so params must stay
      // alive and unchanged while the statement is stepped. Here they belong to the Case, which
      // outlives its runs.
      sqlite3_bind_text(st, i, t.c_str(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
  }
}

// One run of the reference statements.
int64_t runDirect(const std::vector<sqlite3_stmt*>& sts, const Case& c) {
  bind(sts[0], c.params);
  int64_t total = 0;
  if (sts.size() == 1) {
    while (sqlite3_step(sts[0]) == SQLITE_ROW) {
      // The segment is copied into a string although only the count is summed, so the time
      // includes reading the text column.
      std::string seg(reinterpret_cast<const char*>(sqlite3_column_text(sts[0], 0)));
      total += sqlite3_column_int64(sts[0], 1);
    }
    // The reset ends the read and lets the next run bind again; the prepared statement stays
    // usable.
    sqlite3_reset(sts[0]);
    return total;
  }
  // COUNT(*) gives exactly one row, so anything else is a failure and is reported as -1.
  total = sqlite3_step(sts[0]) == SQLITE_ROW ? sqlite3_column_int64(sts[0], 0) : -1;
  sqlite3_reset(sts[0]);
  if (total <= 0) return total;
  sqlite3_stmt* page = sts[1];
  bind(page, c.params);
  const int n = static_cast<int>(c.params.size());
  // LIMIT and OFFSET come after the condition's own parameters. The folder query with a root has
  // three of those, so these two become 4 and 5.
  sqlite3_bind_int64(page, n + 1, 60);
  sqlite3_bind_int64(page, n + 2, 0);
  std::vector<Row> rows;
  rows.reserve(60);
  while (sqlite3_step(page) == SQLITE_ROW) {
    Row r;
    for (int col = 0; col < 18; col++) {
      // Text is copied with its byte length. Other values go through the integer read, which gives
      // 0 for NULL.
      if (sqlite3_column_type(page, col) == SQLITE_TEXT) {
        r.texts[col].assign(reinterpret_cast<const char*>(sqlite3_column_text(page, col)),
                            static_cast<std::size_t>(sqlite3_column_bytes(page, col)));
      } else {
        r.ints[col] = sqlite3_column_int64(page, col);
      }
    }
    rows.push_back(std::move(r));
  }
  sqlite3_reset(page);
  return total;
}

// Takes the samples by value because it sorts them, and picks the nearest rank. With 50 samples, p
// = 0.99 gives 48.51 + 0.5, so index 49, the slowest; with 2,000 it gives index 1979. The vector
// must not be empty, since size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

const std::string kRoot = "arsiv";  // the largest root: 60 % of the rows

// Builds both sides of a comparison from one description. The count and the page share from, where
// and params, so they cover the same rows. That q and the hand-written SQL mean the same search is
// up to the caller; main can notice a mismatch only through the totals.
Case searchCase(std::string name, Query q, std::string from, std::string where, std::string order, std::vector<Param> params) {
  const std::string cols =
      "f.id, f.root_id, f.rel_path, f.name, f.ext, f.kind, f.size, f.mtime, f.width, f.height, f.duration_ms, "
      "f.thumb, f.web_variant, f.title, f.uploader, f.taken_at, f.indexed_at, f.missing";
  return Case{std::move(name),
              [q](DB& db) -> int64_t {
                // The lambda holds its own copy of q, because the Case is run long after this
                // function has returned.
                auto r = db.Search(Context::Background(), q);
                if (!r) std::fprintf(stderr, "search failed: %s\n", r.error().text().c_str());
                return r ? r->Total : -1;
              },
              {fmt::format("SELECT COUNT(*) FROM {} WHERE {}", from, where),
               fmt::format("SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT ? OFFSET ?", cols, from, where, order)},
              std::move(params)};
}

std::vector<Case> cases() {
  // SQLite does not reorder the tables of a CROSS JOIN, so the full-text match drives the query
  // and each hit is looked up in files by its rowid. The first entry of kAlternatives times the
  // opposite order.
  const std::string fts = "files_fts CROSS JOIN files f ON f.id = files_fts.rowid";
  // The id settles ties between equal times, so the page has one definite order.
  const std::string newest = "f.mtime DESC, f.id DESC";
  std::vector<Case> out;
  for (bool root : {false, true}) {
    const std::string r = root ? " +root" : "";
    Query q;
    if (root) q.Root = kRoot;
    // Parameters of a statement: the root (when there is one) goes at `at`.
    auto with_root = [&](std::vector<Param> p, std::size_t at) {
      // The position follows the placeholders: text searches have MATCH ? before the root and pass
      // 1, giving {"deniz" term, "arsiv"}, while the others name the root first and pass 0.
      if (root) p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), kRoot);
      return p;
    };
    const std::string text_where = root ? "files_fts MATCH ? AND f.root_id = ? AND f.missing = 0"
                                        : "files_fts MATCH ? AND f.missing = 0";
    // Each tuple holds the label, the text given to our search and the match expression for the
    // reference. The star makes the last word a prefix, so "tatil güneş" needs the whole word
    // tatil and a word starting with güneş.
    for (auto [name, text, fts_query] : {std::tuple{"one word", "deniz", "\"deniz\"*"},
                                         std::tuple{"prefix", "kapad", "\"kapad\"*"},
                                         std::tuple{"two words", "tatil güneş", "\"tatil\" \"güneş\"*"}}) {
      Query t = q;
      t.Text = text;
      out.push_back(searchCase(name + r, t, fts, text_where, newest, with_root({std::string(fts_query)}, 1)));
    }

    Query folder = q;
    folder.Path = "Tatil/Bodrum";
    folder.Recursive = true;
    // A folder's subtree is written as a range of paths. The character 0 comes right after / in
    // byte order, so from "Tatil/Bodrum/" up to but not including "Tatil/Bodrum0" lies just what
    // starts with "Tatil/Bodrum/"; a sibling such as "Tatil/Bodrum2/x" falls outside.
    out.push_back(searchCase("folder" + r, folder, "files f",
                             (root ? "f.root_id = ? AND " : "") + std::string("f.rel_path >= ? AND f.rel_path < ? AND f.missing = 0"),
                             newest, with_root({std::string("Tatil/Bodrum/"), std::string("Tatil/Bodrum0")}, 0)));

    Query kind = q;
    kind.Kind = "video";
    kind.Sort = "size_desc";
    // The unary + stops SQLite from using an index to look up that column, which leaves it to
    // choose its path by the ORDER BY instead. The condition still filters the rows as before.
    out.push_back(searchCase("kind, by size" + r, kind, "files f",
                             (root ? "+f.root_id = ? AND " : "") + std::string("+f.kind = ? AND f.missing = 0"),
                             "f.size DESC, f.id DESC", with_root({std::string("video")}, 0)));

    // Browsing: everything (or the whole root), newest first.
    out.push_back(searchCase("browse" + r, q, "files f", root ? "+f.root_id = ? AND f.missing = 0" : "f.missing = 0",
                             newest, with_root({}, 0)));
  }

  // The folder listing of the root folder.
  out.push_back(Case{"folders of root",
                     [](DB& db) -> int64_t {
                       auto l = db.Folders(Context::Background(), kRoot, "");
                       if (!l) return -1;
                       // The reference groups files with no slash in their path under an empty
                       // segment and sums that group too, so the files lying directly in the
                       // folder must be counted here for the totals to agree.
                       int64_t sum = l->direct_files;
                       for (const Folder& f : l->folders) sum += f.FileCount;
                       return sum;
                     },
                     {"SELECT CASE WHEN instr(substr(rel_path, ?), '/') > 0 "
                      "THEN substr(rel_path, ?, instr(substr(rel_path, ?), '/') - 1) ELSE '' END AS seg, COUNT(*) "
                      "FROM files WHERE +root_id = ? AND missing = 0 GROUP BY seg ORDER BY seg"},
                     {int64_t{1}, int64_t{1}, int64_t{1}, kRoot}});
  return out;
}

// Statements SQLite picks on its own where the catalog writes them otherwise,
// each timed once (stopped after a few seconds) to show what the written form
// saves.
struct Alternative {
  const char* what;
  // Values are written into the text as literals, because main steps these statements without
  // binding anything.
  std::string sql;
};
const Alternative kAlternatives[] = {
    {"files-first join, one word +root",
     "SELECT COUNT(*) FROM files f JOIN files_fts ON files_fts.rowid = f.id "
     "WHERE files_fts MATCH '\"deniz\"*' AND f.root_id = 'arsiv' AND f.missing = 0"},
    {"browse +root through idx_files_root_path", "SELECT COUNT(*) FROM files f WHERE f.root_id = 'arsiv' AND f.missing = 0"},
    {"browse +root, reading the table", "SELECT COUNT(*) FROM files f WHERE +f.root_id = 'arsiv' AND f.missing = 0"},
};

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  double seconds = 20;
  std::string path = std::string(ZV_SOURCE_DIR) + "/bench/data/search-catalog.db";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::atoll(argv[i + 1]);
    else if (a == "--db") path = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());

  // Reuse the catalog when it holds what we want.
  {
    // Stays false unless the file opens, migrates and carries the expected marker, so a
    // half-generated catalog is replaced. The handle used for the check goes out of scope before
    // the files are removed.
    bool reuse = false;
    if (std::filesystem::exists(path)) {
      auto db = DB::Open(path);
      if (db && !(*db)->Migrate(Context::Background())) {
        auto v = (*db)->Meta(Context::Background(), "bench_rows");
        // v can fail as a read, and can also hold no value when the key is absent; the empty
        // default makes the second case a mismatch.
        reuse = v && v->value_or("") == fmt::format("{}:{}", kGeneration, rows);
      }
    }
    if (!reuse) {
      // The -wal and -shm files belong to the old database and must go with it, or they would lie
      // beside the new file under the names SQLite expects for its own.
      for (const char* sfx : {"", "-wal", "-shm"}) std::filesystem::remove(path + sfx);
      std::fprintf(stderr, "generating %lld rows into %s\n", static_cast<long long>(rows), path.c_str());
      auto start = Clock::now();
      auto db = DB::Open(path);
      if (!db) return std::fprintf(stderr, "%s\n", db.error().text().c_str()), 1;
      if (Error err = (*db)->Migrate(Context::Background())) return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
      if (Error err = generate(**db, rows)) return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
      std::fprintf(stderr, "generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    }
  }

  auto db = DB::Open(path);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().text().c_str()), 1;
  // Opens the same file over a separate connection, so both sides read the same rows but this one
  // uses none of the catalog's own code.
  Direct direct(path);
  fmt::print("catalog: {} ({} rows), {:.0f} s per query\n", path, rows, seconds);
  fmt::print("{:<20} {:>9} {:>5} {:>9} {:>9} {:>9} {:>9} {:>7} {:>7}\n", "query", "total", "runs", "p50 ms", "p99 ms",
             "ref p50", "ref p99", "wall", "cpu");

  bool ok = true;
  double worst = 0;
  // Wall and CPU milliseconds of one call.
  auto measured = [](const std::function<void()>& fn) {
    // This clock counts the calling thread alone: time spent waiting for a core is left out, and
    // so would be any work done on another thread.
    auto cpu = [] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    };
    double c0 = cpu();
    auto t0 = Clock::now();
    fn();
    // Braces evaluate from left to right, so the wall clock is read before the CPU clock, the
    // reverse of the order at the start.
    return std::pair{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), cpu() - c0};
  };
  auto timed = [&](const std::function<void()>& fn) { return measured(fn).first; };
  for (const Case& c : cases()) {
    // Statements are prepared once per case, outside the timed calls, so the reference figures
    // contain no preparation time.
    std::vector<sqlite3_stmt*> sts;
    for (const std::string& sql : c.sqls) sts.push_back(direct.prepare(sql));
    std::vector<double> ours, ref, ours_cpu, ref_cpu;
    // The two start values differ, so totals that were never set could not pass as equal.
    int64_t total = -1, ref_total = -2;
    // The sides take turns at going first, so neither always finds the
    // other's pages freshly read.
    bool ours_first = true;
    auto once = [&](bool measure) {
      std::pair<double, double> a, b;
      auto run_ours = [&] { a = measured([&] { total = c.ours(**db); }); };
      auto run_ref = [&] { b = measured([&] { ref_total = runDirect(sts, c); }); };
      if (ours_first) {
        run_ours();
        run_ref();
      } else {
        run_ref();
        run_ours();
      }
      // The turn changes in warm-up runs as well. After three of them the reference goes first in
      // the first measured run.
      ours_first = !ours_first;
      if (measure) {
        ours.push_back(a.first);
        ref.push_back(b.first);
        ours_cpu.push_back(a.second);
        ref_cpu.push_back(b.second);
      }
    };
    // Three unrecorded rounds bring the pages into the caches before timing starts.
    for (int i = 0; i < 3; i++) once(false);
    auto start = Clock::now();
    // At least 50 rounds run whatever they take, then more until the time is up or 2,000 are
    // recorded. At one second a round, a 20-second limit still means 50 seconds; at one
    // millisecond the loop ends after about two.
    while (ours.size() < kMinRuns || (std::chrono::duration<double>(Clock::now() - start).count() < seconds && ours.size() < 2000)) {
      once(true);
    }
    double ratio = percentile(ours, 0.99) / percentile(ref, 0.99);
    // This is the ratio of two separate p99s, not the p99 of the ratios per round, so the two
    // samples need not come from the same round.
    double cpu_ratio = percentile(ours_cpu, 0.99) / percentile(ref_cpu, 0.99);
    worst = std::max(worst, cpu_ratio);
    // Differing totals fail the run too, because the times would then belong to different work.
    // The totals compared are those of the last round.
    if (total != ref_total || cpu_ratio > kTarget) ok = false;
    fmt::print("{:<20} {:>9} {:>5} {:>9.2f} {:>9.2f} {:>9.2f} {:>9.2f} {:>6.2f}x {:>6.2f}x{}\n", c.name, total, ours.size(),
               percentile(ours, 0.5), percentile(ours, 0.99), percentile(ref, 0.5), percentile(ref, 0.99), ratio, cpu_ratio,
               total != ref_total ? fmt::format("  (totals differ: {} vs {})", total, ref_total) : "");
    // The last statement is the page query for a search and the only statement for the folder
    // listing.
    fmt::print("  plan: {}\n", direct.plan(c.sqls.back()));
    std::fflush(stdout);
    for (sqlite3_stmt* st : sts) sqlite3_finalize(st);
  }

  for (const Alternative& alt : kAlternatives) {
    sqlite3_stmt* st = direct.prepare(alt.sql);
    // The progress handler is given the address of this variable, so it must live until the
    // handler is removed below.
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    // SQLite calls the handler about once every 10,000 virtual machine instructions. A result
    // other than 0 interrupts the statement, and the step then returns an error code instead of a
    // row.
    sqlite3_progress_handler(
        direct.db, 10000, [](void* p) { return Clock::now() > *static_cast<Clock::time_point*>(p) ? 1 : 0; }, &deadline);
    int rc = SQLITE_ERROR;
    // One step is the whole query: COUNT(*) yields its single row only after everything has been
    // counted.
    double ms = timed([&] { rc = sqlite3_step(st); });
    // Removed before plan() runs on the same connection; past the deadline the handler would
    // interrupt that statement as well.
    sqlite3_progress_handler(direct.db, 0, nullptr, nullptr);
    fmt::print("for comparison, {}: {}\n  plan: {}\n", alt.what,
               rc == SQLITE_ROW ? fmt::format("{:.0f} ms", ms) : std::string("stopped after 5 s"), direct.plan(alt.sql));
    sqlite3_finalize(st);
  }
  fmt::print("verdict: {} (worst CPU-time p99 ratio {:.2f}x, target {:.1f}x)\n", ok ? "PASS" : "FAIL", worst, kTarget);
  // The exit status repeats the verdict for scripts. The comparison statements above have no
  // influence on it.
  return ok ? 0 : 1;
}
