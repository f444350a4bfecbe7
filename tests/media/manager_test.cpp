/*
 * Runs the manager against a real catalog and folders in a temporary tree, from its construction
 * through queueing to the stored result of a job. Most tests build a manager from the fixture's
 * options, add rows to files and call Enqueue, then either drive one job by hand with ProcessNext
 * or let Run work in a thread. Outcomes are read back through Job, the file's row or plain SQL,
 * and some from the captured log. Steps such as canQueue, finish and relativeText are called
 * through peer(m). The fixture's options name no tools, so ffmpeg and ffprobe count as absent
 * unless a test sets them.
 */
#include "media/manager.h"
#include "manager_peer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "media_fixture.h"

namespace zelvora::media {
namespace {

using namespace std::chrono_literals;
using testing::bg;

// GoogleTest builds a new fixture object for each test, so the tree, catalog and log sink start
// fresh. The current folder and PATH belong to the process instead, which is why tests that change
// them put them back.
class ManagerTest : public testing::MediaTest {};

// Each refusal starts from new options(), so only one setting is wrong at a time and the message
// can be tied to it.
TEST_F(ManagerTest, NewRefusesWhatItCannotUse) {
  Options o = options();
  o.DB = nullptr;
  EXPECT_EQ(Manager::New(o).error().text(), "media: veritabanı verilmedi");
  o = options();
  // Blanks alone count as no folder at all; the path is not taken literally.
  o.ThumbsDir = " \t";
  EXPECT_EQ(Manager::New(o).error().text(), "media: önizleme klasörü (thumbs_dir) boş");
  // A regular file stands where a parent folder is needed, so creating dosya/onizleme below it has
  // to fail.
  tree.File("dosya", "x");
  o = options();
  o.ThumbsDir = tree.Path("dosya/onizleme");
  auto m = Manager::New(o);
  ASSERT_FALSE(m.has_value());
  // Only the start is compared, because what follows mkdir comes from the system.
  EXPECT_TRUE(m.error().text().starts_with("media: önizleme klasörü oluşturulamadı (" + tree.Path("dosya/onizleme") +
                                           "): mkdir "))
      << m.error().text();
}

// Values out of range are replaced one by one, not as a set. Heights show the limit: 143 becomes
// 1080 while 144 stays. A blank bitrate becomes 128k, yet " 192k " is kept with its spaces.
// Default-built options end at crf 23 while an explicit 0 stays 0, so the two must be
// distinguishable on the way in.
TEST_F(ManagerTest, NewAppliesDefaults) {
  struct Case {
    TranscodeOptions in, want;
  } cases[] = {
      {{}, {1, 23, 1080, "128k"}},
      // An explicit crf of 0 (lossless) is kept.
      {{0, 0, 0, ""}, {1, 0, 1080, "128k"}},
      {{-1, -5, 143, "  "}, {1, 23, 1080, "128k"}},
      {{3, 28, 144, "96k"}, {3, 28, 144, "96k"}},
      {{2, 1, 2160, " 192k "}, {2, 1, 2160, " 192k "}},
  };
  for (const auto& c : cases) {
    Options o = options();
    o.Transcode = c.in;
    auto m = manager(o);
    ASSERT_TRUE(m);
    const auto& tc = peer(m).transcodeOptions();
    EXPECT_EQ(tc.Workers, c.want.Workers);
    EXPECT_EQ(tc.CRF, c.want.CRF);
    EXPECT_EQ(tc.MaxHeight, c.want.MaxHeight);
    EXPECT_EQ(tc.AudioBitrate, c.want.AudioBitrate);
  }
  auto m = manager();
  // options() leaves the interval unset, so this is the default.
  EXPECT_EQ(peer(m).pollInterval(), 1s);
  EXPECT_EQ(m->ThumbsDir(), thumbs());
  // A relative preview folder is made absolute against the current folder.
  Options rel = options();
  // The current folder is shared by the whole process, so it is saved here and restored below.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tree.path());
  rel.ThumbsDir = "goreli/onizleme";
  auto r = manager(rel);
  // The folder is switched back before ThumbsDir is read, so the path must have been fixed when
  // the manager was built and not when it is asked for.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(r->ThumbsDir(), tree.Path("goreli/onizleme"));
  EXPECT_TRUE(std::filesystem::is_directory(tree.Path("goreli/onizleme")));
}

// resolveTool returns a path and a reason; on success the reason is empty, on failure it tells why
// the tool cannot be used.
TEST_F(ManagerTest, ResolveToolSearchesPathButNeverTheCurrentFolder) {
  const std::string tool = script("aracim", "exit 0");
  tree.File("bin/okunur", "metin");  // not executable
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  const std::string cwd = std::filesystem::current_path();
  // Standing inside bin makes the refusals below meaningful: aracim is right here, so a lookup
  // that consulted the current folder would find it.
  std::filesystem::current_path(tree.Path("bin"));
  // PATH is set anew for each call, so no check depends on the search path of the one before.
  auto resolve = [&](const std::string& path, std::string_view value) {
    setenv("PATH", path.c_str(), 1);
    return Manager::resolveTool(value);
  };
  // A PATH entry that does not exist is passed over and the search goes on to the next. Blanks
  // around the value are trimmed.
  EXPECT_EQ(resolve("/nowhere:" + tree.Path("bin"), " aracim "), (std::pair<std::string, std::string>{tool, ""}));
  EXPECT_EQ(resolve("", "aracim").second, "\"aracim\" çalıştırılabilir değil");
  // Empty, "." and relative entries would find it in the current folder.
  EXPECT_EQ(resolve(":.:bin:../bin", "aracim").second, "\"aracim\" çalıştırılabilir değil");
  // The file is found on PATH but lacks the execute bit, which is refused with the same reason as
  // a name that is nowhere.
  EXPECT_EQ(resolve(tree.Path("bin"), "okunur").second, "\"okunur\" çalıştırılabilir değil");
  // A value with a folder part names that file, made absolute.
  EXPECT_EQ(resolve("", "./aracim").first, tool);
  // An absolute path needs no search, so an empty PATH does not matter.
  EXPECT_EQ(resolve("", tool).first, tool);
  EXPECT_EQ(resolve("", "  ").second, "yapılandırmada yol verilmedi");
  std::filesystem::current_path(cwd);
  setenv("PATH", saved.c_str(), 1);
}

// The two tools are absent for different reasons, one not configured and one pointing nowhere, and
// each problem line carries its own reason in parentheses.
TEST_F(ManagerTest, StatusListsTheMissingTools) {
  Options o = options();
  o.FFmpeg = "";
  o.FFprobe = "/yok/ffprobe";
  auto m = manager(o);
  Status s = m->Status();
  EXPECT_FALSE(s.FFmpeg);
  EXPECT_FALSE(s.FFprobe);
  // Neither worker count is set by the fixture, so these are the defaults of the two pools.
  EXPECT_EQ(s.Workers, 1);
  EXPECT_EQ(s.ThumbWorkers, 2);
  EXPECT_EQ(s.Problems, (std::vector<std::string>{
                            "ffmpeg yok (yapılandırmada yol verilmedi): video önizleme ve sıkıştırma kapalı",
                            "ffprobe yok (\"/yok/ffprobe\" çalıştırılabilir değil): video/ses süresi çıkarılamıyor"}));
  // The missing tool is also logged, with the reason as a field of its own and not inside the
  // message.
  EXPECT_NE(sink->all().find("msg=\"ffmpeg bulunamadı — video önizleme ve sıkıştırma kapalı\" "
                             "sebep=\"yapılandırmada yol verilmedi\""),
            std::string::npos);
  // Holds only on a machine where ffmpeg and ffprobe are both on PATH.
  EXPECT_TRUE(withTools()->Status().Problems.empty());
}

// Admission depends on the job kind, the file kind and the tools present. An image thumbnail needs
// no tool, a video thumbnail gets by with ffmpeg alone, and an audio thumbnail also needs ffprobe
// for the duration. The three managers stand for these levels of equipment.
TEST_F(ManagerTest, CanQueue) {
  Options only_ffmpeg = options();
  only_ffmpeg.FFmpeg = "ffmpeg";
  auto none = manager();
  auto ffmpeg = manager(only_ffmpeg);
  auto both = withTools();
  index::File f;
  // All checks share the one f, so kind and missing flag are both set on each call; nothing is
  // left over from the check before.
  auto check = [&](const std::shared_ptr<Manager>& m, std::string_view kind, std::string_view file_kind,
                   std::string_view want, bool missing = false) {
    f.Kind = std::string(file_kind);
    f.Missing = missing;
    Error err = peer(m).canQueue(kind, f);
    EXPECT_EQ(err.text(), want) << kind << " " << file_kind;
  };
  const std::string no = "yapılandırmada yol verilmedi";
  check(none, "thumb", "image", "");
  check(none, "thumb", "video", "ffmpeg/ffprobe bulunamadı: video/ses önizlemesi için ffmpeg ve ffprobe gerekli (" + no + ")");
  check(none, "thumb", "audio", "ffmpeg/ffprobe bulunamadı: video/ses önizlemesi için ffmpeg ve ffprobe gerekli (" + no + ")");
  check(ffmpeg, "thumb", "video", "");
  check(ffmpeg, "thumb", "audio", "ffmpeg/ffprobe bulunamadı: ses süresi için ffprobe gerekli (" + no + ")");
  check(both, "thumb", "audio", "");
  check(both, "thumb", "other", "bu dosya türü için desteklenmiyor: \"other\" türü için önizleme üretilmez");
  check(both, "transcode", "video", "");
  check(none, "transcode", "video", "ffmpeg/ffprobe bulunamadı: sıkıştırma için ffmpeg gerekli (" + no + ")");
  check(both, "transcode", "image", "bu dosya türü için desteklenmiyor: sıkıştırma yalnızca video için yapılır (\"image\")");
  check(both, "resize", "image", "bilinmeyen iş türü: \"resize\"");
  // The missing flag is tested before anything else: even the unknown kind "resize" gets the
  // missing-file message here, not the one about unknown kinds.
  for (const char* kind : {"thumb", "transcode", "resize"}) {
    check(both, kind, "video", "dosya arşivde bulunamıyor (kayıp işaretli)", true);
  }
  // The loop above left the flag set; without this reset both errors below would be about the
  // missing file.
  f.Missing = false;
  f.Kind = "other";
  // Callers can tell the causes apart by the error's identity, without reading its text.
  EXPECT_TRUE(Is(peer(both).canQueue("thumb", f), ErrUnsupported));
  f.Kind = "video";
  EXPECT_TRUE(Is(peer(none).canQueue("thumb", f), ErrToolMissing));
}

// Enqueue can be repeated: while a job of that kind for the file is pending or running it returns
// that job, and only an ended one lets a new row in.
TEST_F(ManagerTest, EnqueueKeepsOneOpenJobPerFileAndKind) {
  auto m = manager();
  // A fixed clock makes the two timestamps of the new job known, so the whole Job can be compared
  // at once.
  m->SetClock([] { return WallTime(std::chrono::seconds(1800000000)); });
  const index::File f = addFile("a.jpg", "image");
  auto first = m->Enqueue(bg, "thumb", f);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, (Job{first->ID, f.ID, "thumb", "pending", "", 1800000000, 1800000000}));
  auto second = m->Enqueue(bg, "thumb", f);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->ID, first->ID);
  // Still the same while it runs; a new one once it has ended.
  exec("UPDATE jobs SET state = 'running'");
  EXPECT_EQ(m->Enqueue(bg, "thumb", f)->ID, first->ID);
  // The state is changed by SQL in place of a worker, so the test controls exactly when the job
  // counts as ended.
  exec("UPDATE jobs SET state = 'error', error = 'bozuk'");
  auto third = m->Enqueue(bg, "thumb", f);
  EXPECT_NE(third->ID, first->ID);
  // The failed job stays as history beside the new one, and its error text is not carried over.
  EXPECT_EQ(query("SELECT COUNT(*) FROM jobs"), "2");
  EXPECT_EQ(m->Job(bg, first->ID)->Error, "bozuk");
  EXPECT_EQ(m->Job(bg, third->ID)->Error, "");

