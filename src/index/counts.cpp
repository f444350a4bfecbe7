#include "index/counts.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>

namespace zelvora::index {

namespace {

// Each object as SQLite keeps its text in sqlite_schema (which drops "IF NOT
// EXISTS"), so that a stored definition can be compared with ours. Creation
// order: tables before the triggers that write them.
struct Object {
  std::string_view type, name, sql;
};
constexpr Object kObjects[] = {
    // The root's files in each list order, read one page at a time. `missing`
    // comes before the order column: lists leave missing rows out with
    // "missing = 0", which fixes it, so the index gives the order as it is.
    {"index", "idx_files_root_mtime", "CREATE INDEX idx_files_root_mtime ON files(root_id, missing, mtime)"},
    {"index", "idx_files_root_name",
     "CREATE INDEX idx_files_root_name ON files(root_id, missing, name COLLATE NOCASE)"},
    {"index", "idx_files_root_size", "CREATE INDEX idx_files_root_size ON files(root_id, missing, size)"},
    // Only the files directly in a root folder: a root usually holds few of
    // them among many below, and without this index finding them means
    // reading the whole root.
    {"index", "idx_files_root_direct",
     "CREATE INDEX idx_files_root_direct ON files(root_id, missing, mtime) WHERE instr(rel_path, '/') = 0"},
    // The columns a text search filters and orders its hits by, under the
    // hit's id: the count and the page's ids of a search read this narrow
    // index for each full-text hit instead of the table's wide rows, which
    // halves the work of a common word (idx_files_hits in Filter).
    {"index", "idx_files_hits",
     "CREATE INDEX idx_files_hits ON files(id, root_id, missing, kind, mtime, size, name COLLATE NOCASE)"},
    {"table", "file_counts",
     "CREATE TABLE file_counts (\n"
     "  root_id TEXT NOT NULL,\n"
     "  kind TEXT NOT NULL,\n"
     "  files INTEGER NOT NULL,\n"
     "  missing INTEGER NOT NULL,\n"
     "  present INTEGER NOT NULL,\n"
     "  PRIMARY KEY (root_id, kind)\n"
     ") WITHOUT ROWID"},
    {"table", "folder_counts",
     "CREATE TABLE folder_counts (\n"
     "  root_id TEXT NOT NULL,\n"
     "  parent TEXT NOT NULL,\n"
     "  name TEXT NOT NULL,\n"
     "  files INTEGER NOT NULL,\n"
     "  present INTEGER NOT NULL,\n"
     "  PRIMARY KEY (root_id, parent, name)\n"
     ") WITHOUT ROWID"},
    {"table", "job_counts",
     "CREATE TABLE job_counts (\n"
     "  state TEXT NOT NULL PRIMARY KEY,\n"
     "  jobs INTEGER NOT NULL\n"
     ") WITHOUT ROWID"},
    // dirty: a change to the rows that the counters do not hold yet. writing:
    // set by the scanner inside its own transactions only, while it writes
    // rows and counters together; committed, it is always 0.
    {"table", "counts_state",
     "CREATE TABLE counts_state (\n"
     "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
     "  dirty INTEGER NOT NULL,\n"
     "  writing INTEGER NOT NULL\n"
     ")"},
    // Any other writer of the counted columns (an earlier version, a test, a
    // hand edit) marks the counters dirty; readers then answer from the rows
    // until the counters are counted again.
    {"trigger", "files_counts_ai",
     "CREATE TRIGGER files_counts_ai AFTER INSERT ON files\n"
     "WHEN (SELECT writing FROM counts_state) IS NOT 1 BEGIN\n"
     "  INSERT INTO counts_state(id, dirty, writing) VALUES (1, 1, 0) ON CONFLICT(id) DO UPDATE SET dirty = 1;\n"
     "END"},
    {"trigger", "files_counts_ad",
     "CREATE TRIGGER files_counts_ad AFTER DELETE ON files\n"
     "WHEN (SELECT writing FROM counts_state) IS NOT 1 BEGIN\n"
     "  INSERT INTO counts_state(id, dirty, writing) VALUES (1, 1, 0) ON CONFLICT(id) DO UPDATE SET dirty = 1;\n"
     "END"},
    {"trigger", "files_counts_au",
     "CREATE TRIGGER files_counts_au AFTER UPDATE OF root_id, rel_path, kind, missing ON files\n"
     "WHEN (old.root_id IS NOT new.root_id OR old.rel_path IS NOT new.rel_path OR old.kind IS NOT new.kind\n"
     "      OR old.missing IS NOT new.missing) AND (SELECT writing FROM counts_state) IS NOT 1 BEGIN\n"
     "  INSERT INTO counts_state(id, dirty, writing) VALUES (1, 1, 0) ON CONFLICT(id) DO UPDATE SET dirty = 1;\n"
     "END"},
    {"trigger", "job_counts_ai",
     "CREATE TRIGGER job_counts_ai AFTER INSERT ON jobs BEGIN\n"
     "  INSERT INTO job_counts(state, jobs) VALUES (new.state, 1)\n"
     "  ON CONFLICT(state) DO UPDATE SET jobs = jobs + 1;\n"
     "END"},
    {"trigger", "job_counts_ad",
     "CREATE TRIGGER job_counts_ad AFTER DELETE ON jobs BEGIN\n"
     "  UPDATE job_counts SET jobs = jobs - 1 WHERE state = old.state;\n"
     "  DELETE FROM job_counts WHERE state = old.state AND jobs = 0;\n"
     "END"},
    {"trigger", "job_counts_au",
     "CREATE TRIGGER job_counts_au AFTER UPDATE OF state ON jobs WHEN old.state IS NOT new.state BEGIN\n"
     "  UPDATE job_counts SET jobs = jobs - 1 WHERE state = old.state;\n"
     "  DELETE FROM job_counts WHERE state = old.state AND jobs = 0;\n"
     "  INSERT INTO job_counts(state, jobs) VALUES (new.state, 1)\n"
     "  ON CONFLICT(state) DO UPDATE SET jobs = jobs + 1;\n"
     "END"},
};

constexpr std::string_view kFileUpsert =
    "INSERT INTO file_counts(root_id, kind, files, missing, present) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(root_id, kind) DO UPDATE SET files = files + excluded.files, "
    "missing = missing + excluded.missing, present = present + excluded.present";
constexpr std::string_view kFileDropEmpty = "DELETE FROM file_counts WHERE root_id = ? AND kind = ? AND files = 0";
constexpr std::string_view kFolderUpsert =
    "INSERT INTO folder_counts(root_id, parent, name, files, present) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(root_id, parent, name) DO UPDATE SET files = files + excluded.files, "
    "present = present + excluded.present";
constexpr std::string_view kFolderDropEmpty =
    "DELETE FROM folder_counts WHERE root_id = ? AND parent = ? AND name = ? AND files = 0";

constexpr char kSep = '\0';

std::string key2(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k.append(a).push_back(kSep);
  k.append(b);
  return k;
}

// The parts of a key made by key2 or key3.
std::vector<std::string_view> parts(std::string_view key) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    std::size_t end = key.find(kSep, at);
    if (end == std::string_view::npos) {
      out.push_back(key.substr(at));
      return out;
    }
    out.push_back(key.substr(at, end - at));
    at = end + 1;
  }
}

