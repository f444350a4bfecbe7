#include "index/search.h"


#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/unicode.h"
#include "index/counts.h"
#include "index/path.h"
#include "index/read_cache.h"

namespace zelvora::index {

const Error ErrNotFound = Error::New("kayıt bulunamadı");
const Error ErrTooManyWords = Error::New("arama metninde çok fazla kelime var");

const std::string_view kFileColumns =
    "f.id, f.root_id, f.rel_path, f.name, f.ext, f.kind, f.size, f.mtime, f.width, f.height, f.duration_ms, "
    "f.thumb, f.web_variant, f.title, f.uploader, f.taken_at, f.indexed_at, f.missing";

namespace {

constexpr int kDefaultPerPage = 60;

// A root on its own is written with a unary plus, which keeps SQLite from
// answering it through idx_files_root_path: a root usually holds a large share
// of the catalog, and fetching those rows one by one through the index is many
// times slower than reading the table in order (at a million rows, seconds
// against a few hundred milliseconds for a root with half of them). With a
// folder the index range stays, as it is narrow.
constexpr std::string_view kRootAlone = "+f.root_id = ?";
constexpr std::string_view kRootByIndex = "f.root_id = ?";
constexpr int kMaxPerPage = 200;

// The kind condition as conds hold it, and its form that idx_files_kind_mtime
// serves (see Filter).
constexpr std::string_view kKindPlain = "+f.kind = ?";
constexpr std::string_view kKindByIndex = "f.kind = ?";

struct SortOrder {
  std::string_view name;
  std::string_view clause;
};
constexpr SortOrder kSorts[] = {
    {"mtime_desc", "f.mtime DESC, f.id DESC"},
    {"name_asc", "f.name COLLATE NOCASE ASC, f.id ASC"},
    {"size_desc", "f.size DESC, f.id DESC"},
};

// The number of characters SQLite's substr and instr count in s: every byte
// starts a character except the continuation bytes that follow a lead byte.
int64_t sqliteChars(std::string_view s) {
  int64_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c >= 0xC0) {
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    }
    n++;
  }
  return n;
}

// An integer column: INTEGER, or TEXT holding a decimal integer. Anything else
// (a NULL in a NOT NULL column, a fraction, a blob) is a broken row.
Result<int64_t> intColumn(const Stmt& st, int col) {
  switch (st.ColumnType(col)) {
    case Stmt::Type::Integer: return st.Int64(col);
    case Stmt::Type::Null: return Fail(Error::New(fmt::format("sütun {}: NULL", col)));
    default: break;
  }
  std::string text = st.Text(col);
  int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Error::New(fmt::format("sütun {}: {} tamsayı değil", col, text)));
  }
  return parsed;
}

Result<std::optional<int64_t>> optIntColumn(const Stmt& st, int col) {
  if (st.IsNull(col)) return std::optional<int64_t>();
  auto v = intColumn(st, col);
  if (!v) return Fail(v.error());
  return std::optional<int64_t>(*v);
}

void bindParams(Stmt& st, const std::vector<Param>& params) {
  int i = 0;
  for (const Param& p : params) {
    ++i;
    std::visit([&](const auto& v) { st.Bind(i, v); }, p);
  }
}

// The WHERE clause of f, with the kind condition in its index form when
// by_kind_index and the root condition in its index form when by_root_index.
std::string whereClause(const Filter& f, bool by_kind_index, bool by_root_index = false) {
  by_kind_index = by_kind_index && f.kind_cond;
  by_root_index = by_root_index && f.root_cond;
  if (!by_kind_index && !by_root_index) return "WHERE " + Join(f.conds, " AND ");
  std::vector<std::string> conds = f.conds;
  if (by_kind_index) conds[*f.kind_cond] = kKindByIndex;
  if (by_root_index) conds[*f.root_cond] = kRootByIndex;
  return "WHERE " + Join(conds, " AND ");
}

}  // namespace

bool ValidSort(std::string_view sort) {
  for (const SortOrder& s : kSorts) {
    if (s.name == sort) return true;
  }
  return false;
}

