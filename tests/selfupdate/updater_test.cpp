/*
 * Runs the updater end to end against a local release server, an in-memory meta store and a
 * temporary installation folder, and checks what an operator could later see: the returned result,
 * State(), the stored keys, the log and the files beside the executable. Most tests follow one
 * path: publish a signed manifest, build an Updater from Opts(), call Check or ApplyNow, then
 * compare those views with each other. The store and the folder belong to the fixture and not to
 * the updater, so a second Updater in the same test meets what the first left behind. Tests about
 * timing hold a server answer or a store read half way, so that the order of events is forced and
 * not hoped for.
 */
#include "selfupdate/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "selfupdate/files.h"
#include "selfupdate/updater_fixture.h"

namespace zelvora::selfupdate {
namespace {

using namespace std::chrono_literals;

// Goes through the real JSON encoder, so the callers' comparisons also fix the key order and which
// empty fields are left out.
std::string stateJSON(const Updater& u) {
  JSONWriter w;
  EncodeJSON(w, u.State());
  return w.Take();
}

// Opts() sets no channel, and the state still shows "stable". A check that has never run appears
// as a null last_check with the result "never".
TEST_F(UpdaterTest, AFreshUpdaterShowsItsSettings) {
  auto u = Updater::New(Opts());
  EXPECT_EQ(stateJSON(*u), R"({"enabled":true,"current_version":"1.0.0","channel":"stable","manifest_url":")" +
                               server_.URL("/m.json") +
                               R"(","last_check":null,"last_result":"never","pending_restart":false})");
  // Surrounding white space is treated differently in the two settings: the address is trimmed,
  // while the channel is shown exactly as it was configured.
  Options o = Opts();
  o.Channel = " Beta ";
  o.ManifestURL = "  " + server_.URL("/m.json") + "\n";
  EXPECT_EQ(Updater::New(o)->State().Channel, " Beta ");
  EXPECT_EQ(Updater::New(o)->State().ManifestURL, server_.URL("/m.json"));
}

// Every way of being disabled must give its own reason, refuse Check with that reason, and still
// let the stored history be shown.
TEST_F(UpdaterTest, ADisabledUpdaterSaysWhyAndDoesNothing) {
  struct Case {
    std::function<void(Options&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {[](Options& o) { o.Enabled = false; }, "yapılandırmada kapalı (update.enabled: false)"},
      {[](Options& o) { o.ManifestURL = " "; }, "update.manifest_url boş — sürüm bildirimi adresi tanımlı değil"},
      {[](Options& o) { o.ManifestURL = "http://10.0.0.5/m.json"; },
       "update.manifest_url kullanılamıyor: güncelleme adresi HTTPS olmalı: 10.0.0.5"},
      // No key of its own, and this build carries none.
      {[](Options& o) { o.PublicKey.clear(); }, "genel anahtar ikiliye gömülü değil — imzasız güncelleme yapılmaz"},
      {[](Options& o) { o.PublicKey.resize(31); }, "genel anahtar ikiliye gömülü değil — imzasız güncelleme yapılmaz"},
      {[](Options& o) { o.CurrentVersion = "geliştirme"; },
       "çalışan sürüm okunamıyor (\"geliştirme\") — sürümsüz ikili güncellenmez"},
      {[](Options& o) { o.ExePath = ""; }, "çalıştırılabilir dosyanın yolu belirlenemedi"},
  };
  // An earlier run's outcome is stored first, so that LoadState has a result it must not take over
  // and an error and a version it must.
  meta_->Put("update_last_result", "error");
  meta_->Put("update_last_error", "eski hata");
  meta_->Put("update_applied_version", "0.9.0");
  for (const Case& c : cases) {
    Options o = Opts();
    c.change(o);
    auto u = Updater::New(o);
    State s = u->State();
    EXPECT_FALSE(s.Enabled) << c.reason;
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.LastResult, "disabled");
    CheckResult r = u->Check(Context::Background());
    EXPECT_EQ(r.Err.text(), "güncelleme kapalı: " + c.reason);
    // LoadState brings back what is stored but keeps "disabled".
    u->LoadState(Context::Background());
    s = u->State();
    EXPECT_EQ(s.LastResult, "disabled");
    EXPECT_EQ(s.LastError, "eski hata");
    EXPECT_EQ(s.AppliedVersion, "0.9.0");
  }
  // The server records each request it gets, so an empty list shows that Check stopped at the
  // reason and did not fetch first.
  EXPECT_TRUE(server_.Requests().empty());

  Options o = Opts();
  o.Enabled = false;
  auto u = Updater::New(o);
  u->Run(Context::Background());  // returns at once
  EXPECT_NE(Log().find("msg=\"otomatik güncelleme kapalı\" sebep=\"yapılandırmada kapalı (update.enabled: false)\""),
            std::string::npos)
      << Log();
  // The raw string needs the delimiter j because the reason ends in a parenthesis followed by a
  // quote, which would close a plain raw string in the middle of the text.
  EXPECT_TRUE(stateJSON(*u).starts_with(
      R"j({"enabled":false,"reason":"yapılandırmada kapalı (update.enabled: false)","current_version":)j"));
}

