// The Windows program end to end under Wine: the real zelvora.exe of the
// Windows build (the update tests' build of it, which carries the test
// signing key) installed in a Wine prefix of its own, run by Wine's service
// manager over an archive with Turkish names and a path past 260 characters,
// answering the Linux client over loopback, making thumbnails with its own
// libvips, writing its log under logs\, updating itself from a release
// server on loopback through its restart script and cmd.exe, and stopped and
// removed again. The steps run in order on one prefix; a step Wine cannot
// take says which facility is missing and skips.
//
// Run by the Windows build's ctest (label windows-e2e), which names its
// folder in ZV_WINDOWS_BUILD_DIR.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client.h"
#include "media/image.h"
#include "media/media_fixture.h"
#include "testing/raw_client.h"
#include "testing/release_server.h"
#include "testing/temp_tree.h"

namespace zelvora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "wine-e2e-gizli-anahtar-0123456789";
// The secret of the key the test builds carry (RFC 8032's first test vector).
constexpr const char* kTestSigningSecret = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kService = "Zelvora";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs argv to its end (killed after limit), its output kept in files of dir.
Ran runProgram(const std::string& dir, const std::vector<std::string>& argv, std::chrono::seconds limit = 120s) {
  static int n = 0;
  const std::string out_path = fmt::format("{}/run-{}.out", dir, n), err_path = fmt::format("{}/run-{}.err", dir, n);
  ++n;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Ran r;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.status = -2;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.out = readFile(out_path);
  r.err = readFile(err_path);
  return r;
}

