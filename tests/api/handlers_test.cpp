// The catalog endpoints over a real catalog, reached through the whole chain
// with signed requests.
#include <gtest/gtest.h>

#include <fstream>

#include "api/api_testing.h"
#include "api/handlers.h"
#include "api/server.h"
#include "index/db_fixture.h"
#include "index/scanner.h"
#include "index/search.h"
#include "media/manager.h"
#include "tunnel/agent.h"

namespace zelvora::api {
namespace {

using testing::CaptureSink;
using testing::SignedRequest;

// Each fixture test gets a temporary catalog of seven rows and a server built over it, and passes
// requests straight to the server's handler function. Build may be called again to change roots,
// scanner, media manager or tunnel agent over the same catalog. The server reads clock_ through
// Now and Get signs with it, so moving it moves both sides together. Expected ids, counts and
// orders follow from the rows in SetUp, so a changed row there reaches many tests. The last test
// needs no fixture and calls intParam directly.
constexpr int64_t kT0 = 1'700'000'000;

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = index::testing::OpenMigrated(dir_.Path("katalog.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference a
    // null db_.
    ASSERT_TRUE(db_);
    // Row 1 has a title with characters the JSON output escapes, row 3 an empty web_variant
    // instead of NULL, row 4 is missing and alone in its folder, row 5 sits in the second root,
    // and row 7 names a root that no Build call configures. char(305) is the dotless ı, which
    // takes the two bytes C4 B1 in UTF-8.
    index::testing::ExecSQL(*db_, R"SQL(
INSERT INTO files (id, root_id, rel_path, name, ext, kind, size, mtime, width, height, duration_ms,
                   thumb, web_variant, title, uploader, taken_at, indexed_at, missing) VALUES
 (1, 'a', 'foto/kedi.jpg', 'kedi.jpg', '.jpg', 'image', 100, 1000, 640, 480, NULL,
  NULL, NULL, 'Kedi <&> "1"', NULL, NULL, 5000, 0),
 (2, 'a', 'foto/2024/deniz kedi.mp4', 'deniz kedi.mp4', '.mp4', 'video', 5000, 2000, NULL, NULL, 12000,
  'ab/abc.jpg', 'ab/abc.web.mp4', NULL, 'Ayşe', 1500, 5001, 0),
 (3, 'a', 'ses.mp3', 'ses.mp3', '.mp3', 'audio', 300, 3000, NULL, NULL, 61000, NULL, '', NULL, NULL, NULL, 5002, 0),
 (4, 'a', 'eski/gone.txt', 'gone.txt', '.txt', 'other', 1, 500, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 5003, 1),
 (5, 'b', 'belge.pdf', 'belge.pdf', '.pdf', 'other', 7, 700, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 5004, 0),
 (6, 'a', 'I' || char(305) || 'k/kedi2.png', 'kedi2.png', '.png', 'image', 9, 900, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, 5005, 0),
 (7, 'gitti', 'x.jpg', 'x.jpg', '.jpg', 'image', 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 5006, 0);
)SQL");
    Build({{"a", "Arşiv A", "/srv/a"}, {"b", "B", "/srv/b"}});
  }

  // Replaces server_ and handler_ but keeps db_ and sink_, so rows and log records from before a
  // second call are still there. The clock goes back to kT0 before the server is made, and uptime
  // is then counted from that moment. Scanner, media and agent default to null, which the health
  // answer shows as zeros, a disabled media block and no tunnel key.
  void Build(std::vector<index::Root> roots, std::shared_ptr<index::Scanner> scanner = nullptr,
             std::shared_ptr<media::Manager> media = nullptr, std::shared_ptr<tunnel::Agent> agent = nullptr) {
    clock_ = std::chrono::system_clock::time_point(std::chrono::seconds(kT0));
    server_ = New({.DB = db_,
                   .Scanner = std::move(scanner),
                   .Media = std::move(media),
                   .Roots = std::move(roots),
                   .Secret = std::string(testing::kSecret),
                   .Version = "1.0.0",
                   .Log = Logger(sink_, LogLevel::Info),
                   .Tunnel = std::move(agent),
                   .Now = [this] { return clock_; }});
    handler_ = server_->Handler();
  }

  // The signature time is clock_ cut to whole seconds: at kT0 plus 42.9 s the request is signed
  // for kT0 + 42.
  http::Response Get(const std::string& target, const std::string& method = "GET") {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.time_since_epoch()).count();
    http::Request r = SignedRequest(method, target, now);
    return handler_(r);
  }