std::string_view orderClause(std::string_view sort) {
  for (const SortOrder& s : kSorts) {
    if (s.name == sort) return s.clause;
  }
  return kSorts[0].clause;
}

Result<File> scanFile(const Stmt& st, int first) {
  File f;
  int c = first;
  auto i64 = [&](int64_t& out) -> Error {
    auto v = intColumn(st, c++);
    if (!v) return v.error();
    out = *v;
    return Error();
  };
  auto opt = [&](std::optional<int64_t>& out) -> Error {
    auto v = optIntColumn(st, c++);
    if (!v) return v.error();
    out = *v;
    return Error();
  };
  auto text = [&](std::string& out) -> Error {
    if (st.IsNull(c)) return Error::New(fmt::format("sütun {}: NULL", c));
    out = st.Text(c++);
    return Error();
  };
  int64_t missing = 0;
  for (Error err : {i64(f.ID), text(f.RootID), text(f.RelPath), text(f.Name), text(f.Ext), text(f.Kind), i64(f.Size),
                    i64(f.MTime), opt(f.Width), opt(f.Height), opt(f.DurationMS)}) {
    if (err) return Fail(err);
  }
  f.Thumb = st.OptText(c++);
  f.WebVariant = st.OptText(c++);
  f.Title = st.OptText(c++);
  f.Uploader = st.OptText(c++);
  for (Error err : {opt(f.TakenAt), i64(f.IndexedAt), i64(missing)}) {
    if (err) return Fail(err);
  }
  f.Missing = missing != 0;
  return f;
}

std::vector<std::string_view> searchWords(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size() && words.size() <= max_words;) {
    const std::size_t at = i;
    const DecodedRune d = DecodeRune(text.substr(i));
    i += static_cast<std::size_t>(d.size);
    // Invalid UTF-8 is a separator.
    const bool word_char = d.valid && IsWordRune(d.rune);
    if (word_char && start == std::string_view::npos) start = at;
    if (!word_char && start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos && words.size() <= max_words) words.push_back(text.substr(start));
  return words;
}

namespace {

std::string ftsQueryOf(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) out += ' ';
    out += '"';
    out += words[i];
    out += '"';
  }
  if (!out.empty()) out += '*';
  return out;
}

}  // namespace

std::string FTSQuery(std::string_view text) { return ftsQueryOf(searchWords(text, text.size())); }

std::string prefixEnd(std::string_view prefix) {
  std::string end(prefix);
  for (std::size_t i = end.size(); i-- > 0;) {
    if (static_cast<unsigned char>(end[i]) != 0xFF) {
      end[i] = static_cast<char>(static_cast<unsigned char>(end[i]) + 1);
      end.resize(i + 1);
      return end;
    }
  }
  return std::string(prefix);
}