// The first load fills the state from the store. The later ones show that a failed read or an
// unusable value leaves what was loaded before.
TEST_F(UpdaterTest, LoadStateReadsTheStoredOutcome) {
  auto u = Updater::New(Opts());
  meta_->Put("update_last_result", "up_to_date");
  meta_->Put("update_last_check", "1764999000");
  meta_->Put("update_last_error", "");
  meta_->Put("update_applied_version", "1.0.0");
  meta_->Put("update_rolled_back_from", "1.0.1");
  u->LoadState(Context::Background());
  // The stored error is an empty string, so last_error does not appear in the JSON at all.
  EXPECT_EQ(stateJSON(*u), R"({"enabled":true,"current_version":"1.0.0","channel":"stable","manifest_url":")" +
                               server_.URL("/m.json") +
                               R"(","last_check":1764999000,"last_result":"up_to_date","applied_version":"1.0.0",)"
                               R"("pending_restart":false,"rolled_back_from":"1.0.1"})");
  // Two bad loads follow: one in which every read fails, then one whose reads succeed but give a
  // time that is not a number and an empty result. Neither may reset 1764999000 or "up_to_date".
  meta_->Put("update_last_check", "dün");
  meta_->Put("update_last_result", "");
  meta_->read_err = Error::New("kilitli");
  u->LoadState(Context::Background());
  meta_->read_err = Error();
  u->LoadState(Context::Background());
  EXPECT_EQ(u->State().LastCheck, 1764999000);
  EXPECT_EQ(u->State().LastResult, "up_to_date");
}