std::string wineBinary() {
  if (const char* w = std::getenv("ZV_WINE"); w != nullptr && *w != '\0') return w;
  for (const char* c : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "";
}

// The prefix, the installed program and the archive, shared by the steps.
struct World {
  testing::TempTree dir;
  std::string wine, server, prefix, build;
  int port = 0;
  std::unique_ptr<testing::ReleaseServer> releases;
  pid_t keeper = -1;       // the program that keeps the prefix up
  bool installed = false;  // the service is registered
  bool running = false;    // and answered its health check
  bool junction = false;   // the archive holds a junction out of it
  std::string junction_note;

  std::string C(std::string_view rel) const { return prefix + "/drive_c/" + std::string(rel); }

  Ran Wine(std::vector<std::string> args, std::chrono::seconds limit = 120s) const {
    args.insert(args.begin(), wine);
    return runProgram(dir.Path(""), args, limit);
  }
  Ran Zelvora(std::vector<std::string> args, std::chrono::seconds limit = 120s) const {
    args.insert(args.begin(), "C:\\Zelvora\\zelvora.exe");
    args.insert(args.end(), {"-config", "C:\\Zelvora\\zelvora.yaml"});
    return Wine(std::move(args), limit);
  }

  Result<app::ClientResponse> Get(std::string target, http::Headers headers = {}, std::string method = "GET",
                                  bool sign = true) const {
    app::ClientRequest req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    if (sign) {
      app::SignRequest(req, kSecret,
                       std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count());
    }
    app::SendOptions opts;
    opts.timeout = 10s;
    return app::Send(fmt::format("127.0.0.1:{}", port), req, opts);
  }
  json GetJSON(const std::string& target, int want = 200) const {
    auto res = Get(target);
    EXPECT_TRUE(res.has_value()) << target << ": " << (res ? "" : res.error().text());
    if (!res) return json();
    EXPECT_EQ(res->status, want) << target << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }
  // The Linux command-line client's answer to a signed GET.
  Ran Client(const std::string& target) const {
    setenv("ZELVORA_API_SECRET", kSecret, 1);
    return runProgram(dir.Path(""), {ZV_BINARY_DIR "/zelvora-client", "-addr", fmt::format("127.0.0.1:{}", port), target});
  }
  // Health until pred holds for it (or limit passes); the last answer.
  json WaitHealth(const std::function<bool(const json&)>& pred, std::chrono::seconds limit) const {
    json last;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto res = Get("/api/v1/health");
      if (res && res->status == 200) {
        last = json::parse(res->body, nullptr, false);
        if (last.is_object() && pred(last)) return last;
      }
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }
  std::string Log() const {
    std::string all;
    if (fs::exists(C("Zelvora/logs"))) {
      for (const auto& e : fs::directory_iterator(C("Zelvora/logs"))) all += readFile(e.path().string());
    }
    return all;
  }
  int64_t FileID(const std::string& rel) const {
    json all = GetJSON("/api/v1/files?recursive=1&per_page=200");
    for (const auto& item : all["items"]) {
      if (item["path"] == rel) return item["id"];
    }
    ADD_FAILURE() << rel << " is not in the catalog: " << all.dump();
    return 0;
  }
};

World* world = nullptr;

// A path below the archive, Windows-style, of more than 260 characters.
std::string longRel() {
  std::string rel = "derin";
  for (int i = 0; i < 6; ++i) rel += "/" + fmt::format("çok-uzun-bir-klasör-adı-{}-", i) + std::string(24, 'x');
  return rel + "/en-dipteki-dosya.txt";
}

class WindowsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    World& w = *world;
    const char* build = std::getenv("ZV_WINDOWS_BUILD_DIR");
    w.build = build != nullptr ? build : "";
    w.wine = wineBinary();
    if (w.build.empty() || w.wine.empty()) return;
    w.server = fs::path(w.wine).parent_path() / "wineserver";
    w.prefix = w.dir.Path("önek");
    setenv("WINEPREFIX", w.prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEARCH", "win64", 1);
    // No Mono or Gecko installer; the net.exe the run puts in system32 (below) over Wine's own.
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;net.exe=n", 1);
    setenv("WINESERVER", w.server.c_str(), 1);
    Ran boot = w.Wine({"wineboot", "--init"}, 300s);
    // The first boot's services go on starting after wineboot returns.
    runProgram(w.dir.Path(""), {w.server, "-w"}, 300s);
    if (boot.status != 0) ADD_FAILURE() << "wineboot: " << boot.err;

    // Wine has no timeout.exe, with which the restart script lets the old
    // process end before it starts the new one: a stand-in that waits.
    const std::string timeout = w.C("windows/system32/timeout.exe");
    if (!fs::exists(timeout)) {
      std::cout << "Wine has no timeout.exe; the run puts a stand-in in system32 that waits /t seconds\n";
      fs::copy_file(w.build + "/zv_win_timeout.exe", timeout);
    }
    // Wine's "net stop" returns once the stop request is delivered, so the
    // script's "net start" can come while the old process still ends; the
    // stand-in waits for the stopped state, as Windows' does.
    std::cout << "Wine's net.exe does not wait for a stopping service; the run puts a stand-in in system32 that waits\n";
    fs::copy_file(w.build + "/zv_win_net.exe", w.C("windows/system32/net.exe"), fs::copy_options::overwrite_existing);

    // The installation: the current test build as zelvora.exe, a
    // configuration, and the API secret as a machine environment variable
    // (a service gets no one's session).
    fs::create_directories(w.C("Zelvora"));
    fs::copy_file(w.build + "/zelvora_test_current.exe", w.C("Zelvora/zelvora.exe"));
    w.port = testing::FreePort();
    w.releases = std::make_unique<testing::ReleaseServer>();
    std::ofstream(w.C("Zelvora/zelvora.yaml")) << fmt::format(
        "roots:\n"
        "  - id: arsiv\n"
        "    label: \"Arşiv\"\n"
        "    path: 'C:\\Arşiv'\n"
        "thumbs_dir: 'C:\\Zelvora\\önizleme'\n"
        "db_path: 'C:\\Zelvora\\katalog\\zelvora.db'\n"
        "listen: \"127.0.0.1:{}\"\n"
        "update:\n"
        "  manifest_url: {}\n"
        "  channel: Stable\n",
        w.port, w.releases->URL("/m.json"));
    Ran env = w.Wine({"reg", "add", "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment", "/v",
                      "ZELVORA_API_SECRET", "/d", kSecret, "/f"});
    if (env.status != 0) ADD_FAILURE() << "reg add: " << env.out << env.err;
    // As on Windows, the service manager reads the machine environment when
    // the system starts: the prefix is restarted for it.
    runProgram(w.dir.Path(""), {w.server, "-k"}, 60s);
    runProgram(w.dir.Path(""), {w.server, "-w"}, 60s);
    // Wine ends a prefix's services once no other program runs in it; on
    // Windows the system outlives any program. A program that waits keeps the
    // prefix up for the whole run, as a signed-in desktop would.
    // Started first after the restart, it starts the service manager, whose
    // services write their standard error where it writes its own: a file
    // the failures show.
    const std::string system_log = w.dir.Path("wine-system.log");
    w.keeper = fork();
    if (w.keeper == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int log = ::open(system_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execl(w.wine.c_str(), w.wine.c_str(), "C:\\windows\\system32\\timeout.exe", "/t", "86400", nullptr);
      ::_exit(127);
    }


    // The archive.
    const std::string a = w.C("Arşiv");
    fs::create_directories(a + "/Çekimler");
    fs::create_directories(a + "/Görseller");
    fs::create_directories(a + "/Videolar");
    std::ofstream(a + "/Çekimler/döndürülmüş.jpg", std::ios::binary)
        << media::testing::withOrientation(media::testing::jpegOf(640, 480), 6);
    std::string rgba(640 * 480 * 4, '\0');
    for (size_t i = 0; i < 640 * 480; ++i) {
      if (i % 640 >= 320) rgba[i * 4 + 2] = '\xFF', rgba[i * 4 + 3] = '\xFF';  // right half opaque blue
    }
    void* png = nullptr;
    size_t png_len = 0;
    if (vips_pngsave_buffer(media::testing::pictureOf(640, 480, 4, rgba).get(), &png, &png_len, nullptr) == 0) {
      std::ofstream(a + "/Görseller/şeffaf.png", std::ios::binary) << std::string(static_cast<char*>(png), png_len);
      g_free(png);
    }
    std::ofstream(a + "/Görseller/kamera.heic", std::ios::binary)
        << readFile(ZV_SOURCE_DIR "/tests/media/windows/testdata/kamera.heic");
    std::ofstream(a + "/Videolar/klip.mp4", std::ios::binary) << "mp4 değil";
    std::ofstream(a + "/notlar ğüşıöç İ.txt") << "0123456789abcdef";
    fs::create_directories(fs::path(a + "/" + longRel()).parent_path());
    std::ofstream(a + "/" + longRel()) << "derin";
    fs::create_directories(w.C("Dışarı"));
    std::ofstream(w.C("Dışarı/gizli.txt")) << "kök dışında";
    // A junction out of the root, where Wine can make one.
    Ran mk = w.Wine({"cmd", "/c", "mklink", "/J", "C:\\Arşiv\\dışarı", "C:\\Dışarı"});
    w.junction = fs::exists(w.C("Arşiv/dışarı"));
    w.junction_note = mk.out + mk.err;
  }

  static void TearDownTestSuite() {
    if (world == nullptr) return;
    if (!world->server.empty()) {
      runProgram(world->dir.Path(""), {world->server, "-k"}, 60s);
      runProgram(world->dir.Path(""), {world->server, "-w"}, 60s);
    }
    if (world->keeper > 0) {
      ::kill(world->keeper, SIGKILL);
      ::waitpid(world->keeper, nullptr, 0);
    }
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (world->build.empty()) FAIL() << "ZV_WINDOWS_BUILD_DIR is not set: run this through the Windows build's ctest";
    if (world->wine.empty()) FAIL() << "no Wine (scripts/setup installs wine64)";
  }

  World& w = *world;
};

TEST_F(WindowsE2E, VersionAndCheck) {
  Ran v = w.Wine({w.build + "/zelvora.exe", "-version"});
  EXPECT_EQ(v.status, 0) << v.err;
  // Text written to a Windows console or file ends its lines with CR LF.
  EXPECT_EQ(v.out, "zelvora " ZELVORA_VERSION "\r\n");

  Ran check = w.Zelvora({"-check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out.rfind("yapılandırma geçerli: ", 0), 0u) << check.out;
  EXPECT_NE(check.out.find("db=C:\\Zelvora\\katalog\\zelvora.db"), std::string::npos) << check.out;

  // A root that is not there is named, and the check fails.
  std::ofstream(w.C("Zelvora/bozuk.yaml"))
      << "roots:\n  - id: yok\n    path: 'C:\\Yok'\nthumbs_dir: 'C:\\Zelvora\\t'\ndb_path: 'C:\\Zelvora\\k.db'\n";
  Ran bad = w.Wine({"C:\\Zelvora\\zelvora.exe", "-check", "-config", "C:\\Zelvora\\bozuk.yaml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("C:\\Yok"), std::string::npos) << bad.err;
}

TEST_F(WindowsE2E, InstallAndStartUnderTheServiceManager) {
  Ran install = w.Zelvora({"install"});
  if (install.status != 0 && install.err.find("ChangeServiceConfig2: Invalid level") != std::string::npos) {
    // The installation is refused whole: no half-made service stays behind.
    Ran status = w.Zelvora({"status"});
    EXPECT_NE(status.err.find("hizmeti kurulu değil"), std::string::npos) << status.out << status.err;
    std::cout << "Wine lacks delayed automatic start (ChangeServiceConfig2 SERVICE_CONFIG_DELAYED_AUTO_START_INFO): "
                 "install is skipped and the service registered with sc.exe and the same command line\n";
    Ran sc = w.Wine({"sc", "create", kService, "binPath=",
                     "\"C:\\Zelvora\\zelvora.exe\" -config \"C:\\Zelvora\\zelvora.yaml\"", "start=", "auto",
                     "DisplayName=", "Zelvora Servisi"});
    ASSERT_EQ(sc.status, 0) << sc.out << sc.err;
  } else {
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    EXPECT_NE(install.out.find("hizmeti kuruldu"), std::string::npos) << install.out;
  }
  w.installed = true;

  Ran start = w.Zelvora({"start"});
  // Wine's service manager may have started an automatic service already.
  if (start.status != 0) {
    ASSERT_NE(start.err.find("already running"), std::string::npos) << start.err << "\n" << w.Log();
  }
  json h = w.WaitHealth([](const json& h) { return h["last_scan"].is_number(); }, 120s);
  ASSERT_TRUE(h.is_object() && h["last_scan"].is_number()) << h.dump() << "\n" << w.Log();
  EXPECT_EQ(h["version"], ZELVORA_VERSION);
  w.running = true;
  Ran status = w.Zelvora({"status"});
  EXPECT_NE(status.out.find("Durum    : çalışıyor"), std::string::npos) << status.out;
}

TEST_F(WindowsE2E, ScanOfTurkishNamesLongPathsAndAJunction) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  if (!w.junction) std::cout << "Wine cannot make a junction (mklink /J: " << w.junction_note << "); that check is skipped\n";
  json before = w.GetJSON("/api/v1/health");
  json all = w.GetJSON("/api/v1/files?recursive=1&per_page=200&sort=name_asc");
  std::vector<std::string> paths;
  for (const auto& item : all["items"]) paths.push_back(item["path"]);
  const std::vector<std::string> want = {"Çekimler/döndürülmüş.jpg", "Görseller/kamera.heic", "Görseller/şeffaf.png",
                                         "Videolar/klip.mp4", "notlar ğüşıöç İ.txt", longRel()};
  for (const auto& p : want) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p << " not in " << all.dump();
  }
  EXPECT_GT(("C:\\Arşiv\\" + longRel()).size(), 260u);
  for (const auto& p : paths) EXPECT_EQ(p.find("gizli.txt"), std::string::npos) << "a file outside the root: " << p;
  EXPECT_EQ(before["scanned"], want.size()) << before.dump();
  if (w.junction) {
    EXPECT_EQ(std::find(paths.begin(), paths.end(), "dışarı/gizli.txt"), paths.end());
    EXPECT_NE(w.Log().find("dışarı"), std::string::npos) << "the refused junction is not named in the log";
  }
}

TEST_F(WindowsE2E, SignedAPIAnswersTheLinuxClient) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  Ran health = w.Client("/api/v1/health");
  ASSERT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(json::parse(health.out, nullptr, false)["status"], "ok") << health.out;

  Ran folders = w.Client("/api/v1/folders");
  ASSERT_EQ(folders.status, 0) << folders.err;
  json f = json::parse(folders.out, nullptr, false);
  std::vector<std::string> names;
  for (const auto& d : f["folders"]) names.push_back(d["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Görseller", "Videolar", "derin", "Çekimler"})) << folders.out;

  Ran search = w.Client("/api/v1/files?q=%C4%9F%C3%BC%C5%9F");  // "ğüş", the start of "ğüşıöç"
  ASSERT_EQ(search.status, 0) << search.err;
  json s = json::parse(search.out, nullptr, false);
  ASSERT_EQ(s["total"], 1) << search.out;
  EXPECT_EQ(s["items"][0]["path"], "notlar ğüşıöç İ.txt");
  const int64_t id = s["items"][0]["id"];

  // A range of the file, as a player or a resumed download asks.
  http::Headers range;
  range.Set("Range", "bytes=2-5");
  auto part = w.Get(fmt::format("/api/v1/download/{}", id), range);
  ASSERT_TRUE(part.has_value()) << part.error().text();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "2345");
  EXPECT_EQ(part->Header("Content-Range"), "bytes 2-5/16");
  auto whole = w.Get(fmt::format("/api/v1/download/{}", id));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, "0123456789abcdef");

  // Unsigned, and a path out of the archive.
  auto unsigned_req = w.Get("/api/v1/health", {}, "GET", false);
  ASSERT_TRUE(unsigned_req.has_value());
  EXPECT_EQ(unsigned_req->status, 401);
  EXPECT_EQ(w.GetJSON("/api/v1/folders?path=..%5CD%C4%B1%C5%9Far%C4%B1", 400)["error"], "bad_request");
}

