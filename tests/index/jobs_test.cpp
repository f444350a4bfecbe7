/*
 * Drives the job queue of a real, migrated catalog in a temporary folder and checks both the
 * values its calls return and the rows they leave. Jobs go in through Enqueue, are taken by Claim
 * and closed by Finish, while preview columns land in the files row a job points to. The fixture
 * builds a new catalog for each test, so counts and ids start afresh. Times are plain integers
 * passed by the caller, which lets the tests state exact timestamps.
 */
#include "index/jobs.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "db_fixture.h"
#include "index/search.h"

namespace zelvora::index {
namespace {

using testing::ExecSQL;
using testing::QueryText;
const Context bg = Context::Background();

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { db = testing::OpenMigrated(tree.Path("katalog.db")); }

  // A files row; its id.
  int64_t addFile(std::string_view rel) {
    // rel is pasted into the SQL as it is, so it must not contain a single quote.
    ExecSQL(*db, fmt::format("INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at) "
                             "VALUES ('r', '{}', '{}', '.jpg', 'image', 1, 1, 1)",
                             rel, rel));
    // The highest id is the new row only while nothing else inserts files at the same time.
    return std::stoll(QueryText(*db, "SELECT max(id) FROM files"));
  }
  std::string q(const std::string& sql) { return QueryText(*db, sql); }

