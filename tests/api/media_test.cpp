// The media endpoints over a real catalog and a real media manager (its
// workers not running, so queued jobs stay pending), reached through the
// whole chain with signed requests.
#include "api/media.h"

#include <gtest/gtest.h>


#include <nlohmann/json.hpp>

#include "api/api_testing.h"
#include "api/server.h"
#include "http/date.h"
#include "index/db_fixture.h"
#include "media/manager.h"
#include "testing/temp_tree.h"

namespace zelvora::api {
namespace {

using testing::CaptureSink;
using testing::SignedRequest;

// The first three tests call the text helpers directly; the rest send signed requests to a server
// whose archive, preview folder and catalog live in one temporary tree. SetUp fills the catalog
// and builds a server without tools, and tests call Build again to change what the manager has
// while rows, jobs and files stay. Outputs that a worker would make are placed by Output, and job
// states are changed by SQL. Both the server clock and the manager clock stand at this time, so
// timestamps in the answers can be compared exactly.
constexpr int64_t kT0 = 1'700'000'000;
// The one answer expected wherever a request needs the media manager and the server has none:
// thumbnails, web variants, transcodes and jobs.
constexpr std::string_view kMediaOff = "Medya işleme kapalı: önizleme ve sıkıştırma bu kurulumda çalışmıyor.";

// The text is cut at the first ": " and the rest is used if it is longer than 10 bytes; otherwise
// the whole text stays. Then a leading ASCII letter is raised. For "hata: kısa" the rest has 5
// bytes, so the prefix remains and becomes "Hata". The cause given to WithCause does not show up
// in the result.
TEST(MediaText, FirstSentence) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error::WithCause("ffmpeg/ffprobe bulunamadı: video önizlemesi için ffmpeg gerekli (yok)", media::ErrToolMissing),
       "Video önizlemesi için ffmpeg gerekli (yok)"},
      {Error::WithCause("bu dosya türü için desteklenmiyor: \"other\" türü için önizleme üretilmez",
                        media::ErrUnsupported),
       "\"other\" türü için önizleme üretilmez"},
      {Error::New("hata: kısa"), "Hata: kısa"},  // a detail of 10 bytes or fewer: the whole text
      {Error::New("ışık: yok"), "ışık: yok"},    // only a to z are raised
      {Error::New("x: 0123456789"), "X: 0123456789"},               // exactly 10
      {Error::New("x: 0123456789a"), "0123456789a"},                // 11
      {Error::New(": the detail is long enough"), ": the detail is long enough"},  // no text before ": "
      {Error::New("a: b: uzun ikinci bölüm"), "B: uzun ikinci bölüm"},  // cut at the first ": " only
      {Error::New("no separator at all"), "No separator at all"},
      {Error::New("Zaten büyük"), "Zaten büyük"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstSentence(c.err), c.want) << c.err.text();
}

// Two forms of the name are sent. The plain filename replaces each control or non-ASCII character,
// quote and backslash with one underscore; filename* percent-encodes the UTF-8 bytes. So ş becomes
// one underscore in the first and %C5%9F in the second. A line break in a name must not reach the
// header as it is, because it would end the header line.
TEST(MediaText, ContentDisposition) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"kedi.jpg", "inline; filename=\"kedi.jpg\"; filename*=UTF-8''kedi.jpg"},
      {"I\xc5\x9f\xc4\xb1k.jpg", "inline; filename=\"I__k.jpg\"; filename*=UTF-8''I%C5%9F%C4%B1k.jpg"},
      {"a \"b\"\\c.mp4", "inline; filename=\"a _b__c.mp4\"; filename*=UTF-8''a%20%22b%22%5Cc.mp4"},
      {"x\r\ny\x7f.txt", "inline; filename=\"x__y_.txt\"; filename*=UTF-8''x%0D%0Ay%7F.txt"},
      {"$&+:=@-_.~!;,'()", "inline; filename=\"$&+:=@-_.~!;,'()\"; filename*=UTF-8''$&+:=@-_.~%21%3B%2C%27%28%29"},
      {"bad\xff.bin", "inline; filename=\"bad_.bin\"; filename*=UTF-8''bad%FF.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.name), c.want) << c.name;
}

