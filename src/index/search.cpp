#include "index/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "index/path.h"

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
// by_index.
std::string whereClause(const Filter& f, bool by_index) {
  if (!by_index || !f.kind_cond) return "WHERE " + Join(f.conds, " AND ");
  std::vector<std::string> conds = f.conds;
  conds[*f.kind_cond] = kKindByIndex;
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
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t start = -1;
  for (int32_t i = 0; i < n && words.size() <= max_words;) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Invalid UTF-8 reads as a negative code point: a separator.
    bool word_char = c >= 0 && (u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER);
    if (word_char && start < 0) start = at;
    if (!word_char && start >= 0) {
      words.push_back(text.substr(start, at - start));
      start = -1;
    }
  }
  if (start >= 0 && words.size() <= max_words) words.push_back(text.substr(start));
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
    f.conds.push_back(folder.empty() ? std::string(kRootAlone) : "f.root_id = ?");
    f.params.emplace_back(q.Root);
  }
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
    f.kind_orders = q.Text.empty() && folder.empty();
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
  return fmt::format("SELECT COUNT(*) FROM {} {}", f.from, whereClause(f, f.kind_covers));
}

std::string pageSQL(const Filter& f, std::string_view sort) {
  std::string_view order = orderClause(sort);
  return fmt::format("SELECT {} FROM {} {} ORDER BY {} LIMIT ? OFFSET ?", kFileColumns, f.from,
                     whereClause(f, f.kind_orders && order == kSorts[0].clause), order);
}

std::string foldersSQL(bool with_prefix) {
  return fmt::format(
      "SELECT CASE WHEN instr(substr(rel_path, ?), '/') > 0 "
      "THEN substr(rel_path, ?, instr(substr(rel_path, ?), '/') - 1) ELSE '' END AS seg, COUNT(*) "
      "FROM files WHERE {}root_id = ? AND missing = 0{} GROUP BY seg ORDER BY seg",
      // The root alone reads the table in order, as in buildFilter.
      with_prefix ? "" : "+", with_prefix ? " AND rel_path >= ? AND rel_path < ?" : "");
}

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
  {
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
  if (offset >= res.Total) return res;

  auto st = (*conn)->Prepare(pageSQL(*filter, sort));
  if (!st) return Fail(Error::Wrap("liste alınamadı", st.error()));
  bindParams(*st, filter->params);
  const int n = static_cast<int>(filter->params.size());
  st->Bind(n + 1, int64_t{res.PerPage});
  st->Bind(n + 2, offset);
  res.Items.reserve(static_cast<std::size_t>(res.PerPage));
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("liste okunamadı", conn->Explain(row.error())));
    if (!*row) break;
    auto file = scanFile(*st);
    if (!file) return Fail(Error::Wrap("dosya satırı okunamadı", file.error()));
    res.Items.push_back(std::move(*file));
  }
  return res;
}

Result<File> DB::Get(const Context& ctx, int64_t id) {
  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("dosya satırı okunamadı", conn.error()));
  auto st = (*conn)->Prepare(fmt::format("SELECT {} FROM files f WHERE f.id = ?", kFileColumns));
  if (!st) return Fail(Error::Wrap("dosya satırı okunamadı", st.error()));
  st->Bind(1, id);
  auto row = st->Step();
  if (!row) return Fail(Error::Wrap("dosya satırı okunamadı", conn->Explain(row.error())));
  if (!*row) return Fail(ErrNotFound);
  auto file = scanFile(*st);
  if (!file) return Fail(Error::Wrap("dosya satırı okunamadı", file.error()));
  return file;
}

Result<DB::FolderListing> DB::Folders(const Context& ctx, std::string_view root_id, std::string_view folder) {
  auto normal = NormalizeRel(folder);
  if (!normal) return Fail(normal.error());
  const std::string prefix = normal->empty() ? std::string() : *normal + "/";
  const int64_t start = sqliteChars(prefix) + 1;

  auto conn = pool_->Acquire(ctx);
  if (!conn) return Fail(Error::Wrap("klasörler alınamadı", conn.error()));
  auto st = (*conn)->Prepare(foldersSQL(!prefix.empty()));
  if (!st) return Fail(Error::Wrap("klasörler alınamadı", st.error()));
  st->BindAll(start, start, start, root_id);
  if (!prefix.empty()) st->Bind(5, prefix).Bind(6, prefixEnd(prefix));

  FolderListing out;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Error::Wrap("klasörler okunamadı", conn->Explain(row.error())));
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

}  // namespace zelvora::index