  // Only two rows exist, so this id belongs to no job.
  auto missing = m->Job(bg, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrJobNotFound));
  EXPECT_EQ(missing.error().text(), "iş bulunamadı");

  // One job is pending and one has failed; none is running.
  EXPECT_EQ(*m->QueueStats(bg), (QueueStats{1, 0, 1}));
}

// Eight threads ask for the same job at once. Looking for an open job and inserting a new one must
// act as a single step, or two threads could both find none and both insert.
TEST_F(ManagerTest, TwoThreadsEnqueueingTogetherGetOneJob) {
  auto m = manager();
  const index::File f = addFile("a.jpg", "image");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<int64_t> ids(8);
  for (size_t i = 0; i < ids.size(); ++i) {
    // A failed call yields the id of an empty Job. If all eight failed the ids would still agree,
    // which is why the row count is checked as well.
    threads.emplace_back([&, i] { ids[i] = m->Enqueue(bg, "thumb", f).value_or(Job{}).ID; });
  }
  for (auto& t : threads) t.join();
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(query("SELECT COUNT(*) FROM jobs"), "1");
}

// When the web variant already lies under the name derived from the file's content key, Enqueue
// does not send the transcode to a worker: it records the path in the file's row and returns a job
// that is already done.
TEST_F(ManagerTest, EnqueueRecordsAnExistingWebVariantAsDone) {
  auto m = withTools();
  const index::File v = addFile("klip.mp4", "video");
  const std::string rel = webVariantRel(contentKey(v));
  tree.File("onizleme/" + rel, "mp4 verisi");
  auto job = m->Enqueue(bg, "transcode", v);
  ASSERT_TRUE(job.has_value()) << job.error().text();
  EXPECT_EQ(job->State, "done");
  EXPECT_EQ(get(v.ID).WebVariant, rel);
  // Done jobs are counted in none of the figures.
  EXPECT_EQ(*m->QueueStats(bg), (QueueStats{}));
  // An existing thumbnail is no reason to skip the queue: the worker records it.
  tree.File("onizleme/" + thumbRel(contentKey(v)), "jpeg");
  EXPECT_EQ(m->Enqueue(bg, "thumb", v)->State, "pending");
}

