// End-to-end previews: the real zelvora binary with the system's ffmpeg and
// ffprobe on an archive of real pictures, a video, a song and a broken file.
#include <signal.h>
#include <sys/time.h>
#include <vips/vips.h>

#include <array>
#include <map>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "index/db.h"
#include "media/image.h"
#include "media/manager.h"
#include "media/media_fixture.h"
#include "platform/command.h"
#include "platform/fs.h"
#include "testing/log_capture.h"
#include "testing/raw_client.h"
#include "testing/zelvora_process.h"

namespace zelvora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FreePort;
using testing::Zelvora;
namespace fs = std::filesystem;

const Context bg = Context::Background();

void runFFmpeg(std::vector<std::string> args) {
  platform::Command c;
  c.path = media::Manager::resolveTool("ffmpeg").first;
  ASSERT_FALSE(c.path.empty()) << "ffmpeg is needed";
  c.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  std::string err;
  c.stderr_sink = [&](std::string_view chunk) { err += chunk; };
  auto r = platform::RunCommand(bg, c);
  ASSERT_TRUE(r.has_value()) << r.error().text() << "\n" << err;
}

std::string vipsSave(const media::Image& img, const char* format) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = vips_image_write_to_buffer(img.get(), format, &buf, &len, nullptr);
  EXPECT_EQ(rc, 0) << format << ": " << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// A video with sound, H.264/AAC; with rotate, turned by its display matrix.
void makeVideo(const testing::TempTree& dir, const std::string& rel, int seconds, const std::string& size, int rotate,
               const std::string& preset = "ultrafast") {
  const std::string plain = dir.Path("düz.mp4");
  runFFmpeg({"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate=25", size), "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=44100", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset",
             preset, "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", plain});
  fs::create_directories(fs::path(dir.Path(rel)).parent_path());
  if (rotate == 0) {
    fs::rename(plain, dir.Path(rel));
    return;
  }
  runFFmpeg({"-i", plain, "-c", "copy", "-metadata:s:v:0", fmt::format("rotate={}", rotate), dir.Path(rel)});
  fs::remove(plain);
}