  // Declared before db because members are destroyed in reverse order: the catalog handle goes
  // first, then the tree holding its file.
  testing::TempTree tree;
  std::shared_ptr<DB> db;
};

TEST_F(JobQueueTest, EnqueueKeepsOneOpenJobPerFileAndKindAndClaimTakesTheOldest) {
  JobQueue& jobs = db->Jobs();
  const int64_t a = addFile("a.jpg"), b = addFile("b.jpg");
  auto ja = jobs.Enqueue(bg, a, kJobThumb, kJobPending, 100);
  ASSERT_TRUE(ja.has_value()) << ja.error().text();
  EXPECT_EQ(*ja, (Job{ja->ID, a, "thumb", "pending", "", 100, 100}));
  // The second call hands back the open job rather than failing or adding a row.
  EXPECT_EQ(jobs.Enqueue(bg, a, kJobThumb, kJobPending, 200)->ID, ja->ID);
  auto jv = jobs.Enqueue(bg, a, kJobTranscode, kJobPending, 200);
  auto jb = jobs.Enqueue(bg, b, kJobThumb, kJobPending, 300);
  EXPECT_NE(jv->ID, ja->ID);
  EXPECT_EQ(**jobs.Open(bg, a, kJobTranscode), *jv);
  // The outer value says the lookup worked, the inner one whether a job exists; having no open job
  // is not an error.
  EXPECT_FALSE(jobs.Open(bg, b, kJobTranscode)->has_value());

  auto c1 = jobs.Claim(bg, kJobThumb, 400);
  ASSERT_TRUE(c1.has_value() && c1->has_value());
  // Claiming moves only the state and the last time: created stays 100, updated becomes 400.
  EXPECT_EQ(**c1, (Job{ja->ID, a, "thumb", "running", "", 100, 400}));
  // A running job is still the open one.
  EXPECT_EQ(jobs.Enqueue(bg, a, kJobThumb, kJobPending, 500)->ID, ja->ID);
  EXPECT_EQ((*jobs.Claim(bg, kJobThumb, 400))->ID, jb->ID);
  // The transcode job is still pending here, so an empty answer concerns the asked kind alone.
  EXPECT_FALSE(jobs.Claim(bg, kJobThumb, 400)->has_value());
  EXPECT_EQ((*jobs.Claim(bg, kJobTranscode, 400))->ID, jv->ID);
  // The counts are pending, running and failed, in that order. The reset below moves all three
  // jobs from the second place to the first.
  EXPECT_EQ(*jobs.Counts(bg), (JobCounts{0, 3, 0}));
  EXPECT_EQ(*jobs.ResetRunning(bg, 600), 3);
  EXPECT_EQ(*jobs.Counts(bg), (JobCounts{3, 0, 0}));
  EXPECT_EQ(jobs.Get(bg, jb->ID)->UpdatedAt, 600);

  // Unlike Open, Get treats an unknown id as an error.
  auto missing = jobs.Get(bg, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
}

TEST_F(JobQueueTest, ConcurrentClaimsNeverTakeOneJobTwice) {
  JobQueue& jobs = db->Jobs();
  // All jobs are queued before any thread starts, so an empty claim later means the queue is
  // drained.
  for (int i = 0; i < 40; i++) jobs.Enqueue(bg, addFile(fmt::format("f{}.jpg", i)), kJobThumb, kJobPending, 1);
  // Sized up front and never grown, so each thread can append to its own list without a lock.
  std::vector<std::vector<int64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&] {
      for (;;) {
        auto job = jobs.Claim(bg, kJobThumb, 2);
        if (!job) continue;  // a busy moment is no answer
        if (!*job) return;
        mine.push_back((*job)->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  size_t n = 0;
  for (const auto& mine : taken) {
    all.insert(mine.begin(), mine.end());
    n += mine.size();
  }
  // Both checks are needed: one job taken twice and another lost would still give n = 40, but only
  // 39 distinct ids.
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(all.size(), 40u);
}

TEST_F(JobQueueTest, FinishWritesTheOutcomeAndTheColumnsTogetherOrNeither) {
  JobQueue& jobs = db->Jobs();
  const int64_t f = addFile("a.jpg");
  // A value the job does not supply, set to show later that Finish leaves it alone.
  ExecSQL(*db, fmt::format("UPDATE files SET duration_ms = 7 WHERE id = {}", f));
  auto job = jobs.Enqueue(bg, f, kJobThumb, kJobPending, 1);
  auto claimed = jobs.Claim(bg, kJobThumb, 2);
  ASSERT_TRUE(claimed.has_value() && claimed->has_value());

  // A files row that refuses the columns leaves the job as it was.
  ExecSQL(*db, "CREATE TRIGGER no_thumbs BEFORE UPDATE OF thumb ON files BEGIN SELECT RAISE(ABORT, 'kapalı'); END");
  const PreviewColumns cols{640, 480, std::nullopt, "ab/x.jpg", std::nullopt};
  Error err = jobs.Finish(bg, **claimed, kJobDone, std::nullopt, 3, cols);
  EXPECT_EQ(err.text(), fmt::format("iş sonucu yazılamadı: önizleme yolu yazılamadı (dosya {}): kapalı (kod 1811)", f));
  EXPECT_EQ(q("SELECT state FROM jobs"), "running");
  // The trigger guards thumb alone, yet width is still NULL: the whole write was undone, not just
  // the refused column.
  EXPECT_EQ(q("SELECT width IS NULL FROM files"), "1");

  ExecSQL(*db, "DROP TRIGGER no_thumbs");
  // The same claimed job can be finished again because the failed attempt left it running. A false
  // Error means success.
  ASSERT_FALSE(jobs.Finish(bg, **claimed, kJobDone, std::nullopt, 3, cols));
  // NULL joined with || would turn the whole text NULL, hence the IS NULL test for error.
  EXPECT_EQ(q("SELECT state || ',' || updated_at || ',' || (error IS NULL) FROM jobs"), "done,3,1");
  // Absent columns keep their values.
  EXPECT_EQ(q("SELECT width || 'x' || height || ',' || duration_ms || ',' || thumb || ',' || (web_variant IS NULL) "
              "FROM files"),
            "640x480,7,ab/x.jpg,1");
  // Done jobs appear in none of the counts.
  EXPECT_EQ(*jobs.Counts(bg), (JobCounts{}));

  auto again = jobs.Enqueue(bg, f, kJobThumb, kJobPending, 4);
  jobs.Claim(bg, kJobThumb, 5);
  // again is the job as Enqueue returned it, before the claim; Finish accepts it all the same.
  ASSERT_FALSE(jobs.Finish(bg, *again, kJobError, "bozuk", 6, {}));
  EXPECT_EQ(jobs.Get(bg, again->ID)->Error, "bozuk");
  EXPECT_EQ(*jobs.Counts(bg), (JobCounts{0, 0, 1}));
}

TEST_F(JobQueueTest, AJobFoundDoneIsWrittenWithItsColumns) {
  JobQueue& jobs = db->Jobs();
  const int64_t f = addFile("v.mp4");
  // A job enqueued as done never waits for a claim, so its columns must be written by this very
  // call.
  auto job = jobs.Enqueue(bg, f, kJobTranscode, kJobDone, 9, {.WebVariant = "cd/y.web.mp4"});
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->State, "done");
  EXPECT_EQ(q("SELECT web_variant FROM files"), "cd/y.web.mp4");
  EXPECT_EQ(*jobs.Counts(bg), (JobCounts{}));
}

TEST_F(JobQueueTest, TheSweepsSelectionAndTheCleanupsOwnership) {
  JobQueue& jobs = db->Jobs();
  // The four rows that must be left out have the newest mtimes, 400 to 700, so one slipping
  // through would head the list. They are missing, already have a thumb, are of kind other, or
  // have a failed job.
  ExecSQL(*db,
          "INSERT INTO files (root_id, rel_path, name, ext, kind, size, mtime, indexed_at, missing, thumb) VALUES "
          "('r', 'eski.jpg', 'eski.jpg', '.jpg', 'image', 1, 100, 1, 0, NULL),"
          "('r', 'yeni.mp3', 'yeni.mp3', '.mp3', 'audio', 1, 300, 1, 0, NULL),"
          "('r', 'kayip.jpg', 'kayip.jpg', '.jpg', 'image', 1, 400, 1, 1, NULL),"
          "('r', 'hazir.jpg', 'hazir.jpg', '.jpg', 'image', 1, 500, 1, 0, 'ab/h.jpg'),"
          "('r', 'belge.txt', 'belge.txt', '.txt', 'other', 1, 600, 1, 0, NULL),"
          "('r', 'bozuk.jpg', 'bozuk.jpg', '.jpg', 'image', 1, 700, 1, 0, NULL),"
          "('r', 'orta.mp4', 'orta.mp4', '.mp4', 'video', 1, 200, 1, 0, NULL)");
  auto id = [&](std::string_view rel) { return std::stoll(q(fmt::format("SELECT id FROM files WHERE rel_path = '{}'", rel))); };
  jobs.Enqueue(bg, id("bozuk.jpg"), kJobThumb, kJobError, 1);
  EXPECT_EQ(*jobs.WithoutThumb(bg, 10), (std::vector<int64_t>{id("yeni.mp3"), id("orta.mp4"), id("eski.jpg")}));
  // The limit cuts after sorting by mtime, newest first: 300 and 200 stay, 100 drops.
  EXPECT_EQ(*jobs.WithoutThumb(bg, 2), (std::vector<int64_t>{id("yeni.mp3"), id("orta.mp4")}));

  auto owners = jobs.Owners(bg);
  ASSERT_TRUE(owners.has_value()) << owners.error().text();
  // The leading star reads the answer itself; without it the check would only see that the call
  // succeeded.
  EXPECT_TRUE(*(*owners)->Owned("ab/h.jpg"));
  EXPECT_FALSE(*(*owners)->Owned("ab/x.jpg"));
  // The owners object was made before this write and must still see it, and a web variant counts
  // as owned just like a thumb.
  jobs.SavePreview(bg, id("eski.jpg"), {.WebVariant = "ab/w.web.mp4"});
  EXPECT_TRUE(*(*owners)->Owned("ab/w.web.mp4"));
}

TEST_F(JobQueueTest, EveryCallFailsCleanlyOnAClosedCatalog) {
  JobQueue& jobs = db->Jobs();
  // The row has to be added while the catalog is still open.
  const int64_t f = addFile("a.jpg");
  db->Close();
  EXPECT_EQ(jobs.Enqueue(bg, f, kJobThumb, kJobPending, 1).error().text(), "iş kuyruğa alınamadı: veritabanı kapalı");
  EXPECT_EQ(jobs.Claim(bg, kJobThumb, 1).error().text(), "sıradaki iş okunamadı: veritabanı kapalı");
  EXPECT_EQ(jobs.Counts(bg).error().text(), "kuyruk sayaçları okunamadı: veritabanı kapalı");
  EXPECT_EQ(jobs.SavePreview(bg, f, {.Width = 1, .Height = 1}).text(),
            fmt::format("üstveri yazılamadı (dosya {}): veritabanı kapalı", f));
  // The cause stays recognisable under the wrapped message.
  EXPECT_TRUE(Is(jobs.Get(bg, 1).error(), ErrClosed));
}

}  // namespace
}  // namespace zelvora::index