Error bindExec(Stmt& st) {
  Error err = st.Exec();
  st.Reset();
  return err;
}

// The file and folder counts as the tables hold them, keyed as CountsDelta
// keys them.
using SumsMap = std::map<std::string, std::tuple<int64_t, int64_t, int64_t>>;

Result<SumsMap> readTable(Conn& conn, std::string_view sql, int key_parts) {
  auto st = conn.PrepareOnce(sql);
  if (!st) return Fail(st.error());
  SumsMap out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    std::string key(st->TextView(0));
    for (int i = 1; i < key_parts; ++i) key.append(1, kSep).append(st->TextView(i));
    const int n = st->ColumnCount();
    auto col = [&](int i) { return i < n ? st->Int64(i) : 0; };
    out[key] = {col(key_parts), col(key_parts + 1), col(key_parts + 2)};
  }
}

// Replaces the contents of table with rows, each a key of key_parts parts
// followed by the values, inserted with insert.
Error rewrite(Conn& conn, std::string_view table, std::string_view insert, int key_parts, int values,
              const SumsMap& rows) {
  if (Error err = conn.Exec(fmt::format("DELETE FROM {}", table))) return err;
  auto st = conn.PrepareOnce(insert);
  if (!st) return st.error();
  for (const auto& [key, sums] : rows) {
    auto p = parts(key);
    int i = 0;
    for (; i < key_parts; ++i) st->Bind(i + 1, p[static_cast<std::size_t>(i)]);
    const int64_t v[3] = {std::get<0>(sums), std::get<1>(sums), std::get<2>(sums)};
    for (int j = 0; j < values; ++j) st->Bind(i + j + 1, v[j]);
    if (Error err = bindExec(*st)) return err;
  }
  return Error();
}