class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(media::InitImaging()); }

  std::shared_ptr<index::DB> catalog() {
    if (!db_) {
      auto db = index::DB::Open(dir_.Path("katalog/zelvora.db"));
      EXPECT_TRUE(db.has_value());
      db_ = *db;
    }
    return db_;
  }
  std::string query(const std::string& sql) { return index::testing::QueryText(*catalog(), sql); }
  void exec(const std::string& sql) { index::testing::ExecSQL(*catalog(), sql); }
  index::File file(const std::string& rel) {
    auto id = query(fmt::format("SELECT id FROM files WHERE rel_path = '{}'", rel));
    EXPECT_FALSE(id.empty()) << rel;
    return catalog()->Get(bg, std::stoll(id.empty() ? "0" : id)).value_or(index::File{});
  }
  // Waits until no job is pending or running.
  void waitForQueue(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (query("SELECT COUNT(*) FROM jobs WHERE state IN ('pending', 'running')") == "0") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the queue did not empty\n" << query("SELECT group_concat(file_id || ':' || state, ' ') FROM jobs");
  }
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    const std::string all = query("WITH t(v) AS (" + sql + ") SELECT group_concat(v, char(10)) FROM t");
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Asks the job endpoint until the job is neither pending nor running.
  json waitForJob(int64_t job, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    json j;
    while (std::chrono::steady_clock::now() < until) {
      j = z_.GetJSON(fmt::format("/api/v1/jobs/{}", job));
      if (j["state"] != "pending" && j["state"] != "running") return j;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "job " << job << " did not end: " << j.dump();
    return j;
  }
  // The thumbnail as the endpoint serves it; it is the file on disk.
  std::string thumbOf(const index::File& f) {
    auto res = z_.Get(fmt::format("/api/v1/thumb/{}", f.ID));
    if (!res || res->status != 200) return "";
    EXPECT_EQ(res->Header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(f.Thumb.has_value());
    if (f.Thumb) {
      EXPECT_TRUE(res->body == platform::ReadFile(dir_.Path("onizleme/" + *f.Thumb)).value_or(""));
    }
    return res->body;
  }

  testing::TempTree dir_;
  Zelvora z_{dir_, FreePort()};
  std::shared_ptr<index::DB> db_;
};

TEST_F(MediaE2E, ThumbnailsDurationsAndWebVariants) {
  // Eight photos, 640 × 480 as stored, each with its EXIF orientation; the
  // stored picture is dark at the top left and red at the top right.
  const std::string photo = media::testing::jpegOf(640, 480);
  for (int o = 1; o <= 8; ++o) dir_.File(fmt::format("arsiv/Fotoğraflar/yön-{}.jpg", o), media::testing::withOrientation(photo, o));
  std::string rgba(640 * 480 * 4, '\0');
  for (size_t i = 0; i < 640 * 480; ++i) {
    if (i % 640 >= 320) rgba[i * 4 + 2] = '\xFF', rgba[i * 4 + 3] = '\xFF';  // right half opaque blue
  }
  dir_.File("arsiv/Görseller/saydam.png", vipsSave(media::testing::pictureOf(640, 480, 4, rgba), ".png"));
  const media::Image rgb = media::testing::pictureOf(640, 480, 3, media::testing::gradient(640, 480));
  dir_.File("arsiv/Görseller/hareket.gif", vipsSave(rgb, ".gif"));
  dir_.File("arsiv/Görseller/tarama.tiff", vipsSave(rgb, ".tiff"));
  dir_.File("arsiv/Görseller/web.webp", vipsSave(rgb, ".webp"));
  dir_.File("arsiv/Görseller/telefon.heic", vipsSave(rgb, ".heic"));
  runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1", "-c:v", "bmp",
             dir_.Path("arsiv/Görseller/eski.bmp")});
  dir_.File("arsiv/Görseller/bozuk.jpg", "\xFF\xD8\xFF bu dosya bir JPEG gibi başlıyor ama değil");
  ASSERT_NO_FATAL_FAILURE(makeVideo(dir_, "arsiv/Videolar/dikey.mp4", 5, "320x240", 90));
  dir_.Dir("arsiv/Müzik");
  runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame",
             dir_.Path("arsiv/Müzik/şarkı.mp3")});

  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  json h = z_.GetJSON("/api/v1/health");
  EXPECT_EQ(h["media"]["enabled"], true);
  EXPECT_EQ(h["media"]["ffmpeg"], true);
  EXPECT_EQ(h["media"]["ffprobe"], true);

  // Every picture, the video and the broken file through the thumbnail
  // endpoint, as a client asks: the first answer is 404 with the queued job,
  // then the job's state until it ends, then the JPEG itself. The video's web
  // variant is asked for the same way.
  std::map<std::string, int64_t> thumb_job;  // by rel_path
  std::string broken_error;
  for (const std::string& rel : rows("SELECT rel_path FROM files WHERE kind IN ('image', 'video') "
                                     "AND rel_path NOT IN ('deniz kıyısı.jpg', 'Videolar/klip.mp4', "
                                     "'Videolar/2024/tatil.mp4')")) {
    json queued = z_.GetJSON(fmt::format("/api/v1/thumb/{}", file(rel).ID), 404);
    ASSERT_TRUE(queued["job_id"].is_number()) << rel << ": " << queued.dump();
    EXPECT_EQ(queued["error"], "not_found");
    thumb_job[rel] = queued["job_id"];
  }
  EXPECT_EQ(thumb_job.size(), 16u);
  const index::File song_row = file("Müzik/şarkı.mp3");
  EXPECT_FALSE(z_.GetJSON(fmt::format("/api/v1/thumb/{}", song_row.ID), 404).contains("job_id"));
  const int64_t video_id = file("Videolar/dikey.mp4").ID;
  json busy = z_.GetJSON(fmt::format("/api/v1/download/{}?variant=web", video_id), 409);
  EXPECT_EQ(busy["error"], "busy");
  auto posted = z_.Get(fmt::format("/api/v1/transcode/{}", video_id), 0, "POST");
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 202);
  const int64_t transcode_job = json::parse(posted->body)["job_id"];
  EXPECT_EQ(transcode_job, busy["job_id"]);  // one open job per file and kind

  for (const auto& [rel, job] : thumb_job) {
    SCOPED_TRACE(rel);
    json ended = waitForJob(job, 120s);
    EXPECT_EQ(ended["state"], rel == "Görseller/bozuk.jpg" ? "error" : "done") << ended.dump();
    EXPECT_EQ(ended["kind"], "thumb");
    EXPECT_EQ(ended["file_id"], file(rel).ID);
    if (rel == "Görseller/bozuk.jpg") broken_error = ended.value("error", "");
  }
  EXPECT_EQ(waitForJob(transcode_job, 180s)["state"], "done");
  // The fixture's own stand-in files may be queued by the sweep meanwhile.
  ASSERT_NO_FATAL_FAILURE(waitForQueue(120s));

  // The orientations: where the stored dark corner and red corner end up.
  const char* corners[9][2] = {{}, {"TL", "TR"}, {"TR", "TL"}, {"BR", "BL"}, {"BL", "BR"},
                               {"TL", "BL"}, {"TR", "BR"}, {"BR", "TR"}, {"BL", "TL"}};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(fmt::format("orientation {}", o));
    const index::File f = file(fmt::format("Fotoğraflar/yön-{}.jpg", o));
    const bool swap = o >= 5;
    EXPECT_EQ(f.Width, swap ? 480 : 640);
    EXPECT_EQ(f.Height, swap ? 640 : 480);
    auto d = media::decodeImageBytes(thumbOf(f), 100000);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->width, swap ? 300 : 400);
    EXPECT_EQ(d->height, swap ? 400 : 300);
    auto px = d->image.Pixels();
    const int w = d->width, hgt = d->height;
    auto at = [&](const char* c) {
      const int x = c[1] == 'L' ? 3 : w - 4, y = c[0] == 'T' ? 3 : hgt - 4;
      const size_t i = (static_cast<size_t>(y) * w + x) * 3;
      return std::array<int, 2>{static_cast<uint8_t>((*px)[i]), static_cast<uint8_t>((*px)[i + 1])};
    };
    std::string dark, red;
    int best_dark = 1000, best_red = -1000;
    for (const char* c : {"TL", "TR", "BL", "BR"}) {
      auto [r, g] = at(c);
      if (r + g < best_dark) best_dark = r + g, dark = c;
      if (r - g > best_red) best_red = r - g, red = c;
    }
    EXPECT_EQ(dark, corners[o][0]);
    EXPECT_EQ(red, corners[o][1]);
  }

  // The other picture formats, each with its size recorded.
  for (const char* name : {"saydam.png", "hareket.gif", "tarama.tiff", "web.webp", "telefon.heic", "eski.bmp"}) {
    SCOPED_TRACE(name);
    const index::File f = file(fmt::format("Görseller/{}", name));
    EXPECT_EQ(f.Width, 640);
    EXPECT_EQ(f.Height, 480);
    EXPECT_EQ(media::testing::jpegSize(thumbOf(f)), (std::pair{400, 300}));
  }
  // Transparency became white.
  auto png = media::decodeImageBytes(thumbOf(file("Görseller/saydam.png")), 100000);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->image.Pixels()->substr((150 * 400 + 10) * 3, 3), "\xFF\xFF\xFF");

  // The broken file's job failed with ffmpeg's condensed complaint.
  const index::File broken = file("Görseller/bozuk.jpg");
  EXPECT_EQ(broken.Thumb, std::nullopt);
  const std::string err = query(fmt::format("SELECT error FROM jobs WHERE file_id = {} AND state = 'error'", broken.ID));
  EXPECT_EQ(broken_error, err);
  EXPECT_TRUE(err.starts_with("ffmpeg kare alamadı: exit status ")) << err;
  EXPECT_EQ(err.find('\n'), std::string::npos);
  EXPECT_LE(err.size(), 803u);

  // The upright video: turned size, duration, an upright frame.
  const index::File video = file("Videolar/dikey.mp4");
  EXPECT_EQ(video.Width, 240);
  EXPECT_EQ(video.Height, 320);
  EXPECT_NEAR(static_cast<double>(video.DurationMS.value_or(0)), 5000, 200);
  EXPECT_EQ(media::testing::jpegSize(thumbOf(video)), (std::pair{240, 320}));
  // The song: a duration and no picture.
  const index::File song = file("Müzik/şarkı.mp3");
  EXPECT_NEAR(static_cast<double>(song.DurationMS.value_or(0)), 3000, 200);
  EXPECT_EQ(song.Thumb, std::nullopt);
  EXPECT_EQ(song.Width, std::nullopt);

  // The web variant plays: H.264 and AAC with the index at the start.
  ASSERT_TRUE(video.WebVariant.has_value());
  platform::Command probe;
  probe.path = media::Manager::resolveTool("ffprobe").first;
  probe.args = {"-v", "error", "-show_streams", "-print_format", "json", dir_.Path("onizleme/" + *video.WebVariant)};
  probe.collect_stdout = true;
  auto out = platform::RunCommand(bg, probe);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  json streams = json::parse(*out)["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[1]["codec_name"], "aac");
  const std::string mp4 = platform::ReadFile(dir_.Path("onizleme/" + *video.WebVariant)).value_or("");
  EXPECT_LT(mp4.find("moov"), mp4.find("mdat"));
  auto web = z_.Get(fmt::format("/api/v1/download/{}?variant=web", video.ID));
  ASSERT_TRUE(web.has_value());
  EXPECT_EQ(web->status, 200);
  EXPECT_EQ(web->Header("Content-Type"), "video/mp4");
  EXPECT_EQ(web->Header("Content-Disposition"), "inline; filename=\"dikey.web.mp4\"; filename*=UTF-8''dikey.web.mp4");
  EXPECT_TRUE(web->body == mp4);

  // The original as a standard server answers ranges and a current copy.
  const std::string original = platform::ReadFile(dir_.Path("arsiv/Videolar/dikey.mp4")).value_or("");
  const std::string size = std::to_string(original.size());
  auto download = [&](std::vector<std::pair<std::string, std::string>> fields) {
    http::Headers hs;
    for (const auto& [k, v] : fields) hs.Add(k, v);
    auto res = z_.Get(fmt::format("/api/v1/download/{}", video.ID), 0, "GET", "", std::move(hs));
    EXPECT_TRUE(res.has_value());
    return res.value_or(app::ClientResponse{});
  };
  auto whole = download({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(whole.body == original);
  auto one = download({{"Range", "bytes=100-199"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.Header("Content-Range"), "bytes 100-199/" + size);
  EXPECT_TRUE(one.body == original.substr(100, 100));
  auto several = download({{"Range", "bytes=0-9,-10"}});
  EXPECT_EQ(several.status, 206);
  EXPECT_TRUE(several.Header("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(several.body.find("Content-Range: bytes 0-9/" + size + "\r\n\r\n" + original.substr(0, 10)),
            std::string::npos);
  EXPECT_NE(several.body.find(fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", original.size() - 10,
                                          original.size() - 1, size) +
                              original.substr(original.size() - 10)),
            std::string::npos);
  auto beyond = download({{"Range", "bytes=" + size + "-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */" + size);
  auto current = download({{"If-Modified-Since", std::string(whole.Header("Last-Modified"))}});
  EXPECT_EQ(current.status, 304);
  EXPECT_TRUE(current.body.empty());

  h = z_.GetJSON("/api/v1/health");
  EXPECT_EQ(h["media"]["queue"]["pending"], 0);
  EXPECT_EQ(h["media"]["queue"]["running"], 0);
  EXPECT_EQ(h["media"]["queue"]["error"].dump(), query("SELECT COUNT(*) FROM jobs WHERE state = 'error'"));
  z_.Stop();
  EXPECT_EQ(z_.Count("level=ERROR"), 0) << z_.Log();
}

// Whether a live process has marker in its command line.
// Playlists in the archive under the names of a video and a photo, whose one
// segment is a video outside every root: their jobs fail and nothing of the
// outside video is served.
TEST_F(MediaE2E, APlaylistInTheArchiveServesNothingFromOutside) {
  dir_.Dir("disarida");
  ASSERT_NO_FATAL_FAILURE(runFFmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", dir_.Path("disarida/gizli.ts")}));
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + dir_.Path("disarida/gizli.ts") + "\n#EXT-X-ENDLIST\n";
  dir_.File("arsiv/Tuzak/tatil.mp4", playlist);
  dir_.File("arsiv/Tuzak/foto.jpg", playlist);
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());

  auto expectFailed = [&](int64_t job) {
    json ended = waitForJob(job, 120s);
    EXPECT_EQ(ended["state"], "error") << ended.dump();
    const std::string err = ended.value("error", "");
    EXPECT_NE(err.find("Format not on whitelist"), std::string::npos) << err;
    EXPECT_EQ(err.find(dir_.Path("")), std::string::npos) << err;
  };
  for (const char* rel : {"Tuzak/tatil.mp4", "Tuzak/foto.jpg"}) {
    SCOPED_TRACE(rel);
    const int64_t id = file(rel).ID;
    json queued = z_.GetJSON(fmt::format("/api/v1/thumb/{}", id), 404);
    ASSERT_TRUE(queued["job_id"].is_number()) << queued.dump();
    expectFailed(queued["job_id"]);
    auto thumb = z_.Get(fmt::format("/api/v1/thumb/{}", id));
    ASSERT_TRUE(thumb.has_value());
    EXPECT_NE(thumb->status, 200);
  }
  const int64_t video = file("Tuzak/tatil.mp4").ID;
  auto posted = z_.Get(fmt::format("/api/v1/transcode/{}", video), 0, "POST");
  ASSERT_TRUE(posted.has_value());
  ASSERT_EQ(posted->status, 202);
  expectFailed(json::parse(posted->body)["job_id"]);
  auto web = z_.Get(fmt::format("/api/v1/download/{}?variant=web", video));
  ASSERT_TRUE(web.has_value());
  EXPECT_NE(web->status, 200);
  EXPECT_EQ(file("Tuzak/tatil.mp4").WebVariant, std::nullopt);
}

bool processAlive(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto cmdline = platform::ReadFile(e.path().string() + "/cmdline");
    if (!cmdline || cmdline->find(marker) == std::string::npos) continue;
    auto stat = platform::ReadFile(e.path().string() + "/stat");
    const size_t paren = stat ? stat->rfind(')') : std::string::npos;
    if (paren != std::string::npos && (*stat)[paren + 2] != 'Z') return true;
  }
  return false;
}

// The output file of a running process whose last argument starts with
// marker ("file:<path>"), or "".
std::string encoderOutput(const std::string& marker) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto cmdline = platform::ReadFile(e.path().string() + "/cmdline");
    if (!cmdline || cmdline->empty()) continue;
    std::string last = cmdline->substr(0, cmdline->size() - 1);  // without the final NUL
    last = last.substr(last.rfind('\0') + 1);
    if (last.starts_with(marker)) return last.substr(std::string_view("file:").size());
  }
  return "";
}

// A service killed in the middle of an encoding: its encoder dies with it, the
// cut-off job is queued again at the next start, and the temporary output it
// left is removed by the next cleanup round once it is old enough.
TEST_F(MediaE2E, AKilledServiceLeavesNothingTheNextRunDoesNotTidy) {
  // Long enough that the encoding is still running when the service is killed.
  ASSERT_NO_FATAL_FAILURE(makeVideo(dir_, "arsiv/Videolar/uzun.mp4", 120, "640x480", 0));
  ASSERT_NO_FATAL_FAILURE(z_.StartAndWaitForScan());
  exec("INSERT INTO jobs (file_id, kind, state, created_at, updated_at) "
       "SELECT id, 'transcode', 'pending', 0, 0 FROM files WHERE rel_path = 'Videolar/uzun.mp4'");
  // The encoder reads the video through a descriptor; it is known by its
  // output, its last argument. Wait until it is writing that temporary file
  // (thumbnails of the other files make temporary files of their own).
  const std::string encoder = "file:" + dir_.Path("onizleme") + "/";
  std::string tmp;
  for (int i = 0; i < 300 && tmp.empty(); ++i) {
    const std::string out = encoderOutput(encoder);
    std::error_code ec;
    if (!out.empty() && fs::file_size(out, ec) > 0 && !ec) tmp = out;
    if (tmp.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(tmp.empty()) << z_.Log();
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with(".tmp-")) << tmp;
  const std::string job = query("SELECT id FROM jobs WHERE kind = 'transcode'");
  ASSERT_EQ(query("SELECT state FROM jobs WHERE id = " + job), "running");
  ASSERT_TRUE(processAlive(encoder));
  z_.Signal(SIGKILL);
  z_.Wait();
  // Besides the encoding, the fixture's own files may have been in work.
  const std::string cut_off = query("SELECT COUNT(*) FROM jobs WHERE state = 'running'");
  // The encoder went with the service.
  bool encoder_gone = false;
  for (int i = 0; i < 100 && !encoder_gone; ++i) {
    encoder_gone = !processAlive(encoder);
    if (!encoder_gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(encoder_gone);
  EXPECT_TRUE(fs::exists(tmp));

  // A cleanup round of the next run, with the file older than the minimum
  // age (24 h), removes it.
  struct timeval old_times[2] = {{testing::UnixNow() - 2 * 86400, 0}, {testing::UnixNow() - 2 * 86400, 0}};
  ASSERT_EQ(utimes(tmp.c_str(), old_times), 0);
  media::Options o;
  o.DB = catalog();
  o.ThumbsDir = dir_.Path("onizleme");
  o.Logger = Logger(std::make_shared<testing::CaptureSink>(), LogLevel::Info);
  auto cleaner = media::Manager::New(o);
  ASSERT_TRUE(cleaner.has_value());
  auto [res, err] = (*cleaner)->CleanupOrphans(bg);
  EXPECT_FALSE(err) << err.text();
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(res.Deleted, 1);

  // The next start puts the cut-off job back in the queue, and a worker takes
  // it up again; stopping now cuts it off once more, this time recorded.
  z_.Start();
  ASSERT_TRUE(z_.WaitForLog("msg=\"yarım kalan işler kuyruğa döndürüldü\" adet=" + cut_off, 10s)) << z_.Log();
  for (int i = 0; i < 100 && !processAlive(encoder); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(processAlive(encoder));
  z_.Stop();
  EXPECT_EQ(query("SELECT state || ': ' || error FROM jobs WHERE id = " + job),
            "error: sıkıştırma yarıda kesildi: context canceled");
  EXPECT_FALSE(processAlive(encoder));
}

}  // namespace
}  // namespace zelvora