Result<Filter> buildFilter(const Query& q) {
  Filter f;
  if (!q.Text.empty()) {
    auto words = searchWords(q.Text, kMaxSearchWords);
    if (words.size() > kMaxSearchWords) return Fail(ErrTooManyWords);
    std::string fts = ftsQueryOf(words);
    if (fts.empty()) {
      f.empty = true;
      return f;
    }
    f.from = "files_fts CROSS JOIN files f ON f.id = files_fts.rowid";
    f.text = true;
    f.conds.push_back("files_fts MATCH ?");
    f.params.emplace_back(std::move(fts));
  }
  // The folder is normalised first: whether it gives a range decides how the
  // root condition is written.
  std::string folder;
  if (!q.Path.empty()) {
    auto normal = NormalizeRel(q.Path);
    if (!normal) return Fail(normal.error());
    folder = std::move(*normal);
  }
  if (!q.Root.empty()) {
    if (folder.empty()) f.root_cond = f.conds.size();
    f.conds.push_back(folder.empty() ? std::string(kRootAlone) : "f.root_id = ?");
    f.params.emplace_back(q.Root);
  }
  f.root = q.Root;
  f.folder = folder;
  f.kind = q.Kind;
  f.direct = !q.Path.empty() && !q.Recursive;
  f.plain = q.Text.empty() && q.From <= 0 && q.To <= 0;
  f.include_missing = q.IncludeMissing;
  // No condition on the path: the hits can be looked up in idx_files_hits.
  f.hits_covered = f.text && folder.empty() && (q.Path.empty() || q.Recursive);
  if (f.hits_covered) f.from = "files_fts CROSS JOIN files f INDEXED BY idx_files_hits ON f.id = files_fts.rowid";
  if (!folder.empty()) {
    std::string prefix = folder + "/";
    f.conds.push_back("f.rel_path >= ? AND f.rel_path < ?");
    f.params.emplace_back(prefix);
    f.params.emplace_back(prefixEnd(prefix));
    if (!q.Recursive) {
      f.conds.push_back("instr(substr(f.rel_path, ?), '/') = 0");
      f.params.emplace_back(sqliteChars(prefix) + 1);
    }
  } else if (!q.Path.empty() && !q.Recursive) {
    f.conds.push_back("instr(f.rel_path, '/') = 0");
  }
  if (!q.Kind.empty()) {
    f.kind_cond = f.conds.size();
    f.conds.push_back(std::string(kKindPlain));
    f.params.emplace_back(q.Kind);
    // The files directly in the root folder have an index of their own.
    f.kind_orders = q.Text.empty() && folder.empty() && (q.Path.empty() || q.Recursive);
  }
  if (q.From > 0) {
    f.conds.push_back("f.mtime >= ?");
    f.params.emplace_back(q.From);
  }
  if (q.To > 0) {
    f.conds.push_back("f.mtime <= ?");
    f.params.emplace_back(q.To);
  }
  // Kind and times alone: the index answers the count without the rows.
  f.kind_covers = f.kind_cond && f.conds.size() == std::size_t{1} + (q.From > 0) + (q.To > 0) && q.IncludeMissing;
  if (!q.IncludeMissing) f.conds.push_back("f.missing = 0");
  if (f.conds.empty()) f.conds.push_back("1 = 1");
  return f;
}

std::string countSQL(const Filter& f) {
  return fmt::format("SELECT COUNT(*) FROM {} {}", f.from,
                     whereClause(f, f.kind_covers, f.root_cond && !f.kind_cond && !f.text && !f.direct));
}

std::string pageSQL(const Filter& f, std::string_view sort) {
  std::string_view order = orderClause(sort);
  const bool by_kind = f.kind_orders && order == kSorts[0].clause && !f.root_orders;
  const bool by_index = f.text || !f.folder.empty() || f.direct || by_kind || f.root_orders;
  return fmt::format("SELECT {} FROM {}{} {} ORDER BY {} LIMIT ? OFFSET ?", f.hits_covered ? "f.id" : kFileColumns,
                     f.from,
                     by_index ? "" : " NOT INDEXED", whereClause(f, by_kind, f.root_orders), order);
}

std::string hitListSQL(const Filter& f, std::string_view sort) {
  return fmt::format("SELECT f.id FROM {} {} ORDER BY {}", f.from, whereClause(f, false), orderClause(sort));
}

namespace {

// A read transaction on conn, begun and given the version of the data it
// reads (Conn::DataVersion): the reads that follow in it see that data and
// nothing else, so their answer can be kept under the version.
Result<uint32_t> readSnapshot(Conn& conn) {
  auto st = conn.Prepare("PRAGMA data_version");
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return conn.DataVersion();
}

// One request's key in the read cache: its kind and its fields, each ended by
// a 0 byte (no field holds one: texts are bound as given, but a 0 in a search
// text or a path only makes two requests share nothing).
class RequestKey {
 public:
  explicit RequestKey(char kind) { key_.push_back(kind); }
  RequestKey& add(std::string_view v) {
    key_.append(v).push_back('\0');
    return *this;
  }
  RequestKey& add(int64_t v) { return add(std::to_string(v)); }
  const std::string& str() const { return key_; }

