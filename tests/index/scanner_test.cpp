/*
 * Runs the scanner over real folders in a temporary tree and checks two things after each scan:
 * the counters in the returned ScanState and the rows left in a migrated SQLite catalog. A typical
 * test writes files with fixed times, scans, changes the tree or the catalog by hand, scans again
 * and compares. Paths are keyed by root id plus relative path, so the same file seen through two
 * roots stays apart. Later tests hold, cancel, break or kill a scan from its progress callback,
 * which gives them a known point in the middle of the work.
 */
#include "index/scanner.h"
#include "index/db_internal.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "db_fixture.h"
#include "killed_scan.h"
#include "index/path.h"
#include "index/search.h"
#include "testing/temp_tree.h"

namespace zelvora::index {
namespace {

using testing::ExecSQL;
using testing::OpenMigrated;
using testing::QueryText;
using testing::ScanKilled;
using zelvora::testing::NoReadOverride;
using zelvora::testing::TempTree;

// Tests that need to stop a scan derive a cancellable context from this one.
const Context bg = Context::Background();
// File times are fixed so that rewriting a file with the same length and time looks unchanged to
// the scanner, whatever the clock says; kT2 serves where the time itself must differ.
constexpr time_t kT1 = 1'600'000'000;
constexpr time_t kT2 = 1'650'000'000;

// The catalog row of one file, as the tests look at it.
struct Row {
  // rows() fills this struct by position from columns 2 to 9 of its SELECT, so the order of the
  // fields and of the columns must change together.
  std::string name, ext, kind;
  int64_t size = 0, mtime = 0, indexed_at = 0;
  bool missing = false;
  std::string thumb;  // "" for NULL
};

// GoogleTest builds a new fixture for each test, so no test sees another's files or rows.
class ScannerTest : public ::testing::Test {
 protected:
  // Both default roots exist even if a test puts nothing in them, because an absent root counts as
  // a scan error. The catalog sits in cat/, outside both roots, so scans do not come across its
  // files.
  void SetUp() override {
    tree_.Dir("a1");
    tree_.Dir("a2");
    db_ = OpenMigrated(tree_.Path("cat/catalog.db"));
    // A fatal failure here keeps the test body from running on a null db_.
    ASSERT_TRUE(db_);
  }

  // An empty list means the two default roots, so a scan without roots has to build its
  // ScanOptions directly, as NoRoots does.
  ScanOptions opts(std::vector<Root> roots = {}) {
    ScanOptions o;
    o.Roots = roots.empty() ? std::vector<Root>{{"r1", "Arşiv 1", tree_.Path("a1")}, {"r2", "Arşiv 2", tree_.Path("a2")}}
                            : std::move(roots);
    return o;
  }

  // Builds a new Scanner for each call; a rescan made this way shares the catalog with the earlier
  // scan but not the object.
  std::pair<ScanState, Error> scan(ScanOptions o) { return Scanner(db_, std::move(o)).Run(bg); }

  // Uses EXPECT because the ASSERT macros need a function returning void; after a failure the test
  // goes on with the state it got.
  ScanState scanOK(ScanOptions o) {
    auto [st, err] = scan(std::move(o));
    EXPECT_FALSE(err) << err.text();
    return st;
  }

  // Every row as "root:rel_path" -> Row.
  std::map<std::string, Row> rows() {
    std::map<std::string, Row> out;
    auto conn = index::PoolOf(*db_)->Acquire(bg);
    EXPECT_TRUE(conn);
    auto st = (*conn)->PrepareOnce(
        "SELECT root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing, thumb FROM files");
    EXPECT_TRUE(st);
    while (*st->Step()) {
      // Columns 0 and 1 form the key and the rest fill Row in order. Two rows with the same key
      // would collapse into one.
      out[st->Text(0) + ":" + st->Text(1)] = Row{st->Text(2),  st->Text(3),       st->Text(4),
                                                 st->Int64(5), st->Int64(6),      st->Int64(7),
                                                 st->Int64(8) != 0, st->Text(9)};
    }
    return out;
  }

  // The map sorts by bytes, so expected lists must too: "r1:ÖzelDeğil/..." comes after "r1:x/..."
  // since Ö starts with a byte above ASCII.
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    for (const auto& [key, row] : rows()) k.push_back(key);
    return k;
  }

  // The key is pasted into the statement as it is, so it must not contain a quote.
  std::string meta(const std::string& key) { return QueryText(*db_, "SELECT v FROM meta WHERE k = '" + key + "'"); }

