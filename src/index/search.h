// The read side of the catalog: the paged, filtered and full-text searched list
// of files (DB::Search), the fetch of one row (DB::Get) and the folder listing
// (DB::Folders), plus the pieces they are built from. All are pure functions or
// DB methods; nothing here holds state, so everything is safe to call from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "index/db.h"
#include "index/sqlite.h"

namespace zelvora::index {

// "kayıt bulunamadı": no row has the id asked for.
extern const Error ErrNotFound;

// The most words a search text may hold. Every word becomes a phrase of the
// full-text query, and FTS5's cost grows faster than the number of phrases
// (100,000 one-letter words kept a connection busy for seconds and took
// hundreds of megabytes); people search with a few words.
inline constexpr std::size_t kMaxSearchWords = 32;

// "arama metninde çok fazla kelime var": Search refuses a text of more than
// kMaxSearchWords words before it touches the catalog.
extern const Error ErrTooManyWords;

// A search request.
struct Query {
  std::string Root;        // root ID; empty for all roots
  std::string Path;        // folder (relative path); empty for the root folder
  bool Recursive = false;  // with a folder: also the files in its subfolders
  std::string Text;        // search text; empty for none
  std::string Kind;        // kind; empty for all
  int64_t From = 0;        // lowest mtime when > 0
  int64_t To = 0;          // highest mtime when > 0
  int Page = 1;            // from 1
  int PerPage = 60;
  std::string Sort;        // "mtime_desc" (default), "name_asc", "size_desc"
  bool IncludeMissing = false;
};

// One page of a search. Items is empty when nothing matches.
struct SearchResult {
  int64_t Total = 0;  // matching rows over all pages
  int Page = 1;       // as used, after corrections
  int PerPage = 60;
  std::vector<File> Items;
};

// True for exactly "mtime_desc", "name_asc" and "size_desc".
bool ValidSort(std::string_view sort);

// The ORDER BY text of a sort; unknown names order like "mtime_desc".
std::string_view orderClause(std::string_view sort);

// The 18 columns read by scanFile, with the alias f, in order.
extern const std::string_view kFileColumns;

// Reads the kFileColumns row the statement is on, starting at column first.
Result<File> scanFile(const Stmt& st, int first = 0);

// The FTS5 query for a search text: each run of Unicode letters and decimal
// digits in double quotes, a '*' after the last, joined by blanks; "" when the
// text holds no word.
std::string FTSQuery(std::string_view text);

// The words of a search text as FTSQuery splits it, at most max_words + 1 of
// them: reading stops there, so a caller can refuse a text with too many words
// without going through all of it.
std::vector<std::string_view> searchWords(std::string_view text, std::size_t max_words);

// One bound parameter of a built statement.
using Param = std::variant<int64_t, std::string>;

// The filter of a search: the FROM text, the conditions and their parameters.
// empty is true when the search text has no word, so that nothing can match.
//
// With a search text the full-text table comes first, joined to files by
// CROSS JOIN, which fixes the loop order: the MATCH runs once and each hit is
// looked up by id. Left to itself SQLite would walk a root's files through
// idx_files_root_path and run the MATCH once per file, which takes minutes on
// a large archive; the results are the same either way. A root without a
// folder is written "+f.root_id = ?" for the same reason (see buildFilter).
struct Filter {
  std::string from = "files f";
  std::vector<std::string> conds;
  std::vector<Param> params;
  bool empty = false;
  // The kind condition is written "+f.kind = ?" in conds (kind_cond is its
  // position): fetched row by row through idx_files_kind_mtime, a kind that
  // holds a large share of the catalog takes many times longer than reading
  // the table in order. The index form "f.kind = ?" is kept where the index
  // pays: for the count when it holds every column the conditions read
  // (kind_covers), and for the newest-first page when it can deliver the
  // order (kind_orders: no search text, no folder, not the root folder's own
  // files), where LIMIT stops
  // the walk after one page.
  std::optional<std::size_t> kind_cond;
  bool kind_covers = false;
  bool kind_orders = false;

  // The request's shape, for the totals the counters hold (counts.h): the
  // root, the folder in normal form ("" for the root folder), the kind, and
  // whether only the files directly in the folder count. plain: no search
  // text and no time range.
  std::string root, folder, kind;
  bool direct = false;
  bool text = false;
  bool plain = false;
  bool include_missing = false;
  // A root without a folder is written "+f.root_id = ?" (root_cond is its
  // position), so that no index fetches a large root's rows one by one. Its
  // form "f.root_id = ?" seeks the root in idx_files_root_mtime, _name or
  // _size (root_id, missing, order column): the count uses it where the index
  // holds every column it reads, and root_orders asks for it in the page,
  // which then reads the root's present rows in the page's order and stops
  // after the page. Search sets root_orders where the rows passed over on the
  // way are few. A page of a root that no index orders reads the table (NOT
  // INDEXED): the root indexes hold the root's columns, which would otherwise
  // tempt SQLite into fetching every row through one of them.
  std::optional<std::size_t> root_cond;
  bool root_orders = false;
  // A search text whose other conditions read only the root, the kind, the
  // times and `missing` (no folder): each hit is looked up in idx_files_hits
  // (INDEXED BY in from), which holds those columns and the sort columns
  // under the id, rather than in the table, whose rows are many times wider.
  // The count reads nothing else; the page statement gives only the ids of
  // the page's rows (pageSQL), whose rows Search then fetches by id.
  bool hits_covered = false;
};

// Builds the filter of q; an error for a search text of more than
// kMaxSearchWords words (ErrTooManyWords) and for a path that NormalizeRel
// refuses.
Result<Filter> buildFilter(const Query& q);

// The smallest string above every string that begins with prefix (last byte
// below 0xFF raised by one, the rest cut off); prefix itself when every byte
// is 0xFF.
std::string prefixEnd(std::string_view prefix);

// The SELECT COUNT(*) and page statements Search runs for a filter and a sort
// (parameters: the filter's, then for the page LIMIT and OFFSET). The page
// statement gives the kFileColumns, or only f.id where hits_covered.
std::string countSQL(const Filter& f);
std::string pageSQL(const Filter& f, std::string_view sort);

// The ids of every row of a hits_covered filter in the order of sort (the
// filter's parameters), which Search keeps for the search's other pages when
// there are at most kMaxHitList of them.
std::string hitListSQL(const Filter& f, std::string_view sort);
inline constexpr int64_t kMaxHitList = 100'000;

}  // namespace zelvora::index