TEST_F(WindowsE2E, ThumbnailsByTheProgramsOwnLibvips) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  struct Want {
    std::string rel;
    int width, height;
  };
  for (const Want& want : {Want{"Çekimler/döndürülmüş.jpg", 300, 400}, Want{"Görseller/şeffaf.png", 400, 300},
                           Want{"Görseller/kamera.heic", 0, 0}}) {
    SCOPED_TRACE(want.rel);
    const int64_t id = w.FileID(want.rel);
    std::string thumb;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (thumb.empty() && std::chrono::steady_clock::now() < until) {
      auto res = w.Get(fmt::format("/api/v1/thumb/{}", id));
      ASSERT_TRUE(res.has_value()) << res.error().text();
      if (res->status == 200) {
        EXPECT_EQ(res->Header("Content-Type"), "image/jpeg");
        thumb = res->body;
        break;
      }
      ASSERT_EQ(res->status, 404) << res->body;
      json q = json::parse(res->body, nullptr, false);
      if (q.contains("job_id")) {
        json job = w.GetJSON(fmt::format("/api/v1/jobs/{}", q["job_id"].get<int64_t>()));
        ASSERT_NE(job["state"], "error") << job.dump() << "\n" << w.Log();
      }
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(thumb.empty()) << "no thumbnail\n" << w.Log();
    auto d = media::decodeImageBytes(thumb, 100000);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    if (want.width > 0) {
      EXPECT_EQ(d->width, want.width);
      EXPECT_EQ(d->height, want.height);
    } else {
      EXPECT_GT(d->width, 0);
      EXPECT_LE(std::max(d->width, d->height), 400);
    }
    if (want.rel == "Görseller/şeffaf.png") {
      // The transparent half is flattened onto white.
      EXPECT_EQ(d->image.Pixels()->substr((150 * 400 + 10) * 3, 3), "\xFF\xFF\xFF");
    }
  }
}