  // Members are destroyed in reverse order, so db_ lets go of the catalog before tree_ goes. Keep
  // the tree declared first.
  TempTree tree_;
  std::shared_ptr<DB> db_;
};

TEST_F(ScannerTest, FirstScanThenUnchangedRescan) {
  // The stored name keeps its letter case while the extension is lowered: "Kız Kulesi.JPG" gives
  // ".jpg" and the kind "image".
  tree_.File("a1/Fotoğraflar/İstanbul Gezisi/Kız Kulesi.JPG", "jpeg!", kT1);
  tree_.File("a1/Fotoğraflar/çocuk.Mp4", "mp4", kT1);
  tree_.File("a1/kök.flac", "flac-data", kT2);
  // No dot and no content: the extension is empty, the kind falls back to "other", and an empty
  // file still gets a row.
  tree_.File("a1/belgeler/notlar", "", kT1);
  tree_.File("a2/Şarkılar/ses.tar.GZ", "gz", kT1);

  ScanState first = scanOK(opts());
  EXPECT_FALSE(first.Scanning);
  EXPECT_EQ(first.Scanned, 5);
  EXPECT_EQ(first.Added, 5);
  // No counter goes below zero, so a sum of 0 proves each one is 0.
  EXPECT_EQ(first.Updated + first.Unchanged + first.MarkedMissing + first.PreviewsInvalidated + first.Errors, 0);
  EXPECT_GT(first.StartedAt, 0);
  EXPECT_GE(first.FinishedAt, first.StartedAt);

  auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  // operator[] inserts an empty Row for an unknown key, so a wrong path shows up as mismatched
  // values. The reference stays valid through those insertions because map nodes do not move.
  const Row& kule = r["r1:Fotoğraflar/İstanbul Gezisi/Kız Kulesi.JPG"];
  EXPECT_EQ(kule.name, "Kız Kulesi.JPG");
  EXPECT_EQ(kule.ext, ".jpg");
  EXPECT_EQ(kule.kind, "image");
  EXPECT_EQ(kule.size, 5);
  EXPECT_EQ(kule.mtime, kT1);
  // The stamp is the start of the scan, one value for the whole run, not the moment the row was
  // written.
  EXPECT_EQ(kule.indexed_at, first.StartedAt);
  EXPECT_FALSE(kule.missing);
  EXPECT_EQ(r["r1:Fotoğraflar/çocuk.Mp4"].kind, "video");
  EXPECT_EQ(r["r1:kök.flac"].kind, "audio");
  EXPECT_EQ(r["r1:kök.flac"].mtime, kT2);
  EXPECT_EQ(r["r1:belgeler/notlar"].ext, "");
  EXPECT_EQ(r["r1:belgeler/notlar"].kind, "other");
  // Only the last suffix counts: "ses.tar.GZ" gives ".gz", not ".tar.gz".
  EXPECT_EQ(r["r2:Şarkılar/ses.tar.GZ"].ext, ".gz");

  EXPECT_EQ(meta("last_scan_started"), std::to_string(first.StartedAt));
  EXPECT_EQ(meta("last_scan_files"), "5");
  EXPECT_FALSE(meta("last_scan_ended").empty());

  ScanState second = scanOK(opts());
  EXPECT_EQ(second.Scanned, 5);
  EXPECT_EQ(second.Unchanged, 5);
  EXPECT_EQ(second.Added + second.Updated + second.MarkedMissing + second.PreviewsInvalidated, 0);
  // Each scan stamps later than the one before, even within the same second.
  EXPECT_GT(second.StartedAt, first.StartedAt);
  // Unchanged rows are stamped as well, so indexed_at tells which scan last saw a file.
  for (const auto& [key, row] : rows()) EXPECT_EQ(row.indexed_at, second.StartedAt) << key;
}

// Follows four files through three scans: a changed size, a changed time, a file that goes and
// returns, and one left alone.
TEST_F(ScannerTest, ChangedVanishedAndReturningFiles) {
  tree_.File("a1/x/changed.jpg", "1234", kT1);
  tree_.File("a1/x/touched.jpg", "1234", kT1);
  tree_.File("a1/x/goes.mp4", "video", kT1);
  tree_.File("a1/x/stays.png", "png", kT1);
  scanOK(opts());

  auto id = [&](const std::string& rel) {
    return QueryText(*db_, "SELECT id FROM files WHERE rel_path = '" + rel + "'");
  };
  const std::string changed = id("x/changed.jpg"), goes = id("x/goes.mp4");
  for (const std::string& fid : {changed, id("x/touched.jpg"), goes}) {
    // Gives the three files previews and a width. The width is there to show that a change clears
    // the preview columns only: 640 must survive.
    ExecSQL(*db_, "UPDATE files SET thumb = 'aa.jpg', web_variant = 'aa.web.mp4', width = 640 WHERE id = " + fid);
  }
  const char* states[] = {"pending", "running", "done", "error"};
  // One job in each state, for the changed file alone, shows which ones the update deletes.
  for (const char* s : states) {
    ExecSQL(*db_, fmt::format("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) "
                              "VALUES ({}, 'thumb', '{}', 1, 1)", changed, s));
  }

  // Each change is made alone, size here with the time held and time below with the size held, so
  // either one must be enough to count as an update.
  tree_.File("a1/x/changed.jpg", "123456", kT1);  // new size
  tree_.SetMtime("a1/x/touched.jpg", kT2);         // same size, new mtime
  tree_.Remove("a1/x/goes.mp4");
  ScanState st = scanOK(opts());
  // Files found on disk: changed, touched and stays. The vanished one is not scanned but counted
  // under MarkedMissing, so 3 = 2 updated + 1 unchanged.
  EXPECT_EQ(st.Scanned, 3);
  EXPECT_EQ(st.Updated, 2);
  EXPECT_EQ(st.PreviewsInvalidated, 2);
  EXPECT_EQ(st.Unchanged, 1);
  EXPECT_EQ(st.MarkedMissing, 1);

  auto r = rows();
  EXPECT_EQ(r["r1:x/changed.jpg"].size, 6);
  EXPECT_EQ(r["r1:x/changed.jpg"].thumb, "");
  EXPECT_EQ(QueryText(*db_, "SELECT web_variant IS NULL FROM files WHERE id = " + changed), "1");
  EXPECT_EQ(QueryText(*db_, "SELECT width FROM files WHERE id = " + changed), "640");
  EXPECT_EQ(r["r1:x/touched.jpg"].mtime, kT2);
  EXPECT_EQ(r["r1:x/touched.jpg"].thumb, "");
  EXPECT_TRUE(r["r1:x/goes.mp4"].missing);
  // Marking a row missing leaves its previews in place, which lets the file come back below
  // without making them again.
  EXPECT_EQ(r["r1:x/goes.mp4"].thumb, "aa.jpg");
  // Finished jobs of the changed file go; pending and running ones stay.
  EXPECT_EQ(QueryText(*db_, "SELECT group_concat(state, ',') FROM (SELECT state FROM jobs WHERE file_id = " +
                                changed + " ORDER BY id)"),
            "pending,running");

  // The vanished file comes back unchanged: present again, previews kept.
  tree_.File("a1/x/goes.mp4", "video", kT1);
  st = scanOK(opts());
  // Size and time match the stored row, yet this counts as an update because the missing flag has
  // to be cleared. The other three files make up Unchanged.
  EXPECT_EQ(st.Updated, 1);
  EXPECT_EQ(st.PreviewsInvalidated, 0);
  EXPECT_EQ(st.Unchanged, 3);
  EXPECT_EQ(st.MarkedMissing, 0);
  r = rows();
  EXPECT_FALSE(r["r1:x/goes.mp4"].missing);
  EXPECT_EQ(r["r1:x/goes.mp4"].thumb, "aa.jpg");
  EXPECT_EQ(r["r1:x/goes.mp4"].indexed_at, st.StartedAt);
}

TEST_F(ScannerTest, LinksAreNeverFollowed) {
  tree_.File("outside/secret.jpg", "s", kT1);
  tree_.File("a1/real/in.jpg", "i", kT1);
  tree_.File("a1/top.jpg", "t", kT1);
  tree_.Link("a1/toplink", "real");                            // a folder link at the top
  // This link points at its own parent folder, so a walk that followed it would go round in a
  // circle.
  tree_.Link("a1/real/deeplink", "../real");                   // a folder link deeper down
  tree_.Link("a1/real/filelink.jpg", "in.jpg");                // a file link
  tree_.Link("a1/out", tree_.Path("outside"));                 // a link leading out
  // The name has an audio extension, so only the file type can rule it out.
  ASSERT_EQ(mkfifo(tree_.Path("a1/real/pipe.mp3").c_str(), 0600), 0);  // a special file
  // A root that is itself a link is scanned, the files directly in it included.
  tree_.Link("a2-link", "a1");

  // r3 reaches a1 through a link, so the same two files are stored a second time under its own id.
  scanOK(opts({{"r1", "", tree_.Path("a1")}, {"r3", "", tree_.Path("a2-link")}}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"r1:real/in.jpg", "r1:top.jpg", "r3:real/in.jpg", "r3:top.jpg"}));
}

