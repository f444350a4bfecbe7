#include "index/search.h"
#include "index/db_internal.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "base/strings.h"
#include "db_fixture.h"
#include "index/path.h"

namespace zelvora::index {
namespace {

using testing::ExecSQL;
using testing::OpenMigrated;
using zelvora::testing::TempTree;

const Context bg = Context::Background();

TEST(FTSQuery, Words) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"-", ""},
      {" _.-\"€$ ", ""},
      {"deniz", "\"deniz\"*"},
      {"deniz, kum  güneş", "\"deniz\" \"kum\" \"güneş\"*"},
      {"Işık_2024-yaz.JPG", "\"Işık\" \"2024\" \"yaz\" \"JPG\"*"},
      {"a\"b OR c*", "\"a\" \"b\" \"OR\" \"c\"*"},  // no operator or quote gets through
      {"東京タワー", "\"東京タワー\"*"},
      {"٣٤x", "\"٣٤x\"*"},             // Arabic-Indic digits are decimal digits
      {"x²y", "\"x\" \"y\"*"},          // a superscript two is not a decimal digit
      {"e\u0301te", "\"e\" \"te\"*"},    // a combining mark is not a letter
      {"a\xff\xfe" "b", "\"a\" \"b\"*"},  // invalid UTF-8 separates
      {"tatil🙂deniz", "\"tatil\" \"deniz\"*"},
  };
  for (const Case& c : cases) EXPECT_EQ(FTSQuery(c.text), c.want) << c.text;
}

// A text of many words: one word each of the given letter, separated by blanks.
std::string Words(std::size_t n, std::string_view word = "a") {
  std::string s;
  s.reserve(n * (word.size() + 1));
  for (std::size_t i = 0; i < n; i++) s.append(i ? " " : "").append(word);
  return s;
}