TEST_F(WindowsE2E, VideoWithoutFfmpegSaysSo) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  json h = w.GetJSON("/api/v1/health");
  EXPECT_EQ(h["media"]["ffmpeg"], false) << h.dump();
  EXPECT_EQ(h["media"]["ffprobe"], false) << h.dump();
  const int64_t id = w.FileID("Videolar/klip.mp4");
  auto posted = w.Get(fmt::format("/api/v1/transcode/{}", id), {}, "POST");
  ASSERT_TRUE(posted.has_value()) << posted.error().text();
  EXPECT_EQ(posted->status, 503) << posted->body;
  EXPECT_NE(json::parse(posted->body, nullptr, false)["message"].get<std::string>().find("ffmpeg"), std::string::npos)
      << posted->body;
  // No job is queued that could only fail: the thumbnail is refused the same way.
  auto thumb = w.Get(fmt::format("/api/v1/thumb/{}", id));
  ASSERT_TRUE(thumb.has_value()) << thumb.error().text();
  EXPECT_EQ(thumb->status, 503) << thumb->body;
  EXPECT_NE(json::parse(thumb->body, nullptr, false)["message"].get<std::string>().find("ffmpeg"), std::string::npos)
      << thumb->body;
  EXPECT_NE(w.Log().find("ffmpeg bulunamadı"), std::string::npos) << w.Log();
}