// The stored text is trimmed at both ends and cut by characters, not bytes: of 1000 two-byte
// letters 400 remain, which is 800 bytes, followed by an ellipsis. A cut by bytes could split a
// letter.
TEST_F(ManagerTest, FinishStoresACutError) {
  auto m = manager();
  const index::File f = addFile("a.jpg", "image");
  auto job = m->Enqueue(bg, "thumb", f);
  std::string text = "  ";
  for (int i = 0; i < 1000; ++i) text += "ğ";  // 2000 bytes
  // The returned error tells whether the outcome could be written; the job's own failure is the
  // argument.
  ASSERT_FALSE(peer(m).finish(bg, *job, Error::New(text + "\n")));
  auto stored = m->Job(bg, job->ID);
  EXPECT_EQ(stored->State, "error");
  std::string want;
  for (int i = 0; i < 400; ++i) want += "ğ";
  EXPECT_EQ(stored->Error, want + "…");
  // A cancelled job context does not stop the outcome from being written.
  auto [ctx, cancel] = Context::WithCancel(bg);
  cancel();
  // An empty error means success. The same job was stored as failed above, so this also shows that
  // the old text is cleared to NULL and not left beside the state done.
  ASSERT_FALSE(peer(m).finish(ctx, *job, Error()));
  EXPECT_EQ(m->Job(bg, job->ID)->State, "done");
  EXPECT_EQ(query("SELECT error IS NULL FROM jobs"), "1");
}