  // The message of an error answer.
  static std::string Message(const http::Response& w) {
    // The opening pattern is 11 characters long, hence the step below. The text is taken up to the
    // last quote of the whole body and is not unescaped, so this works only where message is the
    // last string in the answer.
    auto at = w.body.find("\"message\":\"");
    if (at == std::string::npos) return "";
    at += 11;
    return w.body.substr(at, w.body.rfind('"') - at);
  }

  // Members are destroyed in reverse order, so the handler and server go before the clock their
  // Now lambda reads, and the database handle goes before the directory that holds its file.
  zelvora::testing::TempTree dir_;
  std::shared_ptr<index::DB> db_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::chrono::system_clock::time_point clock_;
  std::shared_ptr<Server> server_;
  http::Handler handler_;
};

TEST_F(Catalog, Health) {
  // The 42.9 seconds must show as 42: uptime is cut to whole seconds, not rounded.
  clock_ += std::chrono::milliseconds(42'900);
  auto w = Get("/api/v1/health");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // The body is compared as a whole, so key order is part of the check. The 7 files include the
  // missing row and the one under the unconfigured root. With no scanner, last_scan is null and
  // scanned is 0.
  EXPECT_EQ(w.body,
            "{\"status\":\"ok\",\"version\":\"1.0.0\",\"uptime_s\":42,\"files\":7,\"missing\":1,\"queue\":0,"
            "\"last_scan\":null,\"scanning\":false,\"scanned\":0,"
            "\"roots\":[{\"id\":\"a\",\"label\":\"Arşiv A\"},{\"id\":\"b\",\"label\":\"B\"}],"
            "\"media\":{\"enabled\":false,\"queue\":{\"pending\":0,\"running\":0,\"error\":0},\"ffmpeg\":false,"
            "\"ffprobe\":false,\"transcode_workers\":0,\"thumb_workers\":0,"
            "\"problems\":[\"medya işleme başlatılmadı: önizleme ve sıkıştırma kapalı\"]}}");
  // After a complete scan its end time shows.
  ASSERT_FALSE(db_->SetMeta(Context::Background(), "last_scan_ended", "1699999000"));
  // The value is stored as text in the catalog's meta table but must come out as a bare JSON
  // number, which the trailing comma in the pattern confirms.
  EXPECT_NE(Get("/api/v1/health").body.find("\"last_scan\":1699999000,"), std::string::npos);
  // Only GET.
  auto post = Get("/api/v1/health", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET");
  EXPECT_EQ(Message(post), "Bu uç yalnızca GET kabul eder.");
}

TEST_F(Catalog, HealthEmbedsTheTunnelStateAfterMedia) {
  // The agent is made but not run here, so it reports enabled with no connection and no attempts.
  auto agent = tunnel::NewAgent({.URL = "ws://relay.example/agent?anahtar=1", .Token = "tunel-anahtari-0123"});
  ASSERT_TRUE(agent.has_value()) << agent.error().text();
  Build({{"a", "Arşiv A", "/srv/a"}}, nullptr, nullptr, *agent);
  auto w = Get("/api/v1/health");
  EXPECT_EQ(w.status, 200);
  // The leading "]}" closes the problems list and the media object, which pins the tunnel block to
  // the place right after media and at the very end of the answer.
  EXPECT_TRUE(w.body.ends_with("]},\"tunnel\":{\"enabled\":true,\"connected\":false,\"attempts\":0}}")) << w.body;
}

TEST_F(Catalog, HealthShowsTheScanner) {
  zelvora::testing::TempTree tree;
  // Each temporary stream is closed at the end of its statement, so all three files are on disk
  // before the scan.
  for (int i = 0; i < 3; ++i) std::ofstream(tree.Path(std::to_string(i) + ".jpg")) << "x";
  index::ScanOptions opts;
  opts.Roots = {{"t", "T", tree.path()}};
  std::shared_ptr<index::Scanner> scanner = index::NewScanner(db_, opts);
  // The scan runs to its end on this thread. The second part of the result is the error, and the
  // count of 3 must stay visible after scanning has turned false.
  ASSERT_FALSE(scanner->Run(Context::Background()).second);
  Build({{"t", "T", tree.path()}}, scanner);
  auto w = Get("/api/v1/health");
  EXPECT_NE(w.body.find("\"scanning\":false,\"scanned\":3,"), std::string::npos) << w.body;
}

TEST_F(Catalog, HealthShowsTheMediaQueueAndTools) {
  media::Options o;
  o.DB = db_;
  o.ThumbsDir = dir_.Path("onizleme");
  // Only ffprobe gets a value and FFmpeg stays unset, so exactly one tool shows as present and the
  // problems list names the other.
  o.FFprobe = "ffprobe";
  o.Transcode.Workers = 3;
  o.Logger = Logger(sink_, LogLevel::Info);
  auto m = media::Manager::New(o);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The five jobs cover four states. The top-level queue adds pending and running, 2 + 1 = 3. The
  // failed job shows only in the media block, and the finished one is counted in neither.
  index::testing::ExecSQL(*db_, R"SQL(
INSERT INTO jobs (file_id, kind, state, created_at, updated_at) VALUES
 (1, 'thumb', 'pending', 1, 1), (2, 'thumb', 'pending', 1, 1), (3, 'thumb', 'running', 1, 1),
 (6, 'thumb', 'error', 1, 1), (2, 'transcode', 'done', 1, 1);
)SQL");
  Build({{"a", "Arşiv A", "/srv/a"}}, nullptr, *m);
  auto w = Get("/api/v1/health");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(w.body.find("\"queue\":3,"), std::string::npos) << w.body;
  // transcode_workers shows the configured 3 although ffmpeg is absent, and thumb_workers is 2
  // without being set above.
  EXPECT_TRUE(w.body.ends_with(
      "\"media\":{\"enabled\":true,\"queue\":{\"pending\":2,\"running\":1,\"error\":1},\"ffmpeg\":false,"
      "\"ffprobe\":true,\"transcode_workers\":3,\"thumb_workers\":2,"
      "\"problems\":[\"ffmpeg yok (yapılandırmada yol verilmedi): video önizleme ve sıkıştırma kapalı\"]}}"))
      << w.body;
}

TEST_F(Catalog, Folders) {
  auto w = Get("/api/v1/folders?root=a");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"root\":\"a\",\"path\":\"\",\"folders\":[{\"name\":\"I\xc4\xb1k\",\"path\":\"I\xc4\xb1k\",\"file_count\":1},"
            "{\"name\":\"foto\",\"path\":\"foto\",\"file_count\":2}],\"file_count\":1}");
  // The trailing slash is dropped: the answer names the path "foto" and builds the child path from
  // it.
  auto sub = Get("/api/v1/folders?root=a&path=foto/");
  EXPECT_EQ(sub.body,
            "{\"root\":\"a\",\"path\":\"foto\",\"folders\":[{\"name\":\"2024\",\"path\":\"foto/2024\",\"file_count\":1}],"
            "\"file_count\":1}");
  // A folder that holds no rows gives an empty listing, not an error.
  auto empty = Get("/api/v1/folders?root=b&path=yok");
  EXPECT_EQ(empty.body, "{\"root\":\"b\",\"path\":\"yok\",\"folders\":[],\"file_count\":0}");

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  // An empty root counts as no root at all, so both get 400 while two roots are configured. A root
  // that is named but unknown gets 404.
  const Case refusals[] = {
      {"/api/v1/folders", 400, "root parametresi zorunlu (birden fazla arşiv kökü tanımlı)."},
      {"/api/v1/folders?root=", 400, "root parametresi zorunlu (birden fazla arşiv kökü tanımlı)."},
      {"/api/v1/folders?root=zz", 404, "Arşiv kökü bulunamadı."},
      {"/api/v1/folders?root=a&path=../x", 400, "Klasör yolu geçersiz."},
  };
  for (const auto& c : refusals) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(Message(r), c.message) << c.target;
  }
}

TEST_F(Catalog, OneRootNeedsNoRootParameter) {
  Build({{"a", "Arşiv A", "/srv/a"}});
  EXPECT_EQ(Get("/api/v1/folders").status, 200);
  auto files = Get("/api/v1/files");
  EXPECT_EQ(files.status, 200);
  // Four of the five rows of root a count, because the missing one is left out by default.
  EXPECT_NE(files.body.find("\"total\":4,"), std::string::npos) << files.body;
  // Rows of root b are still in the catalog, but the server was rebuilt with a alone, and the
  // configured list decides.
  auto unknown = Get("/api/v1/files?root=b");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Message(unknown), "Arşiv kökü bulunamadı.");
}