 private:
  std::string key_;
};

// The folder row that holds the totals of a folder in normal form: its parent
// part (with the trailing '/') and its name.
std::pair<std::string_view, std::string_view> folderRow(std::string_view folder) {
  std::size_t slash = folder.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), folder};
  return {folder.substr(0, slash + 1), folder.substr(slash + 1)};
}

// Present rows (missing = 0) and all rows.
struct Totals {
  int64_t present = 0, files = 0;
};

Result<Totals> readTotals(Conn& conn, std::string_view sql, std::initializer_list<std::string_view> params) {
  auto st = conn.Prepare(sql);
  if (!st) return Fail(st.error());
  int i = 0;
  for (std::string_view p : params) st->Bind(++i, p);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  Totals t;
  if (*row) t = {st->Int64(0), st->Int64(1)};
  return t;
}

constexpr std::string_view kRootTotals =
    "SELECT COALESCE(SUM(present), 0), COALESCE(SUM(files), 0) FROM file_counts WHERE root_id = ?";
constexpr std::string_view kKindTotals = "SELECT present, files FROM file_counts WHERE root_id = ? AND kind = ?";
constexpr std::string_view kFolderTotals =
    "SELECT present, files FROM folder_counts WHERE root_id = ? AND parent = ? AND name = ?";
constexpr std::string_view kChildTotals =
    "SELECT COALESCE(SUM(present), 0), COALESCE(SUM(files), 0) FROM folder_counts WHERE root_id = ? AND parent = ?";
constexpr std::string_view kChildren =
    "SELECT name, present FROM folder_counts WHERE root_id = ? AND parent = ? AND name <> '' AND present > 0 "
    "ORDER BY name";

// The totals of a folder in normal form ("" for the root folder): the rows
// below it at any depth.
Result<Totals> folderTotals(Conn& conn, std::string_view root, std::string_view folder) {
  if (folder.empty()) return readTotals(conn, kRootTotals, {root});
  auto [parent, name] = folderRow(folder);
  return readTotals(conn, kFolderTotals, {root, parent, name});
}

// The totals of the files directly in a folder, as the file lists take them
// (no '/' after the folder): all below it, less those below its subfolders,
// the nameless one of a path like "a//x.jpg" included.
Result<Totals> directTotals(Conn& conn, std::string_view root, std::string_view folder) {
  auto all = folderTotals(conn, root, folder);
  if (!all) return all;
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  auto below = readTotals(conn, kChildTotals, {root, prefix});
  if (!below) return below;
  return Totals{all->present - below->present, all->files - below->files};
}

// The number of matching rows where the counters hold it (a root, a folder
// or a root and a kind, with no text and no time range), else nullopt.
Result<std::optional<int64_t>> countedTotal(Conn& conn, const Filter& f, bool usable) {
  if (!usable || !f.plain || f.root.empty() || (!f.kind.empty() && (f.direct || !f.folder.empty()))) {
    return std::optional<int64_t>();
  }
  Result<Totals> t = !f.kind.empty() ? readTotals(conn, kKindTotals, {f.root, f.kind})
                     : f.direct      ? directTotals(conn, f.root, f.folder)
                                     : folderTotals(conn, f.root, f.folder);
  if (!t) return Fail(t.error());
  return std::optional<int64_t>(f.include_missing ? t->files : t->present);
}

// Whether the page of a root's files is read from the root's list index
// (root_orders). Without a kind every row it passes is one of the list, so
// it stops after offset + page rows (passing the offset's rows in the index
// alone, never in the table). With a kind, rows of other kinds are
// passed too, each fetched from the table to read its kind: worth it while
// those fetches stay well below a read of the whole root, which is what the
// other plan costs. The newest-first order of a kind has
// idx_files_kind_mtime for that (kind_orders).
Result<bool> readsRootInOrder(Conn& conn, const Filter& f, bool usable, std::string_view sort, int64_t offset,
                              int64_t per_page, int64_t total) {
  if (!f.root_cond || f.text || !f.folder.empty() || f.direct || f.include_missing) return false;
  const bool newest = orderClause(sort) == kSorts[0].clause;
  // A time range is a range of idx_files_root_mtime, read in the newest-first
  // order; the other orders would fetch the whole range to sort it.
  if (f.kind.empty()) return f.plain || newest;
  if (!f.plain || !usable || newest || total == 0) return false;
  auto root = readTotals(conn, kRootTotals, {f.root});
  if (!root) return Fail(root.error());
  // Rows passed: those before the page's end, spread over the root.
  const double passed = static_cast<double>(offset + per_page) * static_cast<double>(root->present) /
                        static_cast<double>(total);
  return passed * 4 <= static_cast<double>(root->present);
}