// Makes every object exactly as defined; true when one had to be made.
Result<bool> syncObjects(Conn& conn) {
  auto st = conn.PrepareOnce("SELECT sql FROM sqlite_schema WHERE type = ? AND name = ?");
  if (!st) return Fail(st.error());
  bool changed = false;
  for (const Object& o : kObjects) {
    st->BindAll(o.type, o.name);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    const bool exists = *row;
    const bool same = exists && !st->IsNull(0) && st->TextView(0) == o.sql;
    st->Reset();
    if (same) continue;
    if (exists) {
      if (Error err = conn.Exec(fmt::format("DROP {} \"{}\"", o.type == "table" ? "TABLE" : o.type == "index" ? "INDEX" : "TRIGGER", o.name))) {
        return Fail(err);
      }
    }
    if (Error err = conn.Exec(o.sql)) return Fail(err);
    changed = true;
  }
  return changed;
}

// The root list indexes, which a scan into an empty catalog makes at its end
// (DropListIndexes).
constexpr std::string_view kListIndexes[] = {"idx_files_root_mtime", "idx_files_root_name", "idx_files_root_size"};

}  // namespace

Error DropListIndexes(Conn& conn) {
  for (std::string_view name : kListIndexes) {
    if (Error err = conn.Exec(fmt::format("DROP INDEX IF EXISTS \"{}\"", name))) return err;
  }
  return Error();
}

Error MakeListIndexes(Conn& conn) {
  for (const Object& o : kObjects) {
    if (std::find(std::begin(kListIndexes), std::end(kListIndexes), o.name) == std::end(kListIndexes)) continue;
    // SQLite keeps the text without "IF NOT EXISTS", as syncObjects compares it.
    std::string sql(o.sql);
    sql.insert(std::string_view("CREATE INDEX ").size(), "IF NOT EXISTS ");
    if (Error err = conn.Exec(sql)) return err;
  }
  return Error();
}

std::string_view dirOf(std::string_view rel_path) {
  std::size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1);
}

void CountsDelta::Row(std::string_view root_id, std::string_view kind, std::string_view rel_path, int64_t missing,
                      int sign) {
  const int64_t present = missing == 0 ? 1 : 0;
  Sums& k = kinds_[key2(root_id, kind)];
  k.files += sign;
  k.missing += sign * missing;
  k.present += sign * present;
  // Rows come grouped by folder: the last folder's entry is usually the one.
  std::string_view dir = dirOf(rel_path);
  if (last_dir_ == nullptr || last_dir_key_.size() != root_id.size() + 1 + dir.size() ||
      std::string_view(last_dir_key_).substr(0, root_id.size()) != root_id ||
      std::string_view(last_dir_key_).substr(root_id.size() + 1) != dir) {
    last_dir_key_ = key2(root_id, dir);
    last_dir_ = &dirs_[last_dir_key_];
  }
  last_dir_->files += sign;
  last_dir_->present += sign * present;
}

void CountsDelta::clear() {
  kinds_.clear();
  dirs_.clear();
  last_dir_key_.clear();
  last_dir_ = nullptr;
}

std::unordered_map<std::string, CountsDelta::Sums> CountsDelta::folders() const {
  std::unordered_map<std::string, Sums> out;
  for (const auto& [key, sums] : dirs_) {
    if (sums.files == 0 && sums.present == 0) continue;
    const std::size_t sep = key.find(kSep);
    const std::string_view root(key.data(), sep);
    forEachFolder(std::string_view(key).substr(sep + 1), [&](std::string_view parent, std::string_view name) {
      std::string k;
      k.reserve(key.size() + 2);
      k.append(root).push_back(kSep);
      k.append(parent).push_back(kSep);
      k.append(name);
      Sums& f = out[k];
      f.files += sums.files;
      f.present += sums.present;
    });
  }
  return out;
}