TEST_F(Catalog, FilesParameterRefusals) {
  // Values are matched by exact case, so Image is refused. A per_page over the limit is refused
  // rather than lowered to 200, with a message of its own. The last two rows fix the order of the
  // checks: root before kind, kind before sort.
  const std::pair<std::string, std::string> cases[] = {
      {"root=a&kind=Image", "kind yalnızca image, video, audio veya other olabilir."},
      {"root=a&sort=name_desc", "sort yalnızca mtime_desc, name_asc veya size_desc olabilir."},
      {"root=a&from=dün", "from bir unix zaman damgası olmalı."},
      {"root=a&to=1.5", "to bir unix zaman damgası olmalı."},
      {"root=a&page=0", "page 1 veya daha büyük bir sayı olmalı."},
      {"root=a&page=x", "page 1 veya daha büyük bir sayı olmalı."},
      {"root=a&per_page=0", "per_page 1 ile 200 arasında olmalı."},
      {"root=a&per_page=abc", "per_page 1 ile 200 arasında olmalı."},
      {"root=a&per_page=201", "per_page en fazla 200 olabilir."},
      {"root=a&recursive=yes", "recursive 0 veya 1 olmalı."},
      {"root=a&include_missing=2", "include_missing 0 veya 1 olmalı."},
      {"root=a&path=../x", "Klasör yolu geçersiz."},
      {"kind=nope", "root parametresi zorunlu (birden fazla arşiv kökü tanımlı)."},  // root comes first
      {"root=a&kind=Image&sort=bad", "kind yalnızca image, video, audio veya other olabilir."},
  };
  for (const auto& [query, message] : cases) {
    auto w = Get("/api/v1/files?" + query);
    EXPECT_EQ(w.status, 400) << query;
    EXPECT_EQ(Message(w), message) << query;
    EXPECT_NE(w.body.find("\"error\":\"bad_request\""), std::string::npos);
  }
  EXPECT_EQ(sink_->records().size(), 0u);  // client mistakes are not logged
}