// For each kind of manifest, the returned result, the state and the three stored keys must tell
// the same story.
TEST_F(UpdaterTest, CheckRecordsEachOutcome) {
  struct Case {
    std::string name;
    Release release;
    std::string result;
    std::string message_or_error;
    const Error* kind;
  };
  // The table also fixes the order of the decisions. A manifest for "beta" with the running
  // version is simply up to date, so the version is compared before the channel. A leading "v"
  // does not make 1.0.0 a different version, "Stable" matches "stable", and a minimum of 1.5.0
  // refuses the running 1.0.0 even though 2.0.0 is newer.
  const Case cases[] = {
      {"same", R("1.0.0"), "up_to_date", "kurulu sürüm güncel (1.0.0)", nullptr},
      {"same, other channel", R("v1.0.0", "beta"), "up_to_date", "kurulu sürüm güncel (1.0.0)",
       nullptr},
      {"lower", R("0.9.0"), "error", "sürüm düşürme reddedildi: bildirim 0.9.0, çalışan 1.0.0",
       &ErrDowngrade},
      {"other channel", R("1.1.0", "beta"), "error",
       "sürüm bildirimi başka bir kanala ait: bildirim \"beta\", kurulum \"stable\"", &ErrWrongChannel},
      {"needs a newer start", R("2.0.0", "", "1.5.0"), "error",
       "bu sürümden doğrudan yükseltilemiyor: en az 1.5.0 gerekiyor, çalışan 1.0.0", &ErrUpgradePath},
      {"newer", R("1.1.0", "Stable"), "update_available", "yeni sürüm var: 1.1.0 (çalışan 1.0.0)",
       nullptr},
  };
  for (const Case& c : cases) {
    auto u = Updater::New(Opts());
    Publish(c.release);
    CheckResult r = u->Check(Context::Background());
    // The manifest is handed out even when the release is refused, because its signature was good;
    // only the decision about it is negative.
    ASSERT_TRUE(r.Manifest.has_value()) << c.name;
    EXPECT_EQ(r.Manifest->Version, c.release.version);
    EXPECT_EQ(r.Available, c.result == "update_available") << c.name;
    // A check ends with either an error or a message, so one column of the table serves for both.
    EXPECT_EQ(r.Err ? r.Err.text() : r.Message, c.message_or_error) << c.name;
    if (c.kind) {
      EXPECT_TRUE(Is(r.Err, *c.kind)) << c.name;
    }
    State s = u->State();
    EXPECT_EQ(s.LastResult, c.result) << c.name;
    EXPECT_EQ(s.LastCheck, kNow);
    EXPECT_EQ(s.LastError, r.Err ? r.Err.text() : "");
    EXPECT_EQ(s.AvailableVersion, r.Available ? c.release.version : "");
    EXPECT_EQ(meta_->Get("update_last_result"), c.result);
    EXPECT_EQ(meta_->Get("update_last_check"), std::to_string(kNow));
    EXPECT_EQ(meta_->Get("update_last_error"), s.LastError);
  }
  EXPECT_NE(Log().find("level=ERROR msg=\"sürüm düşürme reddedildi\" bildirim=0.9.0 çalışan=1.0.0\n"),
            std::string::npos);
  EXPECT_NE(Log().find("level=ERROR msg=\"yeni sürüm uygulanamaz\" bildirim=1.1.0 hata=\"sürüm bildirimi başka"),
            std::string::npos);
  // The last request belongs to the last case's manifest fetch. The User-Agent carries the running
  // version, not the one on offer.
  const std::string head = server_.Requests().back();
  EXPECT_TRUE(head.starts_with("GET /m.json HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: zelvora/1.0.0\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
}

// Nothing from a manifest that fails to arrive, to parse or to verify may reach the caller, and
// each failure must stay recognisable by its text and, where one exists, its error kind.
TEST_F(UpdaterTest, AManifestThatCannotBeTrustedIsAnError) {
  const Manifest m = Publish({});
  // The copy keeps the signature made for the original address, so changing the URL alone must
  // break verification.
  Manifest tampered = m;
  tampered.URL = server_.URL("/evil");
  std::string oversized_notes(70000, 'x');
  // This manifest is signed again after its notes grow to 70000 bytes, so its signature cannot be
  // the reason for the refusal. It fails earlier, as JSON that does not parse.
  Manifest big = m;
  big.Notes = oversized_notes;
  ASSERT_FALSE(SignManifest(big, kTestSecret));
  Manifest unsigned_ = m;
  unsigned_.Signature = "";

  struct Case {
    std::string name;
    testing::ReleaseServer::Answer answer;
    std::string error_prefix;
    const Error* kind;
  };
  // A blank signature is reported as an invalid manifest and not as a bad signature. In the last
  // case the server announces 400 bytes and sends 40, so the failure comes while reading the body,
  // after a good status.
  const Case cases[] = {
      {"tampered", {200, ManifestJSON(tampered), std::nullopt, false}, "sürüm bildiriminin imzası doğrulanamadı",
       &ErrBadSignature},
      {"oversized", {200, ManifestJSON(big), std::nullopt, false}, "sürüm bildirimi geçersiz: JSON çözülemedi: ",
       &ErrInvalidManifest},
      {"unsigned", {200, ManifestJSON(unsigned_), std::nullopt, false}, "sürüm bildirimi geçersiz: signature boş",
       &ErrInvalidManifest},
      {"missing", {404, "yok", std::nullopt, false},
       "sürüm bildirimi alınamadı: sunucu 404 döndü (" + server_.URL("/m.json") + ")", nullptr},
      {"cut short", {200, ManifestJSON(m).substr(0, 40), 400, false}, "sürüm bildirimi okunamadı: ", nullptr},
  };
  for (const Case& c : cases) {
    server_.Set("/m.json", c.answer);
    auto u = Updater::New(Opts());
    CheckResult r = u->Check(Context::Background());
    EXPECT_TRUE(r.Err.text().starts_with(c.error_prefix)) << c.name << ": " << r.Err.text();
    if (c.kind) {
      EXPECT_TRUE(Is(r.Err, *c.kind)) << c.name;
    }
    EXPECT_FALSE(r.Manifest.has_value());
    EXPECT_EQ(u->State().LastResult, "error");
    EXPECT_EQ(meta_->Get("update_last_error"), r.Err.text());
  }
  EXPECT_NE(Log().find("level=ERROR msg=\"sürüm bildirimi alınamadı\" adres=" + server_.URL("/m.json") + " hata="),
            std::string::npos);

  // The address passes the address rule because it is loopback, so the error comes from the
  // connection itself and names the address that was tried.
  Options o = Opts();
  o.ManifestURL = "http://127.0.0.1:1/m.json";
  CheckResult r = Updater::New(o)->Check(Context::Background());
  EXPECT_TRUE(r.Err.text().starts_with("sürüm bildirimine ulaşılamadı (http://127.0.0.1:1/m.json): ")) << r.Err.text();
}

// Follows one successful installation through everything it leaves behind: the files, the modes,
// the pending record, the state, the restart request and the log.
TEST_F(UpdaterTest, ApplyNowInstallsAVerifiedReleaseAndRestarts) {
  Release rel;
  rel.digest = sha256Hex(rel.binary);
  // The manifest gives the digest in capitals, "AB" for "ab", while the hash is computed in lower
  // case, so the installation passes only if the comparison ignores case.
  for (char& ch : rel.digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Publish(rel);
  auto u = Updater::New(Opts());
  auto r = u->ApplyNow(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(r->FromVersion, "1.0.0");
  EXPECT_EQ(r->ToVersion, "1.1.0");
  EXPECT_TRUE(r->Restarting);
  EXPECT_EQ(r->Note, "");

  EXPECT_EQ(Content(exe_), "yeni ikili 1.1.0");
  EXPECT_EQ(Content(u->paths().Old), "eski ikili 1.0.0");
  // The verified download has become the executable and the replaced one stays as zelvora.old. No
  // zelvora.download is left over.
  EXPECT_EQ(Files(), (std::vector<std::string>{"zelvora", "zelvora.old"}));
  EXPECT_EQ(std::filesystem::status(exe_).permissions(), std::filesystem::perms(0755));
  // The record names both versions and the time of the fixed clock, kNow. It stays in the store
  // until the restart has been dealt with.
  EXPECT_EQ(meta_->Get("update_pending"), R"({"from":"1.0.0","to":"1.1.0","at":1765000000})");
  EXPECT_EQ(meta_->Get("update_applied_version"), "1.1.0");
  EXPECT_EQ(meta_->Get("update_last_result"), "updated");
  State s = u->State();
  EXPECT_TRUE(s.PendingRestart);
  EXPECT_EQ(s.AppliedVersion, "1.1.0");
  EXPECT_EQ(s.AvailableVersion, "1.1.0");
  ASSERT_EQ(restart_.calls.size(), 1u);
  EXPECT_EQ(restart_.calls[0].ExePath, exe_);
  EXPECT_EQ(restart_.calls[0].ServiceName, "Zelvora");
  // Opts() sets no delay, so the five seconds are the updater's own choice.
  EXPECT_EQ(restart_.calls[0].Delay, 5s);
  // The line break in the notes is written as a backslash and an n, so the notes cannot spread the
  // entry over two log lines.
  EXPECT_NE(Log().find("level=INFO msg=\"yeni sürüm kuruldu, hizmet yeniden başlatılacak\" eski=1.0.0 yeni=1.1.0 "
                       "notlar=\"Yenilikler:\\n• hızlı arama\"\n"),
            std::string::npos)
      << Log();
  // The download is the last request. It names the same User-Agent as the manifest fetch but asks
  // for no particular content type.
  const std::string head = server_.Requests().back();
  EXPECT_TRUE(head.starts_with("GET /zelvora-1.1.0 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: zelvora/1.0.0\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos);

  // Nothing newer: nothing happens.
  Publish(R("1.0.0"));
  // The pending record of the first installation is still stored, yet an equal version is answered
  // with "up to date" and not with a refusal.
  r = Updater::New(Opts())->ApplyNow(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Applied);
  EXPECT_EQ(r->FromVersion, "1.0.0");
  EXPECT_EQ(r->Note, "kurulu sürüm güncel (1.0.0)");
}

// Whatever goes wrong before the swap, the folder must look untouched, no pending record may exist
// and no restart may be asked for.
TEST_F(UpdaterTest, AFailedDownloadInstallsNothingAndLeavesNoFile) {
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::optional<testing::ReleaseServer::Answer> binary;  // replaces the served binary
    std::string error;                                    // "" for a prefix-only check below
    std::string prefix;
    const Error* kind;
  };
  const std::string binary = "yeni ikili 1.1.0";
  using Answer = testing::ReleaseServer::Answer;
  // The limit is 16 bytes, exactly the length of "yeni ikili 1.1.0". The wrong digest case
  // therefore gets past the limit and fails on the hash, while one more "!" makes 17 bytes and is
  // refused. The chunked answer has no length up front, so there the limit has to hold while the
  // bytes arrive. In the truncated case 16 bytes are announced and 5 sent.
  const Case cases[] = {
      {"wrong digest", [](Release& r) { r.digest = std::string(64, 'a'); }, std::nullopt,
       "indirilen dosyanın özeti bildirimdekiyle uyuşmuyor: beklenen " + std::string(64, 'a') + ", gelen " +
           sha256Hex(binary),
       "", &ErrChecksumMismatch},
      {"truncated", [](Release&) {}, Answer{200, binary.substr(0, 5), binary.size(), false}, "",
       "indirme yarıda kesildi: ", nullptr},
      {"over the limit", [](Release&) {}, Answer{200, binary + "!", std::nullopt, false},
       "indirilen dosya sınırı aştı (16 bayttan büyük)", "", nullptr},
      {"over the limit, in chunks", [](Release&) {},
       Answer{200, binary + "!", std::nullopt, true},
       "indirilen dosya sınırı aştı (16 bayttan büyük)", "", nullptr},
      {"missing", [](Release&) {}, Answer{404, "yok", std::nullopt, false}, "",
       "indirme başarısız: sunucu 404 döndü (http://127.0.0.1:", nullptr},
      {"unreachable", [](Release& r) { r.url = "http://127.0.0.1:1/z"; }, std::nullopt, "",
       "indirme başarısız (http://127.0.0.1:1/z): ", nullptr},
  };
  for (const Case& c : cases) {
    Release rel;
    c.change(rel);
    Publish(rel);
    // This has to come after Publish, which serves the good binary at the same path. The signed
    // digest stays that of the good binary.
    if (c.binary) server_.Set("/zelvora-1.1.0", *c.binary);
    Options o = Opts();
    o.MaxDownloadBytes = static_cast<int64_t>(binary.size());  // exactly the good binary
    auto u = Updater::New(o);
    auto r = u->ApplyNow(Context::Background());
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << c.name << ": " << r.error().text();
    }
    if (c.kind) {
      EXPECT_TRUE(Is(r.error(), *c.kind)) << c.name;
    }
    EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"}) << c.name;
    EXPECT_EQ(Content(exe_), "eski ikili 1.0.0");
    // "<yok>" is what MemMeta gives for a key that was never written, so the record was not even
    // set and cleared again.
    EXPECT_EQ(meta_->Get("update_pending"), "<yok>");
    EXPECT_EQ(u->State().LastResult, "error");
    EXPECT_EQ(meta_->Get("update_last_error"), r.error().text());
    EXPECT_NE(Log().find("level=ERROR msg=\"güncelleme indirilemedi veya doğrulanamadı\" sürüm=1.1.0 hata="),
              std::string::npos);
  }
  EXPECT_TRUE(restart_.calls.empty());
}

// Forces two updaters to overlap: the first is stopped in the middle of its download, and only
// then does the second start. The second must give up without downloading.
TEST_F(UpdaterTest, TwoInstallationsAtOnceLeaveAWholeExecutable) {
  // The service's loop and an operator's command, each with its own updater.
  Release rel;
  // The body is 17 + 262144 = 262161 bytes, so the first answer stops after 131080 of them and the
  // download is plainly unfinished while the second updater runs.
  rel.binary = "yeni ikili 1.1.0 " + std::string(256 << 10, 'y');
  Publish(rel);
  const std::string& bin = rel.binary;
  const size_t half = bin.size() / 2;
  Stages st;
  // The first download is held half way; a second one would get its header
  // and then be held before any byte of the body.
  server_.SetNext("/zelvora-1.1.0", {200, bin, std::nullopt, false}, half, [&] { st.Hold("first"); });
  server_.SetNext("/zelvora-1.1.0", {200, "", bin.size(), false}, 0, [&] { st.Hold("second"); });
  auto a = Updater::New(Opts());
  auto b = Updater::New(Opts());
  // Each result is written by its own thread and read only after that thread has been joined, so
  // they need no lock.
  Result<ApplyResult> ra = ApplyResult{}, rb = ApplyResult{};
  // The threads are declared before open_all and so are destroyed after it. If an assertion
  // returns early, the stages are opened first; in the other order the joins would wait for an
  // answer that is still held.
  std::jthread ta, tb;
  struct OpenAll {  // on every way out, before the threads are joined
    Stages& st;
    ~OpenAll() {
      st.Open("first");
      st.Open("second");
    }
  } open_all{st};
  ta = std::jthread([&] { ra = a->ApplyNow(Context::Background()); });
  // The first updater is now known to be inside its download, so it already holds whatever keeps
  // others out.
  ASSERT_EQ(st.WaitAny({"first"}), "first");
  tb = std::jthread([&] {
    rb = b->ApplyNow(Context::Background());
    st.Reach("b returned");
  });
  // Either name ends the wait: "b returned" if the second updater was refused, "second" if it
  // began a download of its own. The test can thus go on and report the wrong outcome instead of
  // blocking.
  const std::string where = st.WaitAny({"second", "b returned"});
  st.Open("first");
  ta.join();
  st.Open("second");
  tb.join();

  EXPECT_EQ(where, "b returned") << "the second installation downloaded beside the first";
  ASSERT_TRUE(ra.has_value()) << ra.error().text();
  EXPECT_TRUE(ra->Applied);
  ASSERT_FALSE(rb.has_value());
  EXPECT_TRUE(Is(rb.error(), ErrUpdateBusy)) << rb.error().text();
  // Compared as a bool, so that a failure does not print a quarter of a megabyte.
  EXPECT_TRUE(Content(exe_) == bin) << "the executable is not the release";
  EXPECT_EQ(Content(a->paths().Old), "eski ikili 1.0.0");
  EXPECT_NE(Log().find("level=WARN msg=\"başka bir güncelleme sürüyor, bu deneme bırakıldı\" sürüm=1.1.0"),
            std::string::npos)
      << Log();

  // Once installed and waiting for its restart, another installation is
  // refused too: the backup of the running version is not put over.
  auto c = Updater::New(Opts());
  Publish(R("1.2.0"));
  auto rc = c->ApplyNow(Context::Background());
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(rc.error().text(), "başka bir güncelleme sürüyor: 1.1.0 sürümü kuruldu, yeniden başlatma bekleniyor");
  EXPECT_TRUE(Content(exe_) == bin);
}

// The download path can be guessed from the executable's name, so something may already be there.
// A link must be neither followed nor removed, and an ordinary leftover must not pass on its mode.
TEST_F(UpdaterTest, TheDownloadFileIsAlwaysNewAndExecutableOnlyOnceVerified) {
  Publish({});
  const std::string planted = dir_.Path("bin/zelvora.download");
  const std::string victim = dir_.File("başka/önemli", "dokunulmamalı");
  // With mode 0600 the target shows both kinds of damage: a write through the link would change
  // its text, and making the download executable would change its mode.
  std::filesystem::permissions(victim, std::filesystem::perms(0600));
  std::filesystem::create_symlink(victim, planted);
  auto r = Updater::New(Opts())->ApplyNow(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), fmt::format("indirme dosyası açılamadı ({0}): open {0}: yerinde bir bağlantı var, dokunulmadı",
                                          planted));
  EXPECT_EQ(Content(victim), "dokunulmamalı");
  EXPECT_EQ(std::filesystem::status(victim).permissions(), std::filesystem::perms(0600));
  // symlink_status looks at the link itself; status would follow it and describe the target.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(planted))) << "the link is left for the operator";
  EXPECT_EQ(Content(exe_), "eski ikili 1.0.0");

  // A leftover file of an update that died (empty here) is replaced; while
  // the body arrives the file is not executable.
  std::filesystem::remove(planted);
  dir_.File("bin/zelvora.download", "");
  // The leftover is executable on purpose. If the updater reopened it instead of creating a new
  // file, the 0755 would still be there while the body arrives.
  std::filesystem::permissions(planted, std::filesystem::perms(0755));
  std::filesystem::perms while_arriving{};
  Release rel;
  // The manifest published at the start still fits, because a default Release has the same binary
  // and so the same digest. Only the next download is replaced by one that pauses after 4 bytes.
  server_.SetNext("/zelvora-1.1.0", {200, rel.binary, std::nullopt, false}, 4, [&] {
                                       // Until the first 4 bytes are on the disk.
                                       std::error_code ec;
                                       // Waits at most about ten seconds. While the file is
                                       // missing, file_size reports an error and a value other
                                       // than 4, so the loop simply goes on.
                                       for (int i = 0; i < 10000 && std::filesystem::file_size(planted, ec) != 4; ++i) {
                                         std::this_thread::sleep_for(1ms);
                                       }
                                       while_arriving = std::filesystem::status(planted).permissions();
                                     });
  r = Updater::New(Opts())->ApplyNow(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(while_arriving, std::filesystem::perms(0600));
  EXPECT_EQ(Content(exe_), "yeni ikili 1.1.0");
  EXPECT_EQ(std::filesystem::status(exe_).permissions(), std::filesystem::perms(0755));
}

TEST_F(UpdaterTest, AVersionRolledBackHereIsNotInstalledAgain) {
  // The roll-back recorded the manifest's text; the same release may come
  // back written another way.
  meta_->Put("update_rolled_back_from", "v1.1.0");
  // "v1.1.0" and "1.1.0+yeniden" differ as text but are the same release once the "v" and the
  // build part are set aside, so comparing strings would let it in.
  Publish(R("1.1.0+yeniden"));
  auto u = Updater::New(Opts());
  u->LoadState(Context::Background());
  auto r = u->ApplyNow(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "sürüm 1.1.0+yeniden burada açılışta geri alınmıştı, yeniden kurulmaz");
  EXPECT_EQ(u->State().LastResult, "error");
  EXPECT_NE(Log().find("level=ERROR msg=\"yeni sürüm uygulanamaz\" bildirim=1.1.0+yeniden"), std::string::npos);
  // The refusal comes before the download: the manifest was fetched, the binary was not.
  for (const std::string& head : server_.Requests()) EXPECT_FALSE(head.starts_with("GET /zelvora-")) << head;
  EXPECT_EQ(Content(exe_), "eski ikili 1.0.0");

  // A later release is installed.
  Publish(R("v1.1.1"));
  // The same updater takes 1.1.1, so the refusal concerns one version and does not block updating
  // as such. ToVersion keeps the manifest's spelling, "v" included.
  r = u->ApplyNow(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->ToVersion, "v1.1.1");
}

// A reader must see the state either from before the load or from after it, never a mixture of old
// and new fields.
TEST_F(UpdaterTest, LoadStateHoldsTheLockAcrossItsReads) {
  auto u = Updater::New(Opts());
  // Kept outside the callback because a future from std::async waits in its destructor. Destroyed
  // inside the callback, it would wait for State(), which waits for LoadState, which waits for the
  // callback.
  std::optional<std::future<State>> probe;
  bool blocked = false;
  // MemMeta calls this before taking its own mutex and on the thread that runs LoadState, so the
  // only lock the probe can be waiting for is the updater's.
  meta_->on_read = [&](std::string_view key) {
    if (key != "update_last_check") return;  // a read in the middle
    // State() is called from another thread, as the callback itself runs in the middle of
    // LoadState.
    probe = std::async(std::launch::async, [&] { return u->State(); });
    // The state cannot be had until the reads are over; the wait ends early
    // only when it can.
    blocked = probe->wait_for(50ms) == std::future_status::timeout;
  };
  meta_->Put("update_last_result", "up_to_date");
  u->LoadState(Context::Background());
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(blocked) << "the state was read while LoadState was reading the store";
  EXPECT_EQ(probe->get().LastResult, "up_to_date");
}

// Redirects are followed for both fetches, but each hop has to pass the same address rule, the
// credentials stay with their server, and the number of hops is limited.
TEST_F(UpdaterTest, ManifestAndDownloadFollowRedirectsUnderTheAddressRule) {
  testing::ReleaseServer mirror;
  Release rel;
  rel.url = server_.URL("/indir");
  Publish(rel);
  // The manifest moved within its server; the download goes on to a mirror.
  server_.Redirect("/eski.json", 301, "/m.json");
  server_.Redirect("/indir", 302, mirror.URL("/zelvora-1.1.0"));
  mirror.Set("/zelvora-1.1.0", {200, rel.binary, std::nullopt, false});
  Options o = Opts();
  o.ManifestURL = server_.URL("/eski.json").insert(std::string_view("http://").size(), "kim:parola@");
  auto u = Updater::New(o);
  EXPECT_EQ(u->State().ManifestURL, server_.URL("/eski.json").insert(std::string_view("http://").size(), "kim:xxxxx@"));
  auto r = u->ApplyNow(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->Applied);
  EXPECT_EQ(Content(exe_), "yeni ikili 1.1.0");
  // The manifest's credentials go to its own server only.
  const auto heads = server_.Requests();
  ASSERT_GE(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /eski.json ")) << heads[0];
  EXPECT_TRUE(heads[1].starts_with("GET /m.json ")) << heads[1];
  // Both hops of the manifest fetch stay on one server, so the redirected request carries the
  // credentials as well.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(heads[i].find("\r\nAuthorization: Basic a2ltOnBhcm9sYQ==\r\n"), std::string::npos) << heads[i];
  }
  ASSERT_EQ(mirror.Requests().size(), 1u);
  EXPECT_EQ(mirror.Requests()[0].find("Authorization"), std::string::npos);

  // A hop that breaks the address rule is not taken, and no text shows the password.
  server_.Redirect("/m.json", 302, "http://example.invalid/m.json");
  auto c = u->Check(Context::Background());
  ASSERT_TRUE(c.Err);
  EXPECT_TRUE(Is(c.Err, ErrInsecureURL)) << c.Err.text();
  EXPECT_EQ(c.Err.text(), fmt::format("sürüm bildirimine ulaşılamadı ({}): redirect to \"http://example.invalid/m.json\": "
                                      "güncelleme adresi HTTPS olmalı: example.invalid",
                                      u->State().ManifestURL));
  // Six hops are one too many.
  for (int i = 0; i < 6; ++i) {
    server_.Redirect(fmt::format("/r{}", i), 302, fmt::format("/r{}", i + 1));
  }
  // The walk begins at /eski.json: to /m.json is the first hop, to /r0 the second, and r2 to r3
  // the fifth. The step to /r4 would be the sixth and is refused, so the end of the chain is not
  // reached.
  server_.Redirect("/m.json", 302, "/r0");
  c = u->Check(Context::Background());
  ASSERT_TRUE(c.Err);
  EXPECT_TRUE(c.Err.text().ends_with(": http: stopped after 5 redirects")) << c.Err.text();
  // The context is already cancelled, so Run writes its opening line and returns. The search below
  // then covers that line along with all the earlier errors.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  u->Run(ended);  // logs the manifest's address as it starts
  EXPECT_EQ(Log().find("parola"), std::string::npos) << Log();
  EXPECT_EQ(meta_->Get("update_last_error").find("parola"), std::string::npos);
}

// Here the download succeeds and the failure comes later, when the old executable is to be put
// aside. What was prepared by then has to be undone.
TEST_F(UpdaterTest, ASwapThatFailsClearsTheRecordAndTheCandidate) {
  Publish({});
  Options o = Opts();
  o.ExePath = dir_.Path("bin/zelvora-yok");  // nothing to keep aside
  auto u = Updater::New(o);
  auto r = u->ApplyNow(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("çalışan ikili yedeğe alınamadı (")) << r.error().text();
  // The "zelvora" listed here is the fixture's own file, which this updater was not pointed at;
  // the downloaded candidate is gone.
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  // Empty, not "<yok>": the record was written before the swap was tried and cleared when it
  // failed. An empty record counts as none.
  EXPECT_EQ(meta_->Get("update_pending"), "");
  EXPECT_EQ(u->State().LastResult, "error");
  EXPECT_FALSE(u->State().PendingRestart);
  EXPECT_NE(Log().find("level=ERROR msg=\"ikili değiştirilemedi\" sürüm=1.1.0 hata="), std::string::npos);

  // Without a store there is no pending record, and so no swap.
  o = Opts();
  o.Meta = nullptr;
  r = Updater::New(o)->ApplyNow(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "güncelleme durumu yazılamıyor: veritabanı yok");
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  EXPECT_EQ(Content(exe_), "eski ikili 1.0.0");
}

// Once the files are swapped, a failed restart no longer makes ApplyNow fail. The installation
// stands, and the reason goes into the note and the state.
TEST_F(UpdaterTest, ARestartThatCannotStartLeavesTheUpdateInstalled) {
  for (bool unsupported : {true, false}) {
    SCOPED_TRACE(unsupported);
    Publish({});
    // The second round needs the starting position again: no backup, the old text in the
    // executable and an empty pending record. Without the last, the new installation would be
    // refused as waiting for a restart.
    std::filesystem::remove(exe_ + ".old");
    std::ofstream(exe_, std::ios::trunc) << "eski ikili 1.0.0";
    meta_->Put("update_pending", "");  // as the start of the old version leaves it
    // The two errors lead to the same state and differ in the log: an environment that cannot
    // restart by itself is a warning, a restart command that failed is an error.
    restart_.result = unsupported ? kindError(ErrRestartUnsupported, "süreç bir systemd hizmeti olarak çalışmıyor")
                                  : Error::New("systemd-run: exit status 1");
    auto u = Updater::New(Opts());
    auto r = u->ApplyNow(Context::Background());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->Applied);
    EXPECT_FALSE(r->Restarting);
    EXPECT_EQ(r->Note, restart_.result.text());
    State s = u->State();
    EXPECT_EQ(s.LastResult, "pending_restart");
    EXPECT_EQ(s.LastError, restart_.result.text());
    EXPECT_TRUE(s.PendingRestart);
    EXPECT_EQ(meta_->Get("update_last_result"), "pending_restart");
    EXPECT_EQ(Content(exe_), "yeni ikili 1.1.0");
  }
  EXPECT_NE(Log().find("level=WARN msg=\"yeni sürüm kuruldu ama yeniden başlatma bu ortamda otomatik değil\" "
                       "not=\"hizmet kendiliğinden yeniden başlatılamıyor: süreç bir systemd hizmeti olarak çalışmıyor\""),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("level=ERROR msg=\"yeniden başlatma tetiklenemedi — hizmeti elle yeniden başlatın\" "
                       "hata=\"systemd-run: exit status 1\""),
            std::string::npos);
}

// With every write failing, the check still succeeds and the state in memory is right; only the
// log tells of the store. Installing is stricter and needs the store for its pending record.
TEST_F(UpdaterTest, AFailedMetaWriteIsLoggedAndTheCheckGoesOn) {
  Publish(R("1.0.0"));
  meta_->write_err = Error::New("disk dolu");
  auto u = Updater::New(Opts());
  CheckResult r = u->Check(Context::Background());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(u->State().LastResult, "up_to_date");
  EXPECT_NE(Log().find("level=ERROR msg=\"güncelleme durumu yazılamadı\" anahtar=update_last_result hata=\"disk dolu\""),
            std::string::npos);
}

TEST_F(UpdaterTest, RunChecksAfterTheDelaysUntilOneUpdateIsApplied) {
  Publish(R("1.0.0"));
  Options o = Opts();
  o.InitialDelay = 20ms;
  o.Interval = 30ms;
  auto u = Updater::New(o);
  std::thread loop([&] { u->Run(Context::Background()); });
  // Up to date first; the loop goes on.
  for (int i = 0; i < 500 && server_.Requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(server_.Requests().size(), 2u);
  // The loop is running while this is published. Publish serves the binary before the manifest, so
  // the loop cannot see the new version before its file is there.
  Publish({});
  // The context is never cancelled, so this join returns only because Run ends by itself after
  // installing.
  loop.join();  // ends after the installation
  EXPECT_EQ(Content(exe_), "yeni ikili 1.1.0");
  EXPECT_NE(Log().find("level=INFO msg=\"otomatik güncelleme açık\" bildirim=" + server_.URL("/m.json") +
                       " aralık=30ms kanal=stable sürüm=1.0.0\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("level=INFO msg=\"güncelleme uygulandı, döngü sonlandırılıyor\" eski=1.0.0 yeni=1.1.0 "
                       "yeniden_başlatma=true\n"),
            std::string::npos);

  // A loop that is told to stop returns during its wait.
  o.InitialDelay = 1h;
  auto idle = Updater::New(o);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread waiting([&, ctx = ctx] { idle->Run(ctx); });
  cancel();
  waiting.join();
}

}  // namespace
}  // namespace zelvora::selfupdate