// Every word becomes a phrase of the full-text query, and FTS5's cost grows
// faster than their number: 100,000 one-letter words kept a search busy for
// seconds, 300,000 for most of a minute at gigabytes. Search refuses more
// than kMaxSearchWords words, and before it asks the catalog anything.
TEST(SearchWords, ManyWordsAreRefusedBeforeTheCatalog) {
  EXPECT_EQ(searchWords("deniz, kum güneş", 2), (std::vector<std::string_view>{"deniz", "kum", "güneş"}));
  EXPECT_EQ(searchWords("deniz, kum güneş", 3), (std::vector<std::string_view>{"deniz", "kum", "güneş"}));
  // Reading stops one word past the limit, however long the text.
  EXPECT_EQ(searchWords(Words(300'000), kMaxSearchWords).size(), kMaxSearchWords + 1);

  TempTree dir;
  auto db = OpenMigrated(dir.Path("cat.db"));
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->Close());
  // Separators and the word limit: 32 words reach the (closed) catalog, 33
  // and 300,000 do not.
  const std::pair<std::string, bool> cases[] = {
      {Words(kMaxSearchWords), false},
      {Words(kMaxSearchWords) + " - _ ", false},
      {Words(kMaxSearchWords + 1), true},
      {Words(kMaxSearchWords, "Işık") + ",x", true},
      {Words(300'000), true},
  };
  for (const auto& [text, refused] : cases) {
    Query q;
    q.Text = text;
    auto r = db->Search(bg, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), ErrTooManyWords), refused) << r.error().text();
    EXPECT_EQ(Is(r.error(), ErrClosed), !refused) << r.error().text();
  }
}

TEST(PrefixEnd, Bytes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a/", "a0"},
      {"Işık/", "Işık0"},
      {"", ""},
      {"a\xff", "b"},
      {"a\xff\xff", "b"},
      {"\xff\xff", "\xff\xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixEnd(c.in), c.want) << c.in;
}

std::string ParamText(const Param& p) {
  return std::visit([](const auto& v) { return fmt::format("{}", v); }, p);
}

TEST(BuildFilter, Conditions) {
  struct Case {
    Query q;
    std::string conds;   // joined with " AND "
    std::string params;  // joined with "|"
  };
  auto q = [](auto fill) {
    Query x;
    fill(x);
    return x;
  };
  const Case cases[] = {
      {Query{}, "f.missing = 0", ""},
      {q([](Query& x) { x.IncludeMissing = true; }), "1 = 1", ""},
      {q([](Query& x) { x.Text = "deniz kum"; x.Root = "r1"; }),
       "files_fts MATCH ? AND +f.root_id = ? AND f.missing = 0", "\"deniz\" \"kum\"*|r1"},
      // A root with a folder range is written plainly (the index serves the
      // range); a root alone with a unary plus.
      {q([](Query& x) { x.Root = "r1"; x.Path = "a"; x.Recursive = true; }),
       "f.root_id = ? AND f.rel_path >= ? AND f.rel_path < ? AND f.missing = 0", "r1|a/|a0"},
      {q([](Query& x) { x.Root = "r1"; x.Path = "."; }), "+f.root_id = ? AND instr(f.rel_path, '/') = 0 AND f.missing = 0",
       "r1"},
      {q([](Query& x) { x.Path = "a/b"; }),
       "f.rel_path >= ? AND f.rel_path < ? AND instr(substr(f.rel_path, ?), '/') = 0 AND f.missing = 0", "a/b/|a/b0|5"},
      {q([](Query& x) { x.Path = "Işık\\Şehir\\"; x.Recursive = true; }),
       "f.rel_path >= ? AND f.rel_path < ? AND f.missing = 0", "Işık/Şehir/|Işık/Şehir0"},
      // Characters, not bytes: "Işık/" is 5 characters in 7 bytes.
      {q([](Query& x) { x.Path = "Işık"; }),
       "f.rel_path >= ? AND f.rel_path < ? AND instr(substr(f.rel_path, ?), '/') = 0 AND f.missing = 0", "Işık/|Işık0|6"},
      {q([](Query& x) { x.Path = "./"; }), "instr(f.rel_path, '/') = 0 AND f.missing = 0", ""},
      {q([](Query& x) { x.Path = "."; x.Recursive = true; }), "f.missing = 0", ""},
      {q([](Query& x) { x.Path = ""; x.Recursive = false; }), "f.missing = 0", ""},
      {q([](Query& x) {
         x.Kind = "video";
         x.From = 100;
         x.To = 200;
         x.IncludeMissing = true;
       }),
       "+f.kind = ? AND f.mtime >= ? AND f.mtime <= ?", "video|100|200"},
      {q([](Query& x) { x.From = -5; x.To = 0; }), "f.missing = 0", ""},
  };
  for (const Case& c : cases) {
    auto f = buildFilter(c.q);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_FALSE(f->empty);
    EXPECT_EQ(Join(f->conds, " AND "), c.conds);
    std::vector<std::string> params;
    for (const Param& p : f->params) params.push_back(ParamText(p));
    EXPECT_EQ(Join(params, "|"), c.params) << c.conds;
    EXPECT_EQ(f->from, c.q.Text.empty() ? "files f" : "files_fts CROSS JOIN files f INDEXED BY idx_files_hits ON f.id = files_fts.rowid");
  }
  // A search in a folder reads the path, which idx_files_hits does not hold.
  Query in_folder;
  in_folder.Text = "deniz";
  in_folder.Path = "a";
  in_folder.Recursive = true;
  auto folder = buildFilter(in_folder);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->from, "files_fts CROSS JOIN files f ON f.id = files_fts.rowid");
  EXPECT_FALSE(folder->hits_covered);

  Query sep;
  sep.Text = " - ";
  auto f = buildFilter(sep);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty);

  for (const char* bad : {"../x", "a/../../b", "/etc", "C:/x", "\\\\srv\\share"}) {
    Query q2;
    q2.Path = bad;
    auto bf = buildFilter(q2);
    ASSERT_FALSE(bf) << bad;
    EXPECT_TRUE(Is(bf.error(), ErrOutsideRoot)) << bf.error().text();
  }
}

TEST(Sort, NamesAndClauses) {
  EXPECT_TRUE(ValidSort("mtime_desc"));
  EXPECT_TRUE(ValidSort("name_asc"));
  EXPECT_TRUE(ValidSort("size_desc"));
  EXPECT_FALSE(ValidSort(""));
  EXPECT_FALSE(ValidSort("MTIME_DESC"));
  EXPECT_EQ(orderClause("name_asc"), "f.name COLLATE NOCASE ASC, f.id ASC");
  EXPECT_EQ(orderClause("size_desc"), "f.size DESC, f.id DESC");
  EXPECT_EQ(orderClause("bogus"), "f.mtime DESC, f.id DESC");
}

// A small catalog: two roots, nested ASCII and Turkish folders, a missing row.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenMigrated(dir_.Path("cat.db"));
    ASSERT_TRUE(db_);
    // id, root, rel_path, kind, size, mtime, missing
    Add(1, "r1", "kök.jpg", "image", 10, 500, 0);
    Add(2, "r1", "a/b/x.jpg", "image", 30, 300, 0);
    Add(3, "r1", "a/b/c/y.jpg", "image", 20, 300, 0);
    Add(4, "r1", "a/bc/z.jpg", "image", 30, 100, 0);
    Add(5, "r1", "Işık/deniz.mp4", "video", 50, 400, 0);
    Add(6, "r1", "Işık/Şehir/gece deniz.mp4", "video", 40, 200, 0);
    Add(7, "r1", "Işık/eski.mp3", "audio", 5, 600, 1);  // missing
    Add(8, "r1", "Gone/only.jpg", "image", 1, 50, 1);   // folder of missing files only
    Add(9, "r2", "a/b/x.jpg", "image", 70, 700, 0);
    Add(10, "r1", "A.jpg", "image", 10, 500, 0);
    Add(11, "r1", "ışık/deniz.mp4", "video", 50, 400, 0);
  }
  void Add(int64_t id, const char* root, std::string rel, const char* kind, int64_t size, int64_t mtime, int missing) {
    std::string name = rel.substr(rel.rfind('/') + 1);
    std::string ext = name.substr(name.rfind('.'));
    auto conn = index::PoolOf(*db_)->Acquire(bg);
    auto st = (*conn)->Prepare(
        "INSERT INTO files(id, root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)");
    ASSERT_TRUE(st);
    ASSERT_FALSE(st->BindAll(id, root, rel, name, ext, kind, size, mtime, int64_t{missing}).Exec());
  }
  // "total: rel_path of each item, in order".
  std::string Run(Query q) {
    auto r = db_->Search(bg, q);
    if (!r) return "error: " + r.error().text();
    std::vector<std::string> rels;
    for (const File& f : r->Items) rels.push_back(f.RelPath);
    return fmt::format("{}: {}", r->Total, Join(rels, ","));
  }

  TempTree dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(Catalog, SearchFilters) {
  struct Case {
    const char* what;
    Query q;
    std::string want;
  };
  auto q = [](auto fill) {
    Query x;
    fill(x);
    return x;
  };
  const Case cases[] = {
      {"everything present, newest first", Query{},
       "9: a/b/x.jpg,A.jpg,kök.jpg,ışık/deniz.mp4,Işık/deniz.mp4,a/b/c/y.jpg,a/b/x.jpg,Işık/Şehir/gece deniz.mp4,a/bc/z.jpg"},
      {"one root", q([](Query& x) { x.Root = "r2"; }), "1: a/b/x.jpg"},
      {"folder directly", q([](Query& x) { x.Root = "r1"; x.Path = "a/b"; }), "1: a/b/x.jpg"},
      {"folder recursively", q([](Query& x) { x.Root = "r1"; x.Path = "a/b"; x.Recursive = true; }),
       "2: a/b/c/y.jpg,a/b/x.jpg"},
      {"Turkish folder directly", q([](Query& x) { x.Root = "r1"; x.Path = "Işık"; }), "1: Işık/deniz.mp4"},
      {"Turkish folder recursively", q([](Query& x) { x.Path = "Işık"; x.Recursive = true; }),
       "2: Işık/deniz.mp4,Işık/Şehir/gece deniz.mp4"},
      {"nested Turkish folder", q([](Query& x) { x.Path = "Işık/Şehir"; }), "1: Işık/Şehir/gece deniz.mp4"},
      {"root folder directly", q([](Query& x) { x.Root = "r1"; x.Path = "."; }), "2: A.jpg,kök.jpg"},
      {"missing rows on request", q([](Query& x) { x.Path = "Işık"; x.IncludeMissing = true; }),
       "2: Işık/eski.mp3,Işık/deniz.mp4"},
      {"kind", q([](Query& x) { x.Kind = "video"; }), "3: ışık/deniz.mp4,Işık/deniz.mp4,Işık/Şehir/gece deniz.mp4"},
      {"time range", q([](Query& x) { x.From = 300; x.To = 400; x.Root = "r1"; }),
       "4: ışık/deniz.mp4,Işık/deniz.mp4,a/b/c/y.jpg,a/b/x.jpg"},
      {"word", q([](Query& x) { x.Text = "deniz"; }), "3: ışık/deniz.mp4,Işık/deniz.mp4,Işık/Şehir/gece deniz.mp4"},
      {"prefix of the last word", q([](Query& x) { x.Text = "gece den"; }), "1: Işık/Şehir/gece deniz.mp4"},
      {"word in a folder name", q([](Query& x) { x.Text = "şehir"; }), "1: Işık/Şehir/gece deniz.mp4"},
      {"text with root and folder", q([](Query& x) { x.Text = "jpg"; x.Root = "r1"; x.Path = "a"; x.Recursive = true; }),
       "3: a/b/c/y.jpg,a/b/x.jpg,a/bc/z.jpg"},
      {"text finds no missing row", q([](Query& x) { x.Text = "eski"; }), "0: "},
      {"separators only", q([](Query& x) { x.Text = "-"; }), "0: "},
      {"no such root", q([](Query& x) { x.Root = "r9"; }), "0: "},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.q), c.want) << c.what;

  Query bad;
  bad.Path = "a/../../etc";
  auto r = db_->Search(bg, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrOutsideRoot));
}