TEST_F(Catalog, FilesItemsAndPaging) {
  // Three names match kedi: deniz kedi.mp4, kedi.jpg and kedi2.png, the last by prefix. total
  // stays 3 although per_page lets one item through, and name order puts row 2 first.
  auto w = Get("/api/v1/files?root=a&q=kedi&sort=name_asc&per_page=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"total\":3,\"page\":1,\"per_page\":1,\"items\":[{\"id\":2,\"root\":\"a\",\"path\":\"foto/2024/deniz kedi.mp4\","
            "\"name\":\"deniz kedi.mp4\",\"kind\":\"video\",\"size\":5000,\"mtime\":2000,\"width\":null,\"height\":null,"
            "\"duration_ms\":12000,\"thumb_url\":\"/api/v1/thumb/2\",\"has_web_variant\":true,\"title\":null,"
            "\"uploader\":\"Ayşe\"}]}");
  auto second = Get("/api/v1/files?root=a&q=kedi&sort=name_asc&per_page=1&page=2");
  EXPECT_NE(second.body.find("\"title\":\"Kedi \\u003c\\u0026\\u003e \\\"1\\\"\""), std::string::npos) << second.body;
  // No per_page: 60; a page far beyond the rows is empty, not an error.
  auto def = Get("/api/v1/files?root=a&page=99999999999");
  EXPECT_EQ(def.status, 200);
  EXPECT_NE(def.body.find("\"per_page\":60,\"items\":[]"), std::string::npos) << def.body;
  // An audio file still carries a thumbnail address; an empty web variant is none.
  auto audio = Get("/api/v1/files?root=a&kind=audio");
  EXPECT_NE(audio.body.find("\"thumb_url\":\"/api/v1/thumb/3\",\"has_web_variant\":false"), std::string::npos);
}