// Only the last extension is replaced, whatever its case; a name without one just gets the ending
// added.
TEST(MediaText, WebVariantName) {
  EXPECT_EQ(webVariantName("clip.MOV"), "clip.web.mp4");
  EXPECT_EQ(webVariantName("noext"), "noext.web.mp4");
  EXPECT_EQ(webVariantName("a.b.mkv"), "a.b.web.mp4");
}

// Archive root "a" at <tmp>/arsiv, preview folder <tmp>/onizleme.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.File("arsiv/foto/kedi.jpg", Bytes(1000));
    dir_.File("arsiv/I\xc5\x9f\xc4\xb1k.jpg", "ışık");
    dir_.File("arsiv/clip.MOV", "movie");
    // The link lies inside the root but points outside it. DownloadRefusals expects it to look
    // like an absent file.
    dir_.Link("arsiv/kacak.jpg", "/etc/hostname");
    db_ = index::testing::OpenMigrated(dir_.Path("katalog.db"));
    ASSERT_TRUE(db_);
    // Rows and disk differ on purpose. Row 5 is marked missing but has a recorded variant, row 7
    // has a root that is not configured, row 8 has no file on disk, and row 9 is the link. The
    // name of row 6, built from char(351) and char(305), must give the same bytes as the file
    // created above.
    index::testing::ExecSQL(*db_, R"SQL(
INSERT INTO files (id, root_id, rel_path, name, ext, kind, size, mtime, thumb, web_variant, indexed_at, missing)
VALUES
 (1, 'a', 'foto/kedi.jpg', 'kedi.jpg', '.jpg', 'image', 1000, 1000, NULL, NULL, 5000, 0),
 (2, 'a', 'clip.MOV', 'clip.MOV', '.mov', 'video', 5, 2000, NULL, NULL, 5000, 0),
 (3, 'a', 'ses.mp3', 'ses.mp3', '.mp3', 'audio', 3, 3000, NULL, NULL, 5000, 0),
 (4, 'a', 'belge.txt', 'belge.txt', '.txt', 'other', 1, 500, NULL, NULL, 5000, 0),
 (5, 'a', 'gitti.mp4', 'gitti.mp4', '.mp4', 'video', 9, 900, NULL, 'aa/gitti.web.mp4', 5000, 1),
 (6, 'a', 'Iş' || char(305) || 'k.jpg', 'I' || char(351) || char(305) || 'k.jpg', '.jpg', 'image', 8, 800,
  NULL, NULL, 5000, 0),
 (7, 'baska', 'x.jpg', 'x.jpg', '.jpg', 'image', 1, 1, NULL, NULL, 5000, 0),
 (8, 'a', 'yok.jpg', 'yok.jpg', '.jpg', 'image', 1, 1, NULL, NULL, 5000, 0),
 (9, 'a', 'kacak.jpg', 'kacak.jpg', '.jpg', 'image', 1, 1, NULL, NULL, 5000, 0);
)SQL");
    Build(Tools::kNone);
  }

  // kNone still lets image thumbnails be queued and existing outputs be served; kNoManager turns
  // off whatever needs the manager.
  enum class Tools { kNone, kBoth, kNoManager };

  // A server with a manager whose tools are absent, or present (any
  // executable will do: no job runs here), or with no manager at all.
  void Build(Tools tools) {
    // Stays null for kNoManager, and that null is what the server receives. manager_ then still
    // holds the manager of the previous Build.
    std::shared_ptr<media::Manager> manager;
    if (tools != Tools::kNoManager) {
      media::Options o;
      o.DB = db_;
      o.Roots = roots_;
      o.ThumbsDir = dir_.Path("onizleme");
      if (tools == Tools::kBoth) o.FFmpeg = o.FFprobe = "/bin/true";
      o.Logger = Logger(sink_, LogLevel::Info);
      auto m = media::Manager::New(std::move(o));
      ASSERT_TRUE(m) << m.error().text();
      manager_ = *m;
      // The manager has a clock of its own, apart from the server's Now. Fixing it makes
      // created_at and updated_at in job answers 1700000000.
      manager_->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kT0)); });
      manager = manager_;
    }
    clock_ = std::chrono::system_clock::time_point(std::chrono::seconds(kT0));
    Components c;
    c.DB = db_;
    c.Media = manager;
    c.Roots = roots_;
    c.Secret = std::string(testing::kSecret);
    c.Version = "1.0.0";
    c.Log = Logger(sink_, LogLevel::Info);
    c.Now = [this] { return clock_; };
    server_ = New(std::move(c));
    handler_ = server_->Handler();
  }

  http::Response Call(const std::string& method, const std::string& target,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = SignedRequest(method, target, kT0);
    // These headers are added after signing, so Range and the conditional headers are not covered
    // by the signature.
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    return handler_(r);
  }
  http::Response Get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Call("GET", target, std::move(headers));
  }

  // Reads a streamed answer to its end and therefore takes the response by non-const reference: a
  // second call on the same stream finds nothing more. A read error also ends the loop, and shows
  // as a body that is too short.
  static std::string Body(http::Response& w) {
    if (!w.stream) return w.body;
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = w.stream->Read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }
  static std::string Message(const http::Response& w) {
    // Parsing without exceptions yields a discarded value for bad JSON. That is no object, so the
    // result is an empty string. Unlike a plain text search, this also works where fields follow
    // the message, as in the job answers.
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
  // Since 13 is odd, any 256 bytes in a row are all different, so data served from a wrong offset
  // is noticed. Bytes(100) is the start of Bytes(1000), which the range check uses.
  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 & 0xff);
    return s;
  }
  // Puts an output into the preview folder (modified at mtime when given)
  // and, when column is given, names it in the file's row.
  void Output(const std::string& rel, const std::string& content, int64_t id = 0, const std::string& column = "",
              time_t mtime = 0) {
    dir_.File("onizleme/" + rel, content, mtime);
    // With a column an id is needed too, because the default 0 matches no row. rel is put into the
    // statement as it stands and must not contain a single quote.
    if (!column.empty()) {
      index::testing::ExecSQL(*db_, "UPDATE files SET " + column + " = '" + rel + "' WHERE id = " + std::to_string(id));
    }
  }
  index::File Row(int64_t id) {
    // A failed lookup is reported without stopping the test, and the caller gets an empty File.
    auto f = db_->Get(Context::Background(), id);
    EXPECT_TRUE(f);
    return f ? *f : index::File{};
  }
  // Gives entries such as 1thumbpending, joined by commas, and an empty string when there are no
  // jobs.
  std::string Jobs() { return index::testing::QueryText(*db_, "SELECT group_concat(file_id || kind || state) FROM jobs"); }

  zelvora::testing::TempTree dir_;
  // The initializer calls dir_, so dir_ must stay declared before this member.
  std::vector<index::Root> roots_ = {{"a", "A", dir_.Path("arsiv")}};
  std::shared_ptr<index::DB> db_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<media::Manager> manager_;
  std::chrono::system_clock::time_point clock_;
  std::shared_ptr<Server> server_;
  http::Handler handler_;
};