TEST_F(ScannerTest, IgnoredNamesExtensionsAndExcludedPaths) {
  for (const char* f : {"a1/keep.jpg", "a1/@EaDir/top.jpg", "a1/x/@eadir/deep.jpg", "a1/x/THUMBS/t.jpg",
                        "a1/x/cache.TMP", "a1/x/Thumbs.DB", "a1/x/ok.db.jpg", "a1/Özel/gizli.jpg",
                        "a1/x/tek.jpg", "a1/x/tekrar.jpg", "a1/ÖzelDeğil/açık.jpg"}) {
    tree_.File(f, "x", kT1);
  }
  ScanOptions o = opts({{"r1", "", tree_.Path("a1")}});
  // Entries are trimmed and compared without regard to letter case: " @eaDir " drops both @EaDir
  // at the top and @eadir deeper down. The empty entry drops nothing here.
  o.IgnoreDirs = {" @eaDir ", "thumbs", ""};
  // The leading dot is optional: "TMP" drops cache.TMP and " .Db" drops Thumbs.DB. ok.db.jpg
  // stays, since its extension is .jpg.
  o.IgnoreExt = {"TMP", " .Db", ""};
  // Paths are cleaned before comparing. The trailing slash still matches the file tek.jpg, and the
  // last path comes down to a1/nothing, which must exclude neither a1 nor a1/x.
  o.ExcludePaths = {tree_.Path("a1/Özel"), tree_.Path("a1/x/tek.jpg") + "/", tree_.Path("a1") + "/./x/../nothing"};
  Scanner sc(db_, o);
  EXPECT_TRUE(sc.isExcluded(tree_.Path("a1/Özel")));
  EXPECT_TRUE(sc.isExcluded(tree_.Path("a1/Özel/a/b.jpg")));
  // An excluded path matches whole path parts, not a bare string prefix; tekrar.jpg beside the
  // excluded tek.jpg checks the same in the scan.
  EXPECT_FALSE(sc.isExcluded(tree_.Path("a1/ÖzelDeğil")));
  EXPECT_FALSE(sc.isExcluded(tree_.Path("a1/özel")));  // exact, letter case included
  auto [st, err] = sc.Run(bg);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(keys(), (std::vector<std::string>{"r1:keep.jpg", "r1:x/ok.db.jpg", "r1:x/tekrar.jpg",
                                               "r1:ÖzelDeğil/açık.jpg"}));
  // Leaving out a file by configuration is not an error, so it does not stop its root from being
  // marked.
  EXPECT_EQ(st.Errors, 0);
}