TEST_F(Catalog, SearchOrdersAndTies) {
  auto sorted = [&](const char* sort) {
    Query q;
    q.Root = "r1";
    q.Sort = sort;
    return Run(q);
  };
  // Equal mtimes (500: ids 1, 10; 300: ids 2, 3): the higher id first.
  EXPECT_EQ(sorted("mtime_desc"),
            "8: A.jpg,kök.jpg,ışık/deniz.mp4,Işık/deniz.mp4,a/b/c/y.jpg,a/b/x.jpg,Işık/Şehir/gece deniz.mp4,a/bc/z.jpg");
  EXPECT_EQ(sorted("no_such_order"), sorted("mtime_desc"));
  EXPECT_EQ(sorted(""), sorted("mtime_desc"));
  // Equal sizes (50: ids 5, 11; 30: ids 2, 4; 10: ids 1, 10): the higher id first.
  EXPECT_EQ(sorted("size_desc"),
            "8: ışık/deniz.mp4,Işık/deniz.mp4,Işık/Şehir/gece deniz.mp4,a/bc/z.jpg,a/b/x.jpg,a/b/c/y.jpg,A.jpg,kök.jpg");
  // Names fold ASCII case only; equal names ("deniz.mp4": ids 5, 11) lower id first.
  EXPECT_EQ(sorted("name_asc"),
            "8: A.jpg,Işık/deniz.mp4,ışık/deniz.mp4,Işık/Şehir/gece deniz.mp4,kök.jpg,a/b/x.jpg,a/b/c/y.jpg,a/bc/z.jpg");
}