TEST_F(Catalog, FilesFolderAndRecursion) {
  // Gives the ids in answer order, each followed by a blank. It relies on id being the first key
  // of an item: the marker is 6 characters long, and the digits run from there to the next comma.
  auto ids = [&](const std::string& query) {
    auto w = Get("/api/v1/files?root=a&sort=name_asc&" + query);
    EXPECT_EQ(w.status, 200) << query << " " << w.body;
    std::string out;
    for (size_t at = 0; (at = w.body.find("{\"id\":", at)) != std::string::npos; at += 6) {
      out += w.body.substr(at + 6, w.body.find(',', at) - at - 6) + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(""), "2 1 6 3 ");                               // no path: the whole root
  EXPECT_EQ(ids("recursive=0"), "2 1 6 3 ");                    // ... whatever recursive says
  EXPECT_EQ(ids("path=."), "3 ");                               // the root folder alone
  // TRUE in capitals is accepted, while FilesParameterRefusals shows that yes is not.
  EXPECT_EQ(ids("path=.&recursive=TRUE"), "2 1 6 3 ");
  EXPECT_EQ(ids("path=foto"), "1 ");                            // without q: the folder's own files
  EXPECT_EQ(ids("path=foto&recursive=1"), "2 1 ");
  EXPECT_EQ(ids("path=foto&q=kedi"), "2 1 ");                   // with q: the subtree
  // An explicit recursive=0 beats the subtree default that q brings.
  EXPECT_EQ(ids("path=foto&q=kedi&recursive=0"), "1 ");
  // gone.txt falls between deniz kedi.mp4 and kedi.jpg by name.
  EXPECT_EQ(ids("include_missing=1"), "2 4 1 6 3 ");
  // Row 6 has mtime 900 and falls below from. Row 1 has exactly 1000, so the upper bound is
  // inclusive.
  EXPECT_EQ(ids("kind=image&from=950&to=1000"), "1 ");
  EXPECT_EQ(ids("from=0&to=-1"), "2 1 6 3 ");                   // 0 or less: no limit
}

TEST_F(Catalog, File) {
  auto w = Get("/api/v1/files/2");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"id\":2,\"root\":\"a\",\"path\":\"foto/2024/deniz kedi.mp4\",\"name\":\"deniz kedi.mp4\",\"kind\":\"video\","
            "\"size\":5000,\"mtime\":2000,\"width\":null,\"height\":null,\"duration_ms\":12000,"
            "\"thumb_url\":\"/api/v1/thumb/2\",\"has_web_variant\":true,\"title\":null,\"uploader\":\"Ayşe\","
            "\"ext\":\".mp4\",\"root_label\":\"Arşiv A\",\"missing\":false,\"taken_at\":1500,\"indexed_at\":5001,"
            "\"download_url\":\"/api/v1/download/2\"}");
  EXPECT_NE(Get("/api/v1/files/4").body.find("\"missing\":true,\"taken_at\":null,"), std::string::npos);
  EXPECT_NE(Get("/api/v1/files/7").body.find("\"root_label\":\"\","), std::string::npos);  // root not configured

  // An id must be a positive whole number. The last value has 20 digits and does not fit a signed
  // 64-bit integer, so it is refused instead of wrapping round.
  for (const std::string id : {"0", "-5", "abc", "1.0", "99999999999999999999"}) {
    auto r = Get("/api/v1/files/" + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(Message(r), "Dosya kimliği sayı olmalı.") << id;
  }
  auto missing = Get("/api/v1/files/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Message(missing), "Dosya bulunamadı.");
}

TEST_F(Catalog, CatalogFailuresAre500AndLogged) {
  ASSERT_FALSE(db_->Close());
  for (const std::string target : {"/api/v1/health", "/api/v1/folders?root=a", "/api/v1/files?root=a",
                                   "/api/v1/files/1"}) {
    auto w = Get(target);
    EXPECT_EQ(w.status, 500) << target;
    // The client gets the same general text for each endpoint; the cause goes only to the log.
    EXPECT_EQ(w.body, "{\"error\":\"internal\",\"message\":\"Arşiv indeksine erişilemedi.\"}");
  }
  auto recs = sink_->records();
  // One record for each of the four requests. The fatal check also guards the index 3 used next.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_NE(recs[3].find("level=ERROR msg=\"istek başarısız\" yol=/api/v1/files/1 hata="), std::string::npos)
      << recs[3];
}

// A search text of more words than the full-text query may hold is the
// client's mistake, answered before the catalog is asked anything: here the
// catalog is closed, so any catalog work would answer 500.
TEST_F(Catalog, SearchWithTooManyWordsIsRefusedBeforeTheCatalog) {
  // For n = 3 this gives k+k+k, where each plus decodes to a blank. The words are all the same, so
  // repeats count towards the limit.
  auto words = [](size_t n) {
    std::string q;
    for (size_t i = 0; i < n; i++) q += i ? "+k" : "k";
    return q;
  };
  // The longest accepted query must run before the catalog is closed, since it does reach the
  // catalog.
  auto ok = Get("/api/v1/files?root=a&q=" + words(index::kMaxSearchWords));
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_FALSE(db_->Close());
  // One word over the limit, then a q of 599999 characters. The expected text has 32 written out
  // while the lengths come from the constant.
  for (size_t n : {index::kMaxSearchWords + 1, size_t{300'000}}) {
    auto w = Get("/api/v1/files?root=a&q=" + words(n));
    EXPECT_EQ(w.status, 400) << n;
    EXPECT_EQ(w.body, "{\"error\":\"bad_request\",\"message\":\"q en fazla 32 kelime içerebilir.\"}") << n;
  }
  EXPECT_EQ(sink_->records().size(), 0u);
}

// Every catalog query of the endpoints runs under the request's context, so
// a client that goes away stops its statement: a request whose context has
// ended gets no catalog answer.
TEST_F(Catalog, CatalogWorkRunsUnderTheRequestContext) {
  for (const std::string target : {"/api/v1/health", "/api/v1/folders?root=a", "/api/v1/files?root=a",
                                   "/api/v1/files?root=a&q=kedi", "/api/v1/files/1"}) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.time_since_epoch()).count();
    // The request is built here instead of through Get because its context has to be replaced
    // between signing and handling.
    http::Request r = SignedRequest("GET", target, now);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    r.ctx = ctx;
    cancel();
    auto w = handler_(r);
    EXPECT_EQ(w.status, 500) << target;
    auto recs = sink_->records();
    ASSERT_FALSE(recs.empty());
    // The sink gathers records over all targets, so the newest one belongs to this request.
    EXPECT_NE(recs.back().find("context canceled"), std::string::npos) << recs.back();
  }
}

TEST(IntParam, DefaultsAndErrors) {
  // Each key is one input form: b is present but empty and takes the default like an absent key, c
  // is no number. Negative values pass, so a lower bound is up to the caller. %2B decodes to a
  // real plus sign, which is accepted before digits.
  auto q = http::ParseQuery("a=5&b=&c=x&d=-3&e=%2B7&f=+7");
  EXPECT_EQ(*intParam(q, "a", 1), 5);
  EXPECT_EQ(*intParam(q, "b", 60), 60);
  EXPECT_EQ(*intParam(q, "absent", 60), 60);
  EXPECT_FALSE(intParam(q, "c", 1));
  EXPECT_EQ(*intParam(q, "d", 1), -3);
  EXPECT_EQ(*intParam(q, "e", 1), 7);
  EXPECT_FALSE(intParam(q, "f", 1));  // '+' in a query is a blank
}

}  // namespace
}  // namespace zelvora::api