// A file that was not seen counts as gone only if its root was read in full; otherwise a folder
// that could not be listed would make present files look deleted.
TEST_F(ScannerTest, MissingMarkingOnlyForRootsReadWithoutError) {
  tree_.File("a1/ok/a.jpg", "a", kT1);
  tree_.File("a1/deep/er/locked/l.jpg", "l", kT1);
  tree_.File("a1/deep/gone.jpg", "g", kT1);
  tree_.File("a2/gone.jpg", "g", kT1);
  tree_.File("a2/here.jpg", "h", kT1);
  const Root absent{"r9", "", tree_.Path("no-such-folder")};
  scanOK(opts());
  // Rows for a root that does not exist on disk, one present and one missing, to show that the
  // scan changes neither flag.
  ExecSQL(*db_, "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES "
                "('r9', 'old.jpg', 'old.jpg', '.jpg', 'image', 1, 1, 1, 0), "
                "('r9', 'lost.jpg', 'lost.jpg', '.jpg', 'image', 1, 1, 1, 1)");

  tree_.Remove("a1/deep/gone.jpg");
  tree_.Remove("a2/gone.jpg");
  // l.jpg still exists but can no longer be listed, so its row must not be marked.
  ASSERT_EQ(chmod(tree_.Path("a1/deep/er/locked").c_str(), 0), 0);
  ScanState st;
  Error err;
  {
    // Mode bits do not stop a privileged user from reading, so the guard must hold while the scan
    // runs. st and err live outside the block to outlast it.
    NoReadOverride no_override;
    if (!no_override.ok()) GTEST_SKIP() << "cannot make an unreadable folder here";
    std::tie(st, err) = scan(opts({{"r1", "", tree_.Path("a1")}, {"r2", "", tree_.Path("a2")}, absent}));
  }
  // Permissions come back before the assertions, so a failing check does not leave a locked folder
  // in the tree.
  chmod(tree_.Path("a1/deep/er/locked").c_str(), 0755);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.Scanned, 2);  // a1/ok/a.jpg and a2/here.jpg
  // Only a2/gone.jpg; a1/deep/gone.jpg is just as absent, but its root had an error.
  EXPECT_EQ(st.MarkedMissing, 1);
  EXPECT_EQ(st.Errors, 2);  // the locked folder and the absent root
  auto r = rows();
  EXPECT_FALSE(r["r1:deep/gone.jpg"].missing);  // its root had an error: spared
  EXPECT_FALSE(r["r1:deep/er/locked/l.jpg"].missing);
  EXPECT_TRUE(r["r2:gone.jpg"].missing);        // the other root is marked normally
  EXPECT_FALSE(r["r9:old.jpg"].missing);        // an absent root keeps its rows as they were
  EXPECT_TRUE(r["r9:lost.jpg"].missing);
}