// The row of id; ErrNotFound when there is none.
Result<File> getFile(Conn& conn, int64_t id) {
  auto st = conn.Prepare(fmt::format("SELECT {} FROM files f WHERE f.id = ?", kFileColumns));
  if (!st) return Fail(Error::Wrap("dosya satırı okunamadı", st.error()));
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return Fail(Error::Wrap("dosya satırı okunamadı", row.error()));
  if (!*row) return Fail(ErrNotFound);
  auto file = scanFile(*st);
  if (!file) return Fail(Error::Wrap("dosya satırı okunamadı", file.error()));
  return file;
}

}  // namespace

Result<SearchResult> DB::Search(const Context& ctx, const Query& query) {
  SearchResult res;
  res.Page = query.Page < 1 ? 1 : query.Page;
  res.PerPage = query.PerPage < 1 ? kDefaultPerPage : (query.PerPage > kMaxPerPage ? kMaxPerPage : query.PerPage);
  std::string_view sort = ValidSort(query.Sort) ? std::string_view(query.Sort) : kSorts[0].name;

  auto filter = buildFilter(query);
  if (!filter) return Fail(filter.error());
  if (filter->empty) return res;

  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("liste sayısı alınamadı", conn.error()));
  // The count and the page are read in one transaction, so that they agree.
  auto tx = Tx::Begin(**conn);
  if (!tx) return Fail(Error::Wrap("liste sayısı alınamadı", conn->Explain(tx.error())));
  auto version = readSnapshot(**conn);
  if (!version) return Fail(Error::Wrap("liste sayısı alınamadı", conn->Explain(version.error())));
  RequestKey request('S');
  request.add(query.Root).add(filter->folder).add(query.Path.empty() ? 0 : 1).add(query.Recursive ? 1 : 0);
  request.add(query.Text).add(query.Kind).add(query.From).add(query.To).add(res.Page).add(res.PerPage).add(sort);
  request.add(query.IncludeMissing ? 1 : 0);
  const std::string key = ReadCache::Key((*conn)->Serial(), *version, request.str());
  if (auto kept = cache_->Get(key)) return *std::static_pointer_cast<const SearchResult>(kept);

  // A text search's hits in order, when an earlier page of it kept them at
  // this data version: the count is their number and the page a part of them.
  std::string hits_key;
  std::shared_ptr<const std::vector<int64_t>> hits;
  if (filter->hits_covered && hits_->Enabled()) {
    RequestKey search('H');
    search.add(query.Root).add(query.Path).add(query.Recursive ? 1 : 0).add(query.Text).add(query.Kind);
    search.add(query.From).add(query.To).add(sort).add(query.IncludeMissing ? 1 : 0);
    hits_key = ReadCache::Key((*conn)->Serial(), *version, search.str());
    hits = std::static_pointer_cast<const std::vector<int64_t>>(hits_->Get(hits_key));
  }

  auto usable = CountsUsable(**conn);
  if (!usable) return Fail(Error::Wrap("liste sayısı alınamadı", conn->Explain(usable.error())));
  auto counted = countedTotal(**conn, *filter, *usable);
  if (!counted) return Fail(Error::Wrap("liste sayısı alınamadı", conn->Explain(counted.error())));
  if (hits) {
    res.Total = static_cast<int64_t>(hits->size());
  } else if (*counted) {
    res.Total = **counted;
  } else {
    auto st = (*conn)->Prepare(countSQL(*filter));
    if (!st) return Fail(Error::Wrap("liste sayısı alınamadı", st.error()));
    bindParams(*st, filter->params);
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("liste sayısı alınamadı", conn->Explain(row.error())));
    res.Total = *row ? st->Int64(0) : 0;
  }
  // A page that starts at or past the last row is empty, which the count
  // tells already: the page statement would sort every matching row only to
  // skip them all (for a root of 600,000 rows, page 2147483647 took 30 s
  // where the count took 0.8 s).
  const int64_t offset = int64_t{res.PerPage} * (res.Page - 1);
  // The first page of a text search that the cache can keep reads all its
  // hits in order (a sort of ids, about as dear as the page's own), so that
  // its next pages cost a few row reads.
  if (offset < res.Total && !hits && !hits_key.empty() && res.Total <= kMaxHitList) {
    auto st = (*conn)->Prepare(hitListSQL(*filter, sort));
    if (!st) return Fail(Error::Wrap("liste alınamadı", st.error()));
    bindParams(*st, filter->params);
    auto list = std::make_shared<std::vector<int64_t>>();
    list->reserve(static_cast<std::size_t>(res.Total));
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(Error::Wrap("liste okunamadı", conn->Explain(row.error())));
      if (!*row) break;
      list->push_back(st->Int64(0));
    }
    // Read in the count's transaction, the list holds the counted rows.
    if (static_cast<int64_t>(list->size()) != res.Total) {
      return Fail(Error::New(fmt::format("arama listesi {} satır, sayı {}", list->size(), res.Total)));
    }
    hits = list;
    hits_->Put(hits_key, hits);
  }
  if (offset < res.Total && hits) {
    const auto end = std::min(static_cast<std::size_t>(offset + res.PerPage), hits->size());
    res.Items.reserve(end - static_cast<std::size_t>(offset));
    for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
      auto file = getFile(**conn, (*hits)[i]);
      if (!file) return Fail(Error::Wrap("liste okunamadı", conn->Explain(file.error())));
      res.Items.push_back(std::move(*file));
    }
  } else if (offset < res.Total) {
    auto in_order = readsRootInOrder(**conn, *filter, *usable, sort, offset, res.PerPage, res.Total);
    if (!in_order) return Fail(Error::Wrap("liste alınamadı", conn->Explain(in_order.error())));
    filter->root_orders = *in_order;
    auto st = (*conn)->Prepare(pageSQL(*filter, sort));
    if (!st) return Fail(Error::Wrap("liste alınamadı", st.error()));
    bindParams(*st, filter->params);
    const int n = static_cast<int>(filter->params.size());
    st->Bind(n + 1, int64_t{res.PerPage});
    st->Bind(n + 2, offset);
    res.Items.reserve(static_cast<std::size_t>(res.PerPage));
    std::vector<int64_t> ids;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(Error::Wrap("liste okunamadı", conn->Explain(row.error())));
      if (!*row) break;
      if (filter->hits_covered) {
        ids.push_back(st->Int64(0));
        continue;
      }
      auto file = scanFile(*st);
      if (!file) return Fail(Error::Wrap("dosya satırı okunamadı", file.error()));
      res.Items.push_back(std::move(*file));
    }
    // The rows of the page's ids, in the page's order, from the same snapshot.
    for (int64_t id : ids) {
      auto file = getFile(**conn, id);
      if (!file) return Fail(Error::Wrap("liste okunamadı", conn->Explain(file.error())));
      res.Items.push_back(std::move(*file));
    }
  }
  // Ending a read transaction cannot fail in a way that changes what was read.
  (void)tx->Commit();
  cache_->Put(key, std::make_shared<const SearchResult>(res));
  return res;
}