// Error texts lose the absolute part of archive roots, the preview folder and the tool's path, so
// a stored message does not show where these lie on the machine.
TEST_F(ManagerTest, StoredErrorsNameFilesBelowTheirFolders) {
  Options o = options();
  // This root lies inside the first one. A path below it must be shortened by the longer match:
  // ic/b.jpg under the archive becomes b.jpg, not ic/b.jpg.
  o.Roots.push_back(index::Root{"ic", "İç", archive() + "/ic"});
  o.FFmpeg = "ffmpeg";
  auto m = manager(o);
  const std::string root = archive(), previews = thumbs(), tool = peer(m).ffmpegPath();
  struct Case {
    std::string text, want;
  } cases[] = {
      {"dosya açılamadı: open " + root + "/tatil/a.jpg: No such file or directory",
       "dosya açılamadı: open tatil/a.jpg: No such file or directory"},
      {"open " + root + "/ic/b.jpg: x; kök " + root + "/ic: y", "open b.jpg: x; kök .: y"},
      {"kök yolu çözülemedi: " + root, "kök yolu çözülemedi: ."},
      {"geçici dosya açılamadı: open " + previews + "/ab/.tmp-1: Permission denied",
       "geçici dosya açılamadı: open ab/.tmp-1: Permission denied"},
      {"fork/exec " + tool + ": Permission denied", "fork/exec ffmpeg: Permission denied"},
      // A folder that only starts like a root is left alone.
      {"open " + root + "x/c.jpg", "open " + root + "x/c.jpg"},
  };
  // A text may hold several paths, and all of them are replaced. A path that is the folder itself
  // becomes a dot, since nothing is left below it.
  for (const auto& c : cases) EXPECT_EQ(peer(m).relativeText(c.text), c.want) << c.text;

  // A failed job stores the short form.
  const index::File f = addFile("yok/a.jpg", "image");
  auto job = m->Enqueue(bg, "thumb", f);
  ASSERT_TRUE(job.has_value());
  m->ProcessNext(bg, "thumb");
  const std::string stored = m->Job(bg, job->ID)->Error;
  EXPECT_EQ(stored, "dosya açılamadı: open yok/a.jpg: No such file or directory");
  EXPECT_EQ(stored.find(tree.Path("")), std::string::npos) << stored;
}