// A name that no client path can name is left out, a folder with everything
// below it, and counted as an error of the scan but not of its root: every
// folder a listing shows lists something when browsed, every stored path comes
// back from NormalizeRel as it is, and the root's vanished files (a row an
// older scan stored for such a name among them) are still marked missing.
TEST_F(ScannerTest, NamesNoClientPathReachesAreLeftOut) {
  // Each entry has its own unreachable name and a single file, so the error count can be compared
  // with the length of this list.
  const std::vector<std::string> unreachable = {
      "a1/ok/ters\\bolu/c.jpg",  // a backslash: clients fold it into a slash
      "a1/ok/k\xf6t\xfc/d.jpg",  // Latin-1 bytes: JSON turns them into U+FFFD
      "a1/ok/son /e.jpg",        // white space at the end of the folder's path
      "a1/ok/f\xff.jpg",
      "a1/ok/g.jpg ",
      "a1/ters\\bolu/h.jpg",
      "a1/ bas/i.jpg",           // white space at the start of the path
      "a1/c:x/j.jpg",            // read as a drive letter
      "a1/k\\l.jpg",
  };
  for (const auto& f : unreachable) tree_.File(f, "x", kT1);
  // " iç" may start with a blank because it is not at the start of the relative path: "ok/ iç" is
  // reachable, while " bas" above is not.
  for (const char* f : {"a1/kök.jpg", "a1/ok/a.jpg", "a1/ok/alt klasör/b.jpg", "a1/ok/ iç/m.jpg"}) tree_.File(f, "x", kT1);
  ExecSQL(*db_, "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing) VALUES "
                "('r1', 'ters\\bolu/h.jpg', 'h.jpg', '.jpg', 'image', 1, 1, 1, 0)");

  ScanState st = scanOK(opts({{"r1", "", tree_.Path("a1")}}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"r1:kök.jpg", "r1:ok/ iç/m.jpg", "r1:ok/a.jpg", "r1:ok/alt klasör/b.jpg",
                                               "r1:ters\\bolu/h.jpg"}));
  EXPECT_EQ(st.Scanned, 4);
  EXPECT_EQ(st.Errors, static_cast<int64_t>(unreachable.size()));
  // The file behind this row is still on disk, but its name is not accepted, so the row is marked.
  // Nine name errors do not spare the root as an unreadable folder would.
  EXPECT_EQ(st.MarkedMissing, 1);
  EXPECT_TRUE(rows()["r1:ters\\bolu/h.jpg"].missing);

  for (const auto& [key, row] : rows()) {
    // The row with the backslash stays in the catalog as missing and would fail the checks below.
    if (row.missing) continue;
    const std::string rel = key.substr(3);
    EXPECT_TRUE(ValidUTF8(rel)) << key;
    // The fallback turns a refused path into a plain mismatch instead of reading an empty result.
    EXPECT_EQ(NormalizeRel(rel).value_or("?"), rel) << key;
  }
  std::vector<std::string> listed;
  // A std::function, so that the lambda can call itself. A failed ASSERT in it ends only the
  // current call, not the test.
  std::function<void(const std::string&)> browse = [&](const std::string& folder) {
    auto listing = db_->Folders(bg, "r1", folder);
    ASSERT_TRUE(listing) << listing.error().text();
    for (const Folder& f : listing->folders) {
      listed.push_back(f.Path);
      auto inner = db_->Folders(bg, "r1", f.Path);
      ASSERT_TRUE(inner) << inner.error().text();
      EXPECT_GT(inner->direct_files + static_cast<int64_t>(inner->folders.size()), 0) << f.Path;
      browse(f.Path);
    }
  };
  browse("");
  EXPECT_EQ(listed, (std::vector<std::string>{"ok", "ok/ iç", "ok/alt klasör"}));
}