TEST_F(Catalog, SearchPaging) {
  struct Case {
    int page, per_page;
    int want_page, want_per_page;
    std::string want;
  };
  const Case cases[] = {
      {1, 3, 1, 3, "8: A.jpg,kök.jpg,ışık/deniz.mp4"},
      {2, 3, 2, 3, "8: Işık/deniz.mp4,a/b/c/y.jpg,a/b/x.jpg"},
      {3, 3, 3, 3, "8: Işık/Şehir/gece deniz.mp4,a/bc/z.jpg"},
      {4, 3, 4, 3, "8: "},  // past the end: the total stays, no items
      {-3, 3, 1, 3, "8: A.jpg,kök.jpg,ışık/deniz.mp4"},
      {1, 0, 1, 60, ""},
      {1, -1, 1, 60, ""},
      {1, 500, 1, 200, ""},
      {1, 200, 1, 200, ""},
  };
  for (const Case& c : cases) {
    Query q;
    q.Root = "r1";
    q.Page = c.page;
    q.PerPage = c.per_page;
    auto r = db_->Search(bg, q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Page, c.want_page);
    EXPECT_EQ(r->PerPage, c.want_per_page);
    if (!c.want.empty()) {
      EXPECT_EQ(Run(q), c.want) << c.page << "/" << c.per_page;
    }
  }

  // An empty filter still reports the corrected paging.
  Query q;
  q.Text = "...";
  q.Page = 0;
  q.PerPage = 999;
  auto r = db_->Search(bg, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total, 0);
  EXPECT_EQ(r->Page, 1);
  EXPECT_EQ(r->PerPage, 200);
  EXPECT_TRUE(r->Items.empty());
}