// The preview columns and the job's end belong together: either the job is done and the row has
// them, or the job fails and the row has none.
TEST_F(ManagerTest, AFinishedJobIsRecordedWithItsColumnsOrFailsWithTheirReason) {
  auto m = manager();
  const index::File f = addArchiveFile("foto.jpg", "image", testing::jpegOf(800, 600));
  auto job = m->Enqueue(bg, "thumb", f);
  auto [claimed, err] = m->ProcessNext(bg, "thumb");
  ASSERT_TRUE(claimed);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(m->Job(bg, job->ID)->State, "done");
  const index::File got = get(f.ID);
  EXPECT_EQ(got.Thumb, thumbRel(contentKey(f)));
  // These are the dimensions of the source picture, not of the thumbnail.
  EXPECT_EQ(got.Width, 800);
  EXPECT_EQ(got.Height, 600);

  // When the row cannot take the columns, the job fails with that reason.
  const index::File g = addArchiveFile("ikinci.jpg", "image", testing::jpegOf(300, 200));
  // The trigger rejects the update of thumb, so the failure comes only when the result is
  // recorded, after the picture itself could be processed.
  exec("CREATE TRIGGER no_thumbs BEFORE UPDATE OF thumb ON files BEGIN SELECT RAISE(ABORT, 'kapalı'); END");
  auto second = m->Enqueue(bg, "thumb", g);
  auto [claimed2, err2] = m->ProcessNext(bg, "thumb");
  ASSERT_TRUE(claimed2);
  // A job that fails is not a failure of ProcessNext: it reports the job as claimed with no error,
  // and the reason goes into the job's row.
  EXPECT_FALSE(err2) << err2.text();
  auto stored = m->Job(bg, second->ID);
  EXPECT_EQ(stored->State, "error");
  EXPECT_EQ(stored->Error, fmt::format("iş sonucu yazılamadı: önizleme yolu yazılamadı (dosya {}): kapalı (kod 1811)", g.ID));
  // The width was known by then but is not kept either, so no half-written result remains.
  EXPECT_EQ(get(g.ID).Width, std::nullopt);
}