TEST_F(ScannerTest, BatchesOf500WithProgress) {
  // Spreads 1234 empty files over seven folders, so batches have to be filled from more than one.
  for (int i = 0; i < 1234; ++i) tree_.File(fmt::format("a1/k{}/f{:04}.jpg", i % 7, i), "", kT1);
  std::vector<ScanState> progress;
  ScanOptions o = opts();
  o.BatchSize = 500;
  o.Workers = 3;
  // The vector has no lock although three workers walk the tree: the test counts on progress calls
  // coming one at a time.
  o.OnProgress = [&](const ScanState& s) { progress.push_back(s); };
  ScanState st = scanOK(o);
  // 1234 = 500 + 500 + 234, so the last, partly filled batch must be reported too.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].Scanned, 500);
  EXPECT_EQ(progress[1].Scanned, 1000);
  EXPECT_EQ(progress[2].Scanned, 1234);
  EXPECT_EQ(progress[2].Added, 1234);
  for (const auto& p : progress) {
    EXPECT_TRUE(p.Scanning);
    // Even the last report, with all files counted, comes before the scan is finished.
    EXPECT_EQ(p.FinishedAt, 0);
  }
  EXPECT_EQ(st.Added, 1234);
  EXPECT_EQ(QueryText(*db_, "SELECT COUNT(DISTINCT rel_path) FROM files"), "1234");
  EXPECT_EQ(meta("last_scan_files"), "1234");

  // The rescan looks the same rows up and stamps them, batch by batch.
  progress.clear();
  // File 3 lies in k3 because 3 % 7 = 3. It grows from 0 to 5 bytes, leaving 1233 unchanged.
  tree_.File("a1/k3/f0003.jpg", "grown", kT1);
  st = scanOK(o);
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[1].Scanned, 1000);
  EXPECT_EQ(st.Unchanged, 1233);
  EXPECT_EQ(st.Updated, 1);
  EXPECT_EQ(QueryText(*db_, "SELECT COUNT(*) FROM files WHERE indexed_at = " + std::to_string(st.StartedAt)), "1234");
}

// A rescan reads the stored rows of a folder in the order the first scan
// wrote them; files added, removed and changed in between must each still be
// found, counted and stamped right.
TEST_F(ScannerTest, RescanOfAChangedTreeFindsEveryRow) {
  constexpr int kUnits = 5, kPerUnit = 300;
  auto name = [](int u, int i) { return fmt::format("a1/u{}/s{}/f{:04}.jpg", u, i % 3, i); };
  for (int u = 0; u < kUnits; ++u) {
    for (int i = 0; i < kPerUnit; ++i) tree_.File(name(u, i), "x", kT1);
  }
  ScanOptions o = opts();
  o.Workers = 3;
  o.BatchSize = 150;
  scanOK(o);

  int removed = 0, added = 0, changed = 0;
  for (int u = 0; u < kUnits; ++u) {
    for (int i = 0; i < kPerUnit; ++i) {
      // Removal is tested first, so a file matching both rules counts once: 31 % 7 = 3 and 31 % 13
      // = 5, and it is only removed.
      if (i % 7 == 3) {
        tree_.Remove(name(u, i));
        ++removed;
      } else if (i % 13 == 5) {
        tree_.File(name(u, i), "xx", kT1);
        ++changed;
      }
      // Separate from the chain above, so a new file can stand next to a removed one: for i = 24,
      // f0024.jpg goes and f0024b.jpg arrives.
      if (i % 11 == 2) {
        tree_.File(fmt::format("a1/u{}/s{}/f{:04}b.jpg", u, i % 3, i), "", kT1);
        ++added;
      }
    }
  }
  ScanState st = scanOK(o);
  // Per unit 43 files go, 20 change and 28 are new. Over five units that leaves 1285 present, and
  // 1425 scanned = 140 added + 100 updated + 1185 unchanged.
  const int present = kUnits * kPerUnit - removed;
  EXPECT_EQ(st.Scanned, present + added);
  EXPECT_EQ(st.Added, added);
  EXPECT_EQ(st.Updated, changed);
  EXPECT_EQ(st.PreviewsInvalidated, changed);
  EXPECT_EQ(st.Unchanged, present - changed);
  EXPECT_EQ(st.MarkedMissing, removed);
  EXPECT_EQ(QueryText(*db_, "SELECT COUNT(*) FROM files WHERE missing = 0 AND indexed_at = " +
                                std::to_string(st.StartedAt)),
            std::to_string(present + added));

  // And once more, unchanged, with the rows' order now mixed.
  st = scanOK(o);
  EXPECT_EQ(st.Unchanged, present + added);
  // Rows already marked by the scan before are not counted as newly missing.
  EXPECT_EQ(st.Added + st.Updated + st.MarkedMissing, 0);
}

// Two roots with one id map their same.jpg to one row. The sizes differ, so the second to arrive
// is an update, not unchanged, and three scanned files leave two rows.
TEST_F(ScannerTest, RootsSharingAnIDMeetTheSameRowInOneBatch) {
  tree_.File("a1/same.jpg", "1", kT1);
  tree_.File("a2/same.jpg", "22", kT1);
  tree_.File("a2/other.jpg", "", kT1);
  ScanState st = scanOK(opts({{"dup", "", tree_.Path("a1")}, {"dup", "", tree_.Path("a2")}}));
  EXPECT_EQ(st.Scanned, 3);
  EXPECT_EQ(st.Added, 2);
  EXPECT_EQ(st.Updated, 1);  // whichever came second rewrote the first
  EXPECT_EQ(keys(), (std::vector<std::string>{"dup:other.jpg", "dup:same.jpg"}));
}