// A page that starts at or past the last row is answered from the count: the
// page statement, which would sort every matching row to skip them all, is
// never prepared on the connection.
TEST_F(Catalog, PagePastTheLastRowRunsOnlyTheCount) {
  auto cached = [&] {
    auto conn = index::PoolOf(*db_)->Acquire(bg);
    EXPECT_EQ(index::PoolOf(*db_)->counts().open, 1);  // the one connection every call uses
    return conn ? (*conn)->CachedStatements() : 0;
  };
  const struct {
    int page, per_page;
    int64_t from, to;   // each case its own filter, so its own statement texts
    size_t items;
    size_t statements;  // prepared by the search: the count, and the page
  } cases[] = {
      {3, 4, 1, 0, 0, 1},                                   // starts right after the last row
      {std::numeric_limits<int>::max(), 200, 0, 10'000, 0, 1},
      {2, 4, 1, 10'000, 4, 2},
  };
  // The statements every search runs (its transaction, the snapshot, the
  // counters' state) are prepared by a first one.
  ASSERT_TRUE(db_->Search(bg, Query{}));
  for (const auto& c : cases) {
    Query q;
    q.Root = "r1";
    q.Page = c.page;
    q.PerPage = c.per_page;
    q.From = c.from;
    q.To = c.to;
    const size_t before = cached();
    auto r = db_->Search(bg, q);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Total, 8);
    EXPECT_EQ(r->Page, c.page);
    EXPECT_EQ(r->Items.size(), c.items);
    EXPECT_EQ(cached() - before, c.statements) << c.page;
  }
}

TEST_F(Catalog, GetReadsEveryColumn) {
  ExecSQL(*db_, "UPDATE files SET width = 1920, height = 1080, duration_ms = 61000, thumb = 'ab/abcd.jpg', "
                "web_variant = 'ab/abcd.web.mp4', title = 'Başlık', uploader = 'Ayşe', taken_at = 1600000000, "
                "indexed_at = 1700000000 WHERE id = 6");
  auto f = db_->Get(bg, 6);
  ASSERT_TRUE(f) << f.error().text();
  File want{6,  "r1", "Işık/Şehir/gece deniz.mp4", "gece deniz.mp4", ".mp4", "video", 40, 200, 1920, 1080, 61000,
            "ab/abcd.jpg", "ab/abcd.web.mp4", "Başlık", "Ayşe", 1600000000, 1700000000, false};
  EXPECT_EQ(*f, want);

  auto plain = db_->Get(bg, 7);
  ASSERT_TRUE(plain);
  File want7{7, "r1", "Işık/eski.mp3", "eski.mp3", ".mp3", "audio", 5, 600, std::nullopt, std::nullopt, std::nullopt,
             std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, true};
  EXPECT_EQ(*plain, want7);

  for (int64_t id : {int64_t{0}, int64_t{-1}, int64_t{999}}) {
    auto none = db_->Get(bg, id);
    ASSERT_FALSE(none);
    EXPECT_TRUE(Is(none.error(), ErrNotFound));
    EXPECT_EQ(none.error().text(), "kayıt bulunamadı");
  }

  // A row that breaks its column types is an error, not a zero.
  ExecSQL(*db_, "UPDATE files SET width = 'geniş' WHERE id = 1");
  auto broken = db_->Get(bg, 1);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("dosya satırı okunamadı: ")) << broken.error().text();

  ASSERT_FALSE(db_->Close());
  auto closed = db_->Get(bg, 6);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  Query q;
  EXPECT_TRUE(Is(db_->Search(bg, q).error(), ErrClosed));
  EXPECT_TRUE(Is(db_->Folders(bg, "r1", "").error(), ErrClosed));
}

std::string Listing(const Result<DB::FolderListing>& l) {
  if (!l) return "error: " + l.error().text();
  std::vector<std::string> parts;
  for (const Folder& f : l->folders) parts.push_back(fmt::format("{}={}({})", f.Name, f.Path, f.FileCount));
  return fmt::format("{} | {}", Join(parts, " "), l->direct_files);
}