TEST_F(ManagerTest, AJobWhoseFileVanishedEndsAsError) {
  auto m = manager();
  const index::File f = addFile("a.jpg", "image");
  auto job = m->Enqueue(bg, "thumb", f);
  // With foreign keys off, the delete leaves the job behind, pointing to a file that no longer
  // exists.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM files");
  auto [claimed, err] = m->ProcessNext(bg, "thumb");
  EXPECT_TRUE(claimed);
  EXPECT_FALSE(err) << err.text();
  auto stored = m->Job(bg, job->ID);
  EXPECT_EQ(stored->State, "error");
  EXPECT_EQ(stored->Error, fmt::format("dosya indekste yok (id={})", f.ID));
  EXPECT_NE(sink->all().find(fmt::format("msg=\"iş başarısız\" iş={} tür=thumb dosya={} hata=\"dosya indekste yok (id={})\"",
                                         job->ID, f.ID, f.ID)),
            std::string::npos)
      << sink->all();
  // The failed job is not taken again: the queue is now empty, which is reported as nothing
  // claimed and no error.
  auto [none, err2] = m->ProcessNext(bg, "thumb");
  EXPECT_FALSE(none);
  EXPECT_FALSE(err2);
}

// The sweep looks for files that still lack a thumbnail and queues them newest first. Of the seven
// rows only two images qualify; the others are missing, already have a thumbnail, are of an
// unsupported kind, have a failed job or need a tool.
TEST_F(ManagerTest, SweepQueuesNewestMissingThumbnailsAndBrakes) {
  auto m = manager();  // no tools: video and audio are refused at admission
  const index::File old_img = addFile("eski.jpg", "image", 1, 1000);
  const index::File new_img = addFile("yeni.png", "image", 1, 2000);
  addFile("kayip.jpg", "image", 1, 3000, true);
  const index::File has_thumb = addFile("hazir.jpg", "image", 1, 3000);
  exec(fmt::format("UPDATE files SET thumb = 'ab/x.jpg' WHERE id = {}", has_thumb.ID));
  addFile("belge.txt", "other", 1, 3000);
  const index::File failed = addFile("bozuk.jpg", "image", 1, 3000);
  // A failed thumbnail job keeps the file out of later sweeps, so a broken picture is not tried
  // over and over. A direct Enqueue would still accept it.
  exec(fmt::format("INSERT INTO jobs (file_id, kind, state, error, created_at, updated_at) "
                   "VALUES ({}, 'thumb', 'error', 'bozuk', 1, 1)",
                   failed.ID));
  // The newest row of all is refused for lack of tools. That is logged and not counted, and it
  // must not end the sweep before the images are reached.
  addFile("klip.mp4", "video", 1, 4000);

  auto n = m->SweepPending(bg);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 2);
  // Jobs are read in order of id, so the newer image has to come first.
  EXPECT_EQ(query("SELECT group_concat(file_id) FROM (SELECT file_id FROM jobs WHERE state = 'pending' ORDER BY id)"),
            fmt::format("{},{}", new_img.ID, old_img.ID));
  EXPECT_NE(sink->all().find("msg=\"dosya kuyruğa alınamadı\""), std::string::npos);
  // Nothing more to queue: the queued files have jobs now.
  EXPECT_EQ(*m->SweepPending(bg), 0);

  // With 500 open jobs the sweep queues nothing.
  exec("DELETE FROM jobs");
  // Pending and running jobs alternate, so both must count as open for the limit to be reached.
  for (int i = 0; i < 500; ++i) {
    exec(fmt::format("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES ({}, 'transcode', '{}', 1, 1)",
                     has_thumb.ID, i % 2 ? "pending" : "running"));
  }
  EXPECT_EQ(*m->SweepPending(bg), 0);
  exec("DELETE FROM jobs WHERE id = (SELECT max(id) FROM jobs)");
  // With 499 open the sweep runs again. It finds three files now, since clearing the jobs also
  // removed the failed one that held bozuk.jpg back. The limit is tested before the sweep and not
  // per file: 499 and 3 make 502 open jobs.
  EXPECT_EQ(*m->SweepPending(bg), 3);
}