Result<File> DB::Get(const Context& ctx, int64_t id) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("dosya satırı okunamadı", conn.error()));
  auto file = getFile(**conn, id);
  if (!file && !Is(file.error(), ErrNotFound)) return Fail(conn->Explain(file.error()));
  return file;
}

namespace {

// The subfolders with their totals come from folder_counts in byte order of
// their names, as the segment query groups them; the files directly in the
// folder are the folder's total less theirs. A path with an empty segment
// right after the folder ("a//x.jpg" in a) gives the empty segment, which the
// listing counts as a file directly in the folder, so the nameless subfolder
// is neither listed nor taken off.
Result<DB::FolderListing> countedFolders(Conn& conn, std::string_view root_id, const std::string& folder) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  auto total = folderTotals(conn, root_id, folder);
  if (!total) return Fail(Error::Wrap("klasörler alınamadı", total.error()));
  auto st = conn.Prepare(kChildren);
  if (!st) return Fail(Error::Wrap("klasörler alınamadı", st.error()));
  st->BindAll(root_id, prefix);
  DB::FolderListing out;
  int64_t below = 0;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("klasörler okunamadı", row.error()));
    if (!*row) break;
    if (st->IsNull(0) || st->IsNull(1)) return Fail(Error::Wrap("klasör satırı okunamadı", Error::New("NULL değer")));
    std::string name = st->Text(0);
    const int64_t count = st->Int64(1);
    below += count;
    out.folders.push_back(Folder{name, prefix + name, count});
  }
  out.direct_files = total->present - below;
  return out;
}