TEST_F(Catalog, Folders) {
  struct Case {
    const char* root;
    const char* folder;
    std::string want;
  };
  const Case cases[] = {
      // Gone holds only a missing file and so does not appear. Byte order:
      // "I" (0x49) < "a" (0x61) < "ı" (0xC4 0xB1).
      {"r1", "", "Işık=Işık(2) a=a(3) ışık=ışık(1) | 2"},
      {"r1", "a", "b=a/b(2) bc=a/bc(1) | 0"},
      {"r1", "a/b", "c=a/b/c(1) | 1"},
      {"r1", "./a\\b/", "c=a/b/c(1) | 1"},
      {"r1", "Işık", "Şehir=Işık/Şehir(1) | 1"},
      {"r1", "Işık/Şehir", " | 1"},
      {"r1", "Gone", " | 0"},
      {"r1", "yok", " | 0"},
      {"r2", "", "a=a(1) | 0"},
      {"r9", "", " | 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Listing(db_->Folders(bg, c.root, c.folder)), c.want) << c.root << " " << c.folder;

  auto bad = db_->Folders(bg, "r1", "../x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrOutsideRoot));
}

TEST_F(Catalog, NonASCIIFoldersBehaveLikeASCII) {
  // The same tree twice, once with ASCII and once with Turkish folder names.
  // Short subfolder names (S, G) make a start counted in bytes overshoot the slash.
  const char* ascii[] = {"Isik/a.jpg", "Isik/Sehir/b.jpg", "Isik/Sehir/Gece/c.jpg", "Isik/SehirX/d.jpg",
                         "Isik/S/e.jpg", "Isik/Sehir/G/f.jpg"};
  const char* turkish[] = {"Işık/a.jpg", "Işık/Şehir/b.jpg", "Işık/Şehir/Gece/c.jpg", "Işık/ŞehirX/d.jpg",
                           "Işık/Ş/e.jpg", "Işık/Şehir/G/f.jpg"};
  int64_t id = 100;
  for (const char* p : ascii) Add(id++, "ascii", p, "image", 1, 1, 0);
  for (const char* p : turkish) Add(id++, "tr", p, "image", 1, 1, 0);
  auto shape = [](std::string s) {
    for (auto [from, to] : {std::pair{"Işık", "Isik"}, std::pair{"Ş", "S"}}) {
      for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string(from).size(), to);
    }
    return s;
  };
  for (auto [a, t] : {std::pair{"", ""}, std::pair{"Isik", "Işık"}, std::pair{"Isik/Sehir", "Işık/Şehir"}}) {
    EXPECT_EQ(shape(Listing(db_->Folders(bg, "tr", t))), Listing(db_->Folders(bg, "ascii", a))) << t;
    for (bool rec : {false, true}) {
      Query qa, qt;
      qa.Root = "ascii";
      qt.Root = "tr";
      qa.Path = a;
      qt.Path = t;
      qa.Recursive = qt.Recursive = rec;
      qa.Sort = qt.Sort = "name_asc";
      EXPECT_EQ(shape(Run(qt)), Run(qa)) << t << " recursive " << rec;
    }
  }
}

// ---- query plans -----------------------------------------------------------

// The plan of sql as "step; step; ...", each step as SQLite words it.
std::string Plan(DB& db, const std::string& sql) {
  auto conn = index::PoolOf(db)->Acquire(bg);
  auto st = (*conn)->PrepareOnce("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << st.error().text() << "\n" << sql;
  if (!st) return "";
  std::vector<std::string> steps;
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    steps.push_back(st->Text(3));
  }
  return Join(steps, "; ");
}

std::string SearchPlans(DB& db, const Query& q) {
  auto f = buildFilter(q);
  EXPECT_TRUE(f);
  return Plan(db, countSQL(*f)) + " || " + Plan(db, pageSQL(*f, q.Sort));
}

TEST_F(Catalog, PlansDriveTextSearchFromTheFullTextIndex) {
  // Every text search: the MATCH runs once, each hit is looked up by id, and
  // no index on files is walked (that plan runs the MATCH per file). Without
  // a folder the lookup reads idx_files_hits, else the table.
  const std::string fts = "SCAN files_fts VIRTUAL TABLE INDEX 0:M";
  const std::string byID = "SEARCH f USING INTEGER PRIMARY KEY (rowid=?)";
  const std::string byHits = "SEARCH f USING COVERING INDEX idx_files_hits (id=?)";
  for (auto fill : std::vector<std::function<void(Query&)>>{
           [](Query&) {},
           [](Query& q) { q.Root = "r1"; },
           [](Query& q) { q.Root = "r1"; q.Path = "a/b"; },
           [](Query& q) { q.Root = "r1"; q.Path = "a/b"; q.Recursive = true; q.Sort = "name_asc"; },
           [](Query& q) { q.Kind = "image"; q.Sort = "size_desc"; },
           [](Query& q) { q.Root = "r1"; q.Kind = "image"; q.From = 1; q.To = 2; },
       }) {
    Query q;
    q.Text = "deniz";
    fill(q);
    std::string plans = SearchPlans(*db_, q);
    SCOPED_TRACE(plans);
    auto [count, page] = std::pair{plans.substr(0, plans.find(" || ")), plans.substr(plans.find(" || ") + 4)};
    const std::string& lookup = q.Path.empty() ? byHits : byID;
    EXPECT_TRUE(count.starts_with(fts)) << count;
    EXPECT_TRUE(count.ends_with("; " + lookup)) << count;
    EXPECT_TRUE(page.starts_with(fts)) << page;
    EXPECT_TRUE(page.ends_with("; " + lookup + "; USE TEMP B-TREE FOR ORDER BY")) << page;

    // Same rows as the join written the other way round.
    auto f = buildFilter(q);
    if (f->hits_covered) {
      const std::string list = Plan(*db_, hitListSQL(*f, q.Sort));
      EXPECT_TRUE(list.starts_with(fts) && list.ends_with("; " + byHits + "; USE TEMP B-TREE FOR ORDER BY")) << list;
    }
    Filter plain = *f;
    plain.from = "files f JOIN files_fts ON files_fts.rowid = f.id";
    auto conn = index::PoolOf(*db_)->Acquire(bg);
    auto st = (*conn)->PrepareOnce(countSQL(plain));
    for (std::size_t i = 0; i < f->params.size(); i++) std::visit([&](const auto& v) { st->Bind(int(i) + 1, v); }, f->params[i]);
    ASSERT_TRUE(*st->Step());
    auto r = db_->Search(bg, q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Total, st->Int64(0));
  }
}

TEST_F(Catalog, PlansUseTheIndexes) {
  struct Case {
    const char* what;
    std::function<void(Query&)> fill;
    std::string want;  // both plans contain this step
  };
  const Case cases[] = {
      {"folder of a root", [](Query& q) { q.Root = "r1"; q.Path = "a/b"; },
       "USING INDEX idx_files_root_path (root_id=? AND rel_path>? AND rel_path<?)"},
      {"folder of a root, recursive, by name",
       [](Query& q) { q.Root = "r1"; q.Path = "Işık"; q.Recursive = true; q.Sort = "name_asc"; },
       "USING INDEX idx_files_root_path (root_id=? AND rel_path>? AND rel_path<?)"},
  };
  for (const Case& c : cases) {
    Query q;
    c.fill(q);
    std::string plans = SearchPlans(*db_, q);
    auto count = plans.substr(0, plans.find(" || "));
    auto page = plans.substr(plans.find(" || ") + 4);
    EXPECT_NE(count.find(c.want), std::string::npos) << c.what << ": " << plans;
    EXPECT_NE(page.find(c.want), std::string::npos) << c.what << ": " << plans;
  }

  EXPECT_EQ(Plan(*db_, fmt::format("SELECT {} FROM files f WHERE f.id = ?", kFileColumns)),
            "SEARCH f USING INTEGER PRIMARY KEY (rowid=?)");

  // A root alone: the count reads one of the root's list indexes alone; the
  // page reads the index of its order and stops after the page, or, where no
  // index gives the order (missing rows too), reads the table in order rather
  // than fetching every row through an index.
  const std::string root_count = "SEARCH f USING COVERING INDEX idx_files_root_";
  for (auto [sort, index] : {std::pair{"mtime_desc", "mtime"}, std::pair{"name_asc", "name"},
                             std::pair{"size_desc", "size"}}) {
    Query root;
    root.Root = "r1";
    root.Sort = sort;
    auto f = buildFilter(root);
    ASSERT_TRUE(f);
    std::string count = Plan(*db_, countSQL(*f));
    EXPECT_TRUE(count.starts_with(root_count) && count.ends_with("(root_id=? AND missing=?)")) << count;
    f->root_orders = true;
    EXPECT_EQ(Plan(*db_, pageSQL(*f, sort)),
              fmt::format("SEARCH f USING INDEX idx_files_root_{} (root_id=? AND missing=?)", index));
    Query missing_too = root;
    missing_too.IncludeMissing = true;
    EXPECT_EQ(Plan(*db_, pageSQL(*buildFilter(missing_too), sort)), "SCAN f; USE TEMP B-TREE FOR ORDER BY") << sort;
    // The files directly in the root folder, from their own index.
    root.Path = ".";
    EXPECT_EQ(SearchPlans(*db_, root),
              "SCAN f USING INDEX idx_files_root_direct || "
              "SCAN f USING INDEX idx_files_root_direct; USE TEMP B-TREE FOR ORDER BY")
        << sort;
  }
  // A time range is a range of the newest-first index.
  Query times;
  times.Root = "r1";
  times.From = 10;
  times.To = 900;
  auto f = buildFilter(times);
  ASSERT_TRUE(f);
  f->root_orders = true;
  EXPECT_EQ(Plan(*db_, countSQL(*f)) + " || " + Plan(*db_, pageSQL(*f, "mtime_desc")),
            "SEARCH f USING COVERING INDEX idx_files_root_mtime (root_id=? AND missing=? AND mtime>? AND mtime<?) || "
            "SEARCH f USING INDEX idx_files_root_mtime (root_id=? AND missing=? AND mtime>? AND mtime<?)");
}

TEST_F(Catalog, PlansReadTheKindIndexOnlyWhereItPays) {
  // Rows fetched one by one through idx_files_kind_mtime cost far more than a
  // table read when the kind is common, so the index is read only where it
  // stops early (the newest-first page: LIMIT ends the walk) or answers alone
  // (a count of kind and times).
  // A count the kind index cannot answer alone reads the narrowest index that
  // holds every column it reads.
  const std::string scan = "SCAN f USING COVERING INDEX idx_files_hits";
  const std::string sorted = "SCAN f; USE TEMP B-TREE FOR ORDER BY";
  const std::string newest = "SEARCH f USING INDEX idx_files_kind_mtime (kind=?); USE TEMP B-TREE FOR RIGHT PART OF ORDER BY";
  const std::string folder = "SEARCH f USING INDEX idx_files_root_path (root_id=? AND rel_path>? AND rel_path<?)";
  struct Case {
    const char* what;
    std::function<void(Query&)> fill;
    std::string count, page;
  };
  const Case cases[] = {
      {"newest first", [](Query&) {}, scan, newest},
      {"by name", [](Query& q) { q.Sort = "name_asc"; }, scan, sorted},
      {"by size", [](Query& q) { q.Sort = "size_desc"; }, scan, sorted},
      {"root, newest first", [](Query& q) { q.Root = "r1"; }, scan, newest},
      {"root, by size", [](Query& q) { q.Root = "r1"; q.Sort = "size_desc"; }, scan, sorted},
      {"root folder directly, newest first", [](Query& q) { q.Root = "r1"; q.Path = "."; },
       "SCAN f USING INDEX idx_files_root_direct", "SCAN f USING INDEX idx_files_root_direct; USE TEMP B-TREE FOR ORDER BY"},
      {"times, newest first", [](Query& q) { q.From = 10; q.To = 900; },
       scan, "SEARCH f USING INDEX idx_files_kind_mtime (kind=? AND mtime>? AND mtime<?); "
             "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY"},
      {"times, by name", [](Query& q) { q.From = 10; q.To = 900; q.Sort = "name_asc"; }, scan, sorted},
      {"missing too: the count reads the index alone", [](Query& q) { q.IncludeMissing = true; },
       "SEARCH f USING COVERING INDEX idx_files_kind_mtime (kind=?)", newest},
      {"missing too, times", [](Query& q) { q.IncludeMissing = true; q.From = 10; q.Sort = "size_desc"; },
       "SEARCH f USING COVERING INDEX idx_files_kind_mtime (kind=? AND mtime>?)", sorted},
      {"missing too, root", [](Query& q) { q.IncludeMissing = true; q.Root = "r1"; q.Sort = "name_asc"; }, scan, sorted},
      {"folder, newest first", [](Query& q) { q.Root = "r1"; q.Path = "a"; q.Recursive = true; },
       folder, folder + "; USE TEMP B-TREE FOR ORDER BY"},
  };
  for (const Case& c : cases) {
    Query q;
    q.Kind = "image";
    c.fill(q);
    EXPECT_EQ(SearchPlans(*db_, q), c.count + " || " + c.page) << c.what;

    // Same rows as with the kind written plainly everywhere.
    auto f = buildFilter(q);
    ASSERT_TRUE(f);
    Filter plain = *f;
    plain.conds[*plain.kind_cond] = "f.kind = ?";
    plain.kind_cond.reset();
    auto conn = index::PoolOf(*db_)->Acquire(bg);
    auto st = (*conn)->PrepareOnce(pageSQL(plain, q.Sort));
    ASSERT_TRUE(st);
    const int n = static_cast<int>(f->params.size());
    for (int i = 0; i < n; i++) std::visit([&](const auto& v) { st->Bind(i + 1, v); }, f->params[i]);
    st->Bind(n + 1, int64_t{100}).Bind(n + 2, int64_t{0});
    std::vector<int64_t> want;
    while (*st->Step()) want.push_back(st->Int64(0));
    auto r = db_->Search(bg, q);
    ASSERT_TRUE(r);
    std::vector<int64_t> got;
    for (const File& file : r->Items) got.push_back(file.ID);
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(r->Total, static_cast<int64_t>(want.size())) << c.what;
    EXPECT_FALSE(want.empty()) << c.what;
  }
}

}  // namespace
}  // namespace zelvora::index