// Run first returns jobs left in state running to the queue, as no worker would pick them up
// otherwise, and then works until its context is cancelled.
TEST_F(ManagerTest, RunResetsCutOffJobsAndWorksTheQueueUntilStopped) {
  const index::File f = addArchiveFile("foto.jpg", "image", testing::jpegOf(800, 600));
  auto m = manager();
  // A job left running by a killed process.
  exec(fmt::format("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES ({}, 'thumb', 'running', 1, 1)",
                   f.ID));
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread run([&] { m->Run(ctx); });
  // Waits at most about five seconds, 500 rounds of 10 ms, and stops as soon as the job is done.
  for (int i = 0; i < 500 && query("SELECT state FROM jobs") != "done"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(query("SELECT state FROM jobs"), "done");
  EXPECT_NE(sink->all().find("msg=\"yarım kalan işler kuyruğa döndürüldü\" adet=1"), std::string::npos);
  // Read right after the state turned to done, so the columns must be in place by then.
  EXPECT_EQ(get(f.ID).Thumb, thumbRel(contentKey(f)));

  // Run returns only after the cancel; joining first would wait forever.
  cancel();
  run.join();
}

TEST_F(ManagerTest, EachPoolIsWokenForItsOwnJobs) {
  // An hour between polls: only a wake-up gets a queued job taken.
  Options o = options();
  o.PollInterval = 1h;
  o.FFmpeg = script("ffmpeg", "exit 3");
  auto m = manager(o);
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread run([&] { m->Run(ctx); });
  // Either end state counts. The wait is about 30 seconds at most, far below the hour between
  // polls, so a job picked up by polling alone would not pass.
  auto ended = [&](int64_t id) {
    for (int i = 0; i < 3000; ++i) {
      const std::string state = m->Job(bg, id)->State;
      if (state == "done" || state == "error") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  // The thumbnail workers are idle beside the transcode worker; a transcode
  // job wakes its own pool, and a thumbnail job then the other.
  const index::File v = addArchiveFile("klip.mp4", "video", "mp4");
  auto tjob = m->Enqueue(bg, "transcode", v);
  ASSERT_TRUE(tjob.has_value()) << tjob.error().text();
  EXPECT_TRUE(ended(tjob->ID));
  const index::File g = addArchiveFile("ikinci.jpg", "image", testing::jpegOf(300, 200));
  auto job = m->Enqueue(bg, "thumb", g);
  EXPECT_TRUE(ended(job->ID));
  // The thumbnail needs no tool, so here the job must also succeed.
  EXPECT_EQ(m->Job(bg, job->ID)->State, "done");
  cancel();
  run.join();
}

}  // namespace
}  // namespace zelvora::media