TEST_F(WindowsE2E, TheServiceLogsUnderLogs) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  const std::string log = w.Log();
  EXPECT_NE(log.find("msg=\"log dosyaya yazılıyor\" dosya=C:\\Zelvora\\logs\\zelvora-"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"HTTP dinleniyor\""), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << "the API secret in the log";
}

TEST_F(WindowsE2E, UpdateNowSwapsTheRunningServiceAndTheNextStartConfirmsIt) {
  if (!w.running) GTEST_SKIP() << "the service did not start";
  const std::string next = readFile(w.build + "/zelvora_test_next.exe");
  ASSERT_FALSE(next.empty());
  std::ofstream(w.dir.Path("imza.key")) << kTestSigningSecret << "\n";
  std::ofstream(w.dir.Path("zelvora-next.exe"), std::ios::binary) << next;
  Ran sign = runProgram(w.dir.Path(""), {ZV_BINARY_DIR "/zelvora-release", "sign", "-key", w.dir.Path("imza.key"),
                                         "-version", ZV_TEST_NEXT_VERSION, "-url",
                                         w.releases->URL("/zelvora-next.exe"), "-file", w.dir.Path("zelvora-next.exe")});
  ASSERT_EQ(sign.status, 0) << sign.err;
  w.releases->Set("/m.json", {200, sign.out, std::nullopt, false});
  w.releases->Set("/zelvora-next.exe", {200, next, std::nullopt, false});

  Ran now = w.Zelvora({"update", "--now"}, 300s);
  ASSERT_EQ(now.status, 0) << now.out << now.err;
  EXPECT_NE(now.out.find(fmt::format("Güncellendi: {} → {}", ZELVORA_VERSION, ZV_TEST_NEXT_VERSION)),
            std::string::npos)
      << now.out;
  ASSERT_NE(now.out.find("yeniden başlatılacak"), std::string::npos) << "the restart was not started: " << now.out;
  std::cout << now.out;
  // The restart script (cmd.exe) stops and starts the service; the new
  // executable confirms itself at its start.
  json h = w.WaitHealth(
      [](const json& h) {
        return h["version"] == ZV_TEST_NEXT_VERSION && h["update"]["pending_restart"] == false &&
               h["update"]["last_result"] == "updated";
      },
      180s);
  std::string listing;
  for (const auto& e : fs::directory_iterator(w.C("Zelvora"))) listing += e.path().filename().string() + "\n";
  EXPECT_EQ(h["version"], ZV_TEST_NEXT_VERSION) << h.dump() << "\n"
                                                << w.Log() << "\nC:\\Zelvora:\n" << listing << "zelvora-restart.log:\n"
                                                << readFile(w.C("Zelvora/zelvora-restart.log"))
                                                << "\nstandard error of the services:\n"
                                                << readFile(w.dir.Path("wine-system.log"));
  EXPECT_EQ(h["update"]["applied_version"], ZV_TEST_NEXT_VERSION) << h.dump();
  EXPECT_EQ(h["update"]["last_result"], "updated") << h.dump();
  EXPECT_TRUE(readFile(w.C("Zelvora/zelvora.exe")) == next) << "the installed executable is not the new one";
  // The script's own record (Wine's cmd.exe keeps only its echo lines there):
  // no roll-back.
  const std::string restart_log = readFile(w.C("Zelvora/zelvora-restart.log"));
  EXPECT_NE(restart_log.find("guncelleme sonrasi yeniden baslatma"), std::string::npos) << restart_log;
  EXPECT_EQ(restart_log.find("geri aliniyor"), std::string::npos) << restart_log;
  Ran v = w.Wine({"C:\\Zelvora\\zelvora.exe", "-version"});
  EXPECT_EQ(v.out, "zelvora " ZV_TEST_NEXT_VERSION "\r\n");
}

TEST_F(WindowsE2E, StopAndUninstall) {
  if (!w.installed) GTEST_SKIP() << "the service was not installed";
  Ran stop = w.Zelvora({"stop"}, 180s);
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  Ran status = w.Zelvora({"status"});
  EXPECT_NE(status.out.find("Durum    : durdu"), std::string::npos) << status.out << status.err;
  EXPECT_FALSE(w.Get("/api/v1/health").has_value()) << "the service still answers";
  EXPECT_NE(w.Log().find("msg=\"zelvora durdu\""), std::string::npos) << w.Log();

  Ran uninstall = w.Zelvora({"uninstall"});
  EXPECT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
  status = w.Zelvora({"status"});
  EXPECT_NE(status.err.find("hizmeti kurulu değil"), std::string::npos) << status.out << status.err;
}

}  // namespace
}  // namespace zelvora