TEST_F(ScannerTest, SecondRunIsRefusedWhileOneRuns) {
  for (int i = 0; i < 50; ++i) tree_.File(fmt::format("a1/f{}.jpg", i), "", kT1);
  std::mutex mu;
  std::condition_variable cv;
  bool in_batch = false, release = false;
  ScanOptions o = opts();
  o.BatchSize = 10;
  // Parks the scan after its first batch of 10. Waiting releases mu, which lets the test thread
  // set the flag; once it is set, later batches pass straight through.
  o.OnProgress = [&](const ScanState&) {
    std::unique_lock<std::mutex> lk(mu);
    in_batch = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  Scanner sc(db_, o);
  std::pair<ScanState, Error> first;
  std::thread t([&] { first = sc.Run(bg); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // Without this wait the second Run could start before the first one and be the one that is
    // accepted.
    cv.wait(lk, [&] { return in_batch; });
  }
  auto [st, err] = sc.Run(bg);
  EXPECT_EQ(err.text(), "tarama zaten sürüyor");
  EXPECT_TRUE(st.Scanning);
  EXPECT_EQ(st.Scanned, 10);
  // Comparing two snapshots is sound only because the scan is parked and its counters stand still.
  EXPECT_EQ(sc.State(), st);
  {
    std::lock_guard<std::mutex> lk(mu);
    // Set under the mutex, so the waiter cannot miss the change between checking its condition and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  // The thread writes first, so it may be read only after the join.
  t.join();
  EXPECT_FALSE(first.second) << first.second.text();
  EXPECT_EQ(first.first.Added, 50);
  EXPECT_FALSE(sc.State().Scanning);
  // Once finished, the scanner runs again.
  o.OnProgress = nullptr;
  EXPECT_FALSE(Scanner(db_, o).Run(bg).second);
}

// With nothing to walk the scan still succeeds and records its file count and end time.
TEST_F(ScannerTest, NoRoots) {
  ScanOptions o;
  ScanState st = scanOK(o);
  EXPECT_EQ(st.Scanned, 0);
  EXPECT_EQ(meta("last_scan_files"), "0");
  EXPECT_FALSE(meta("last_scan_ended").empty());
}

TEST_F(ScannerTest, WriterFailureEndsTheScanWithoutHangingOrMarking) {
  for (int i = 0; i < 300; ++i) tree_.File(fmt::format("a1/d{}/f{:03}.jpg", i % 5, i), "", kT1);
  tree_.File("a1/d4/zz-bad.jpg", "", kT1);
  tree_.File("a2/old.jpg", "", kT1);
  scanOK(opts());
  tree_.Remove("a2/old.jpg");
  // The first scan stored the other files, so this is the only insert of the second one and the
  // only row the trigger refuses.
  tree_.File("a1/d4/zzz-bad.jpg", "", kT1);
  ExecSQL(*db_, "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.name = 'zzz-bad.jpg' "
                "BEGIN SELECT RAISE(ABORT, 'bozuk'); END");
  const std::string ended = meta("last_scan_ended");
  ScanOptions o = opts();
  o.BatchSize = 2;  // a queue of 4 rows: walkers would wait forever without the drain
  auto [st, err] = scan(o);
  ASSERT_TRUE(err);
  // 1811 is SQLite's extended code for a constraint raised by a trigger.
  EXPECT_EQ(err.text(), "dosya eklenemedi: bozuk (kod 1811)") << err.text();
  EXPECT_EQ(st.MarkedMissing, 0);
  EXPECT_FALSE(st.Scanning);
  // old.jpg really is gone, but a failed scan may not draw that conclusion. The end time below
  // likewise stays that of the first scan.
  EXPECT_FALSE(rows()["r2:old.jpg"].missing);
  EXPECT_EQ(meta("last_scan_ended"), ended);
}

TEST_F(ScannerTest, CancelledScanMarksNothing) {
  for (int i = 0; i < 200; ++i) tree_.File(fmt::format("a1/d{}/f{}.jpg", i % 4, i), "", kT1);
  tree_.File("a2/old.jpg", "", kT1);
  scanOK(opts());
  tree_.Remove("a2/old.jpg");
  auto [ctx, cancel] = Context::WithCancel(bg);
  ScanOptions o = opts();
  o.BatchSize = 10;
  // Cancels after the first batch of 10, with most of the 200 files still to be written.
  o.OnProgress = [&](const ScanState&) { cancel(); };
  auto [st, err] = Scanner(db_, o).Run(ctx);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.text();
  EXPECT_EQ(st.MarkedMissing, 0);
  // The file was deleted before the scan, so only the cancellation keeps its row from being
  // marked.
  EXPECT_FALSE(rows()["r2:old.jpg"].missing);
  EXPECT_LT(st.Scanned, 201);
}

TEST_F(ScannerTest, LoopRunsUntilTheContextEnds) {
  tree_.File("a1/x.jpg", "", kT1);
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::atomic<int> scans{0};
  ScanOptions o = opts();
  // One file means one batch and so one call per scan, which makes this a count of scans. The
  // third cancels the loop; Loop runs on this thread and the test would hang if it did not return.
  o.OnProgress = [&](const ScanState&) {
    if (++scans == 3) cancel();
  };
  Scanner sc(db_, o);
  std::vector<std::string> errors;
  sc.Loop(ctx, std::chrono::milliseconds(5), [&](const Error& e) { errors.push_back(e.text()); });
  EXPECT_EQ(scans.load(), 3);
  EXPECT_TRUE(errors.empty());  // the cancelled scan is not reported

  // A period of 0 scans once; failures reach the callback.
  ASSERT_FALSE(db_->Close());
  sc.Loop(bg, Duration::zero(), [&](const Error& e) { errors.push_back(e.text()); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(scans.load(), 3);
}

// A scan killed in the middle leaves only whole batches behind, and the
// catalog opens, migrates and scans again to the right result.
TEST_F(ScannerTest, KilledMidScanLeavesAUsableCatalog) {
  constexpr int kFiles = 3000, kBatch = 50;
  for (int i = 0; i < kFiles; ++i) tree_.File(fmt::format("a1/d{}/e{}/f{}.jpg", i % 10, i % 3, i), "", kT1);
  // The killed scan gets a catalog of its own; the fixture's db_ is not used here.
  const std::string db_path = tree_.Path("cat/killed.db");
  ScanOptions ko = opts();
  ko.BatchSize = kBatch;
  ko.Workers = 2;
  // Picks the fifth batch, at 250 files, as the point to kill at. The status must show death by
  // signal, so the scan had no chance to tidy up.
  const int status = ScanKilled(db_path, ko, {.reached = [](const ScanState& s) { return s.Scanned == 5 * kBatch; },
                                              .park = true});
  ASSERT_TRUE(WIFSIGNALED(status));

  auto db = OpenMigrated(db_path);
  ASSERT_TRUE(db);
  EXPECT_EQ(QueryText(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(*db, "SELECT COUNT(*) FROM files"), std::to_string(5 * kBatch));
  // The end time is missing because the scan did not get that far.
  EXPECT_EQ(QueryText(*db, "SELECT COUNT(*) FROM meta WHERE k = 'last_scan_ended'"), "0");
  ScanOptions o = opts();
  auto [st, err] = Scanner(db, o).Run(bg);
  ASSERT_FALSE(err) << err.text();
  // The 250 rows already stored are recognised as unchanged, which leaves 2750 to add.
  EXPECT_EQ(st.Added, kFiles - 5 * kBatch);
  EXPECT_EQ(st.Unchanged, 5 * kBatch);
  EXPECT_EQ(QueryText(*db, "SELECT COUNT(*) FROM files WHERE missing = 0"), std::to_string(kFiles));
  // The full-text index agrees with the table.
  EXPECT_EQ(QueryText(*db, "SELECT COUNT(*) FROM files_fts WHERE files_fts MATCH 'jpg'"), std::to_string(kFiles));
  // FTS5 takes this insert as a command: it adds no row, but checks the index and fails if it is
  // inconsistent.
  ExecSQL(*db, "INSERT INTO files_fts(files_fts) VALUES('integrity-check')");
}

// Reads the state from a second thread during the scan. Each snapshot must add up and Scanned must
// not go back, which holds only if the counters are updated and copied as one.
TEST_F(ScannerTest, StateIsSafeWhileScanning) {
  for (int i = 0; i < 600; ++i) tree_.File(fmt::format("a1/d{}/f{}.jpg", i % 6, i), "", kT1);
  ScanOptions o = opts();
  // Small batches make 30 steps out of 600 files, giving the reader many changes to catch.
  o.BatchSize = 20;
  Scanner sc(db_, o);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    int64_t last = 0;
    while (!done.load()) {
      ScanState s = sc.State();
      EXPECT_GE(s.Scanned, last);
      EXPECT_EQ(s.Scanned, s.Added + s.Updated + s.Unchanged);
      last = s.Scanned;
    }
  });
  auto [st, err] = sc.Run(bg);
  // The reader ends only on this flag, so it must be set before the join. The join in turn comes
  // before the ASSERT, since leaving the test with a joinable thread would terminate the program.
  done = true;
  reader.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(st.Scanned, 600);
}

}  // namespace
}  // namespace zelvora::index