TEST_F(Media, ThumbnailIsQueuedOnceAndAnsweredWithItsJob) {
  auto first = Get("/api/v1/thumb/1");
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(first.body,
            "{\"error\":\"not_found\",\"message\":\"Önizleme henüz hazır değil; üretim kuyruğa alındı.\","
            "\"job_id\":1,\"state\":\"pending\"}");
  // The second request finds the pending job and answers with it, so the body is the same and the
  // table still has one row.
  auto again = Get("/api/v1/thumb/1");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(Jobs(), "1thumbpending");
}

TEST_F(Media, ThumbnailIsServedAsAJPEG) {
  // The time lies on a whole second, the resolution of HTTP dates, so Last-Modified can give it
  // back exactly.
  Output("ab/abc.jpg", "\xff\xd8\xff jpeg bytes", 1, "thumb", kT0 - 60);
  auto w = Get("/api/v1/thumb/1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(w.headers.Get("Last-Modified"), http::FormatHTTPDate(kT0 - 60).value());
  EXPECT_FALSE(w.headers.Has("Content-Disposition"));
  EXPECT_EQ(Body(w), "\xff\xd8\xff jpeg bytes");
  // The client's copy is current.
  auto cached = Get("/api/v1/thumb/1", {{"If-Modified-Since", http::FormatHTTPDate(kT0 - 60).value()}});
  EXPECT_EQ(cached.status, 304);
  // Serving an existing thumbnail queues nothing.
  EXPECT_EQ(Jobs(), "");
}

TEST_F(Media, ALostOrEmptyThumbnailIsQueuedAgain) {
  // Row 1 names a file that does not exist, row 6 one of zero bytes. Both count as lost: the
  // recorded name is not enough, the file must have content.
  index::testing::ExecSQL(*db_, "UPDATE files SET thumb = 'cd/gone.jpg' WHERE id = 1");
  Output("ef/empty.jpg", "", 6, "thumb");
  for (int id : {1, 6}) {
    auto w = Get("/api/v1/thumb/" + std::to_string(id));
    EXPECT_EQ(w.status, 404) << id;
    EXPECT_NE(w.body.find("\"state\":\"pending\""), std::string::npos) << w.body;
    // The line break after the id keeps dosya=1 from matching a longer id that begins with the
    // same digit.
    EXPECT_NE(sink_->all().find("level=WARN msg=\"önizleme dosyası kayıp, yeniden üretilecek\" dosya=" +
                                std::to_string(id) + "\n"),
              std::string::npos)
        << sink_->all();
  }
  EXPECT_EQ(Jobs(), "1thumbpending,6thumbpending");
}

// Audio and other files are refused even with both tools present. The 400 text is the part that
// firstSentence keeps, as in the FirstSentence cases above. A video needs the tools at request
// time, whereas the image in the earlier tests is queued without them.
TEST_F(Media, ThumbnailRefusals) {
  struct Case {
    Tools tools;
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {Tools::kBoth, "/api/v1/thumb/3", 404,
       "Ses dosyalarının önizleme görseli olmaz; listede süre bilgisi kullanılır."},
      {Tools::kBoth, "/api/v1/thumb/4", 400, "\"other\" türü için önizleme üretilmez"},
      {Tools::kNone, "/api/v1/thumb/2", 503,
       "Video/ses önizlemesi için ffmpeg ve ffprobe gerekli (yapılandırmada yol verilmedi)"},
      {Tools::kBoth, "/api/v1/thumb/5", 500, "Arşiv indeksine erişilemedi."},  // marked missing: no answer of its own
      {Tools::kNoManager, "/api/v1/thumb/1", 503, std::string(kMediaOff)},
      // Order: id, file, media.
      {Tools::kNoManager, "/api/v1/thumb/abc", 400, "Dosya kimliği sayı olmalı."},
      {Tools::kNoManager, "/api/v1/thumb/99", 404, "Dosya bulunamadı."},
  };
  for (const auto& c : cases) {
    // A new server for each case, over the same catalog.
    Build(c.tools);
    auto w = Get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(Message(w), c.message) << c.target;
  }
}

TEST_F(Media, DownloadOfAnOriginal) {
  auto w = Get("/api/v1/download/1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=\"kedi.jpg\"; filename*=UTF-8''kedi.jpg");
  EXPECT_EQ(w.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(Body(w), Bytes(1000));

  // Both ends of a byte range are included, so 0-99 is 100 bytes. Naming variant=original selects
  // the same file as leaving it out.
  auto part = Get("/api/v1/download/1?variant=original", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(Body(part), Bytes(100));

  auto turkish = Get("/api/v1/download/6");
  EXPECT_EQ(turkish.status, 200);
  EXPECT_EQ(turkish.headers.Get("Content-Disposition"),
            "inline; filename=\"I__k.jpg\"; filename*=UTF-8''I%C5%9F%C4%B1k.jpg");
  EXPECT_EQ(Body(turkish), "ışık");

  // Originals need no media manager.
  Build(Tools::kNoManager);
  auto plain = Get("/api/v1/download/1");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(Body(plain).size(), 1000u);
}

// The file's headers stay on every answer of the endpoint, the refused
// preconditions and ranges included.
TEST_F(Media, DownloadKeepsItsHeadersOnRefusedConditions) {
  // The file has 1000 bytes, so a range from 5000 starts past its end. The tag does not match the
  // file's own, and the file was modified after 1970, so both preconditions fail.
  struct Case {
    std::string name, value;
    int status;
  } cases[] = {
      {"Range", "bytes=5000-", 416},
      {"If-Match", "\"other\"", 412},
      {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT", 412},
  };
  for (const auto& c : cases) {
    auto w = Get("/api/v1/download/1", {std::make_pair(c.name, c.value)});
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=\"kedi.jpg\"; filename*=UTF-8''kedi.jpg")
        << c.name;
  }
}

// Checks run in the order id, variant, file row, missing mark, root, disk. File 99 shows it: with
// a bad variant it gets 400, with a good one 404. The variant is compared by exact case.
TEST_F(Media, DownloadRefusals) {
  struct Case {
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {"/api/v1/download/1?variant=WEB", 400, "variant yalnızca original veya web olabilir."},
      {"/api/v1/download/0?variant=x", 400, "Dosya kimliği sayı olmalı."},     // the id first
      {"/api/v1/download/99?variant=x", 400, "variant yalnızca original veya web olabilir."},  // then the variant
      {"/api/v1/download/99", 404, "Dosya bulunamadı."},
      {"/api/v1/download/5", 404, "Dosya arşivden kaldırılmış."},
      {"/api/v1/download/7", 404, "Dosyanın arşiv kökü tanımlı değil."},
      {"/api/v1/download/8", 404, "Dosya diskte bulunamadı."},
      {"/api/v1/download/9", 404, "Dosya diskte bulunamadı."},  // a link that leaves the root
  };
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(Message(w), c.message) << c.target;
  }
}

TEST_F(Media, DownloadOfAWebVariant) {
  // The manager here has no tools, and an output that is already made is served all the same.
  Output("12/clip.web.mp4", "mp4 data", 2, "web_variant");
  auto w = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(w.headers.Get("Content-Disposition"), "inline; filename=\"clip.web.mp4\"; filename*=UTF-8''clip.web.mp4");
  EXPECT_EQ(Body(w), "mp4 data");

  // A file that left the archive keeps its web variant.
  Output("aa/gitti.web.mp4", "still here");
  auto gone = Get("/api/v1/download/5?variant=web");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(Body(gone), "still here");

  Build(Tools::kNoManager);
  // The variant is on disk and recorded, yet without a manager it is refused, unlike an original.
  auto off = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(Message(off), kMediaOff);
}

TEST_F(Media, AMissingWebVariantIsQueued) {
  // Without ffmpeg it cannot be made.
  auto none = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(Message(none), "Sıkıştırma için ffmpeg gerekli (yapılandırmada yol verilmedi)");

  Build(Tools::kBoth);
  auto queued = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(queued.status, 409);
  // The job has id 1: the request refused above for lack of ffmpeg left none behind.
  EXPECT_EQ(queued.body,
            "{\"error\":\"busy\",\"message\":\"Sıkıştırılmış sürüm henüz hazır değil; üretim kuyruğa alındı.\","
            "\"job_id\":1,\"state\":\"pending\"}");
  // A recorded variant that is gone is queued again, with a warning.
  index::testing::ExecSQL(*db_, "UPDATE jobs SET state = 'error'");
  index::testing::ExecSQL(*db_, "UPDATE files SET web_variant = 'zz/lost.web.mp4' WHERE id = 2");
  auto lost = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(lost.status, 409);
  EXPECT_NE(lost.body.find("\"job_id\":2,"), std::string::npos) << lost.body;
  EXPECT_NE(sink_->all().find("msg=\"web sürümü kayıp, yeniden üretilecek\" dosya=2\n"), std::string::npos);
  // The manager finds the output under the file's own name and records it:
  // the row named another one, so the variant is there but was unreadable.
  index::testing::ExecSQL(*db_, "UPDATE jobs SET state = 'error'");
  // The path comes from the same functions of the row's content key that the manager uses, so the
  // file lies where the manager looks. Nothing is left to queue, hence 500 and not the 409 of the
  // requests before.
  Output(media::webVariantRel(media::contentKey(Row(2))), "made meanwhile");
  auto unreadable = Get("/api/v1/download/2?variant=web");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(Message(unreadable), "Sıkıştırılmış sürüm kayıtlı ama okunamıyor.");
}

TEST_F(Media, Transcode) {
  // An image is refused whether or not ffmpeg is there; a video needs it.
  for (Tools tools : {Tools::kNone, Tools::kBoth}) {
    Build(tools);
    auto image = Call("POST", "/api/v1/transcode/1");
    EXPECT_EQ(image.status, 400);
    EXPECT_EQ(Message(image), "Sıkıştırma yalnızca video için yapılır (\"image\")");
  }
  Build(Tools::kNone);
  auto video = Call("POST", "/api/v1/transcode/2");
  EXPECT_EQ(video.status, 503);
  EXPECT_EQ(Message(video), "Sıkıştırma için ffmpeg gerekli (yapılandırmada yol verilmedi)");

  Build(Tools::kBoth);
  auto first = Call("POST", "/api/v1/transcode/2");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, "{\"job_id\":1,\"state\":\"pending\",\"kind\":\"transcode\",\"file_id\":2,"
                        "\"created_at\":1700000000,\"updated_at\":1700000000}");
  // While the job is pending, asking again returns it unchanged instead of adding another.
  EXPECT_EQ(Call("POST", "/api/v1/transcode/2").body, first.body);

  // Once the variant is in the preview folder the request is answered done.
  index::testing::ExecSQL(*db_, "UPDATE jobs SET state = 'done'");
  // No column is given: the file alone, under the name derived from the row, is enough. The answer
  // is then 200 with a new job, id 2, already done, instead of 202.
  Output(media::webVariantRel(media::contentKey(Row(2))), "mp4");
  auto done = Call("POST", "/api/v1/transcode/2");
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("\"job_id\":2,\"state\":\"done\""), std::string::npos) << done.body;

  EXPECT_EQ(Get("/api/v1/transcode/2").status, 405);
  Build(Tools::kNoManager);
  EXPECT_EQ(Message(Call("POST", "/api/v1/transcode/2")), kMediaOff);
}