// The listing from the rows, while the counters are dirty: each present row
// of the folder gives the segment of its path after the folder, up to the
// next '/' ("" for a file directly in the folder), counted per segment.
Result<DB::FolderListing> groupedFolders(Conn& conn, std::string_view root_id, const std::string& folder) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const int64_t start = sqliteChars(prefix) + 1;
  auto st = conn.Prepare(fmt::format(
      "SELECT CASE WHEN instr(substr(rel_path, ?), '/') > 0 "
      "THEN substr(rel_path, ?, instr(substr(rel_path, ?), '/') - 1) ELSE '' END AS seg, COUNT(*) "
      "FROM files WHERE {}root_id = ? AND missing = 0{} GROUP BY seg ORDER BY seg",
      // The root alone reads the table in order, as in buildFilter.
      prefix.empty() ? "+" : "", prefix.empty() ? "" : " AND rel_path >= ? AND rel_path < ?"));
  if (!st) return Fail(Error::Wrap("klasörler alınamadı", st.error()));
  st->BindAll(start, start, start, root_id);
  if (!prefix.empty()) st->Bind(5, prefix).Bind(6, prefixEnd(prefix));
  DB::FolderListing out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("klasörler okunamadı", row.error()));
    if (!*row) break;
    if (st->IsNull(0) || st->IsNull(1)) return Fail(Error::Wrap("klasör satırı okunamadı", Error::New("NULL değer")));
    std::string seg = st->Text(0);
    int64_t count = st->Int64(1);
    if (seg.empty()) {
      out.direct_files = count;
    } else {
      out.folders.push_back(Folder{seg, prefix + seg, count});
    }
  }
  return out;
}

}  // namespace

Result<DB::FolderListing> DB::Folders(const Context& ctx, std::string_view root_id, std::string_view folder) {
  auto normal = NormalizeRel(folder);
  if (!normal) return Fail(normal.error());

  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("klasörler alınamadı", conn.error()));
  auto tx = Tx::Begin(**conn);
  if (!tx) return Fail(Error::Wrap("klasörler alınamadı", conn->Explain(tx.error())));
  auto version = readSnapshot(**conn);
  if (!version) return Fail(Error::Wrap("klasörler alınamadı", conn->Explain(version.error())));
  const std::string key = ReadCache::Key((*conn)->Serial(), *version, RequestKey('F').add(root_id).add(*normal).str());
  if (auto kept = cache_->Get(key)) return *std::static_pointer_cast<const FolderListing>(kept);

  auto usable = CountsUsable(**conn);
  if (!usable) return Fail(Error::Wrap("klasörler alınamadı", conn->Explain(usable.error())));
  auto out = *usable ? countedFolders(**conn, root_id, *normal) : groupedFolders(**conn, root_id, *normal);
  if (!out) return Fail(conn->Explain(out.error()));
  (void)tx->Commit();
  cache_->Put(key, std::make_shared<const FolderListing>(*out));
  return out;
}

}  // namespace zelvora::index