Error CountsDelta::Apply(Conn& conn) const {
  if (empty()) return Error();
  auto upsert = conn.Prepare(kFileUpsert);
  if (!upsert) return upsert.error();
  auto drop = conn.Prepare(kFileDropEmpty);
  if (!drop) return drop.error();
  for (const auto& [key, s] : kinds_) {
    if (s == Sums{}) continue;
    auto p = parts(key);
    upsert->BindAll(p[0], p[1], s.files, s.missing, s.present);
    if (Error err = bindExec(*upsert)) return err;
    if (s.files < 0) {
      drop->BindAll(p[0], p[1]);
      if (Error err = bindExec(*drop)) return err;
    }
  }
  auto fup = conn.Prepare(kFolderUpsert);
  if (!fup) return fup.error();
  auto fdrop = conn.Prepare(kFolderDropEmpty);
  if (!fdrop) return fdrop.error();
  for (const auto& [key, s] : folders()) {
    if (s.files == 0 && s.present == 0) continue;
    auto p = parts(key);
    fup->BindAll(p[0], p[1], p[2], s.files, s.present);
    if (Error err = bindExec(*fup)) return err;
    if (s.files < 0) {
      fdrop->BindAll(p[0], p[1], p[2]);
      if (Error err = bindExec(*fdrop)) return err;
    }
  }
  return Error();
}

Result<bool> SyncCounts(Conn& conn) {
  auto made = syncObjects(conn);
  if (!made) return Fail(made.error());

  // The counts as the rows give them.
  CountsDelta all;
  {
    auto st = conn.PrepareOnce("SELECT root_id, kind, rel_path, missing FROM files");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      all.Row(st->TextView(0), st->TextView(1), st->TextView(2), st->Int64(3), +1);
    }
  }
  SumsMap kinds, folders, jobs;
  for (const auto& [key, s] : all.kinds_) kinds[key] = {s.files, s.missing, s.present};
  for (const auto& [key, s] : all.folders()) folders[key] = {s.files, s.present, 0};
  {
    auto st = conn.PrepareOnce("SELECT state, COUNT(*) FROM jobs GROUP BY state");
    if (!st) return Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      jobs[std::string(st->TextView(0))] = {st->Int64(1), 0, 0};
    }
  }

  struct Table {
    std::string_view name, select, insert;
    int key_parts, values;
    const SumsMap& want;
  };
  const Table tables[] = {
      {"file_counts", "SELECT root_id, kind, files, missing, present FROM file_counts",
       "INSERT INTO file_counts(root_id, kind, files, missing, present) VALUES (?, ?, ?, ?, ?)", 2, 3, kinds},
      {"folder_counts", "SELECT root_id, parent, name, files, present FROM folder_counts",
       "INSERT INTO folder_counts(root_id, parent, name, files, present) VALUES (?, ?, ?, ?, ?)", 3, 2, folders},
      {"job_counts", "SELECT state, jobs FROM job_counts", "INSERT INTO job_counts(state, jobs) VALUES (?, ?)", 1, 1,
       jobs},
  };
  bool changed = *made;
  for (const Table& t : tables) {
    auto have = readTable(conn, t.select, t.key_parts);
    if (!have) return Fail(have.error());
    if (*have == t.want) continue;
    if (Error err = rewrite(conn, t.name, t.insert, t.key_parts, t.values, t.want)) return Fail(err);
    changed = true;
  }
  auto usable = CountsUsable(conn);
  if (!usable) return Fail(usable.error());
  if (!*usable) {
    if (Error err = conn.Exec("INSERT INTO counts_state(id, dirty, writing) VALUES (1, 0, 0) "
                              "ON CONFLICT(id) DO UPDATE SET dirty = 0, writing = 0")) {
      return Fail(err);
    }
    changed = true;
  }
  return changed;
}

Result<bool> CountsUsable(Conn& conn) {
  auto st = conn.Prepare("SELECT dirty = 0 AND writing = 0 FROM counts_state WHERE id = 1");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row && st->Int64(0) == 1;
}

Error SetCountsWriting(Conn& conn, bool writing) {
  auto st = conn.Prepare("UPDATE counts_state SET writing = ? WHERE id = 1");
  if (!st) return st.error();
  st->Bind(1, int64_t{writing ? 1 : 0});
  return st->Exec();
}

}  // namespace zelvora::index