TEST_F(Media, Job) {
  Build(Tools::kBoth);
  Call("POST", "/api/v1/transcode/2");
  // Stands in for a worker that failed. The error field appears between file_id and created_at and
  // is absent from the pending job in Transcode; updated_at moves while created_at stays.
  index::testing::ExecSQL(*db_, "UPDATE jobs SET state = 'error', error = 'kodlayıcı <durdu>', updated_at = 1700000100");
  auto w = Get("/api/v1/jobs/1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"job_id\":1,\"state\":\"error\",\"kind\":\"transcode\",\"file_id\":2,"
                    "\"error\":\"kodlayıcı \\u003cdurdu\\u003e\",\"created_at\":1700000000,\"updated_at\":1700000100}");
  // Job 1 stays in the catalog through the rebuilds, so the 503 of the last case comes from the
  // absent manager and not from an unknown job.
  struct Case {
    Tools tools;
    std::string target;
    int status;
    std::string message;
  } cases[] = {
      {Tools::kBoth, "/api/v1/jobs/2", 404, "İş bulunamadı."},
      {Tools::kBoth, "/api/v1/jobs/0", 400, "İş kimliği sayı olmalı."},
      {Tools::kBoth, "/api/v1/jobs/-3", 400, "İş kimliği sayı olmalı."},
      {Tools::kNoManager, "/api/v1/jobs/x", 400, "İş kimliği sayı olmalı."},  // the id before the media check
      {Tools::kNoManager, "/api/v1/jobs/1", 503, std::string(kMediaOff)},
  };
  for (const auto& c : cases) {
    Build(c.tools);
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(Message(r), c.message) << c.target;
  }
}

}  // namespace
}  // namespace zelvora::api
