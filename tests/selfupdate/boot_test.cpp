/*
 * Checks how the updater settles a pending update on the first start after it. A test lays out
 * files beside the executable, and Boot stores the pending record, builds an Updater for the given
 * running version and calls OnBoot. The outcome is "none" without a usable record, "confirmed"
 * when the running version is the recorded one, and "rolled_back" otherwise. The tests then
 * compare the outcome with its traces: the stored values, the files left over, the log and the
 * restarts asked for.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "selfupdate/updater.h"
#include "selfupdate/updater_fixture.h"

namespace zelvora::selfupdate {
namespace {

using namespace std::chrono_literals;

class BootTest : public UpdaterTest {
 protected:
  // The running executable reports version; the record says it installed to.
  BootOutcome Boot(const std::string& version, const std::string& pending) {
    // With an empty pending nothing is written, so a record already in the store would still
    // count.
    if (!pending.empty()) meta_->Put("update_pending", pending);
    Options o = Opts();
    o.CurrentVersion = version;
    u_ = Updater::New(o);
    auto r = u_->OnBoot(Context::Background());
    EXPECT_TRUE(r.has_value()) << r.error().text();
    // A failed OnBoot has been reported just above; the default outcome lets the test go on
    // without reading a missing value.
    return r.value_or(BootOutcome{});
  }
  // The running version and the time are stored whether the boot ended in none, confirmed or
  // rolled_back.
  void ExpectBootMarked(const std::string& version) {
    EXPECT_EQ(meta_->Get("update_boot_version"), version);
    EXPECT_EQ(meta_->Get("update_boot_at"), std::to_string(kNow));
  }
  std::string Old() { return exe_ + ".old"; }

  // Kept beyond Boot so that a test can ask for State() afterwards.
  std::shared_ptr<Updater> u_;
};

TEST_F(BootTest, NoRecordRemovesALeftoverBackup) {
  dir_.File("bin/zelvora.old", "eski");
  BootOutcome b = Boot("1.0.0", "");
  EXPECT_EQ(b.Result, "none");
  // Joined, the three texts are empty only if each of them is.
  EXPECT_EQ(b.Previous + b.Current + b.Note, "");
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  EXPECT_NE(Log().find("level=INFO msg=\"eski sürüm yedeği silindi\" dosya=" + Old() + "\n"), std::string::npos);
  ExpectBootMarked("1.0.0");

  // A record that is blank counts as none.
  b = Boot("1.0.0", "  ");
  EXPECT_EQ(b.Result, "none");
  EXPECT_EQ(b.Note, "");
}

TEST_F(BootTest, ACorruptRecordIsCleared) {
  BootOutcome b = Boot("1.0.0", "{bozuk");
  EXPECT_EQ(b.Result, "none");
  EXPECT_EQ(b.Note, "bozuk güncelleme kaydı temizlendi");
  // The bad record is removed from the store, so the next start does not meet it again.
  EXPECT_EQ(meta_->Get("update_pending"), "");
  EXPECT_NE(Log().find("level=ERROR msg=\"bekleyen güncelleme kaydı okunamadı\" kayıt={bozuk hata="), std::string::npos)
      << Log();
  ExpectBootMarked("1.0.0");
}

TEST_F(BootTest, TheExpectedVersionConfirmsTheUpdate) {
  dir_.File("bin/zelvora.old", "eski");
  dir_.File("bin/zelvora.new", "artık");
  // The recorded target equals the running version, so the backup and the leftover .new file have
  // both served their purpose and are deleted.
  BootOutcome b = Boot("1.1.0", R"({"from":"1.0.0","to":"1.1.0","at":1764990000})");
  EXPECT_EQ(b.Result, "confirmed");
  EXPECT_EQ(b.Previous, "1.0.0");
  EXPECT_EQ(b.Current, "1.1.0");
  EXPECT_EQ(b.Note, "");
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  EXPECT_EQ(meta_->Get("update_pending"), "");
  EXPECT_EQ(meta_->Get("update_applied_version"), "1.1.0");
  EXPECT_EQ(meta_->Get("update_last_result"), "updated");
  EXPECT_EQ(meta_->Get("update_last_error"), "");
  State s = u_->State();
  EXPECT_EQ(s.AppliedVersion, "1.1.0");
  EXPECT_FALSE(s.PendingRestart);
  EXPECT_EQ(s.LastResult, "updated");
  EXPECT_NE(Log().find("level=INFO msg=\"güncelleme doğrulandı\" eski=1.0.0 yeni=1.1.0\n"), std::string::npos);
  // That message belongs to a backup found without a record; here the removal is part of the
  // confirmation.
  EXPECT_EQ(Log().find("eski sürüm yedeği silindi"), std::string::npos);
  ExpectBootMarked("1.1.0");
}

TEST_F(BootTest, TheRecordedVersionIsComparedAsAVersion) {
  // The record keeps the manifest's text; the running program says 1.1.0.
  for (std::string to : {"v1.1.0", "1.1.0+derleme.7"}) {
    dir_.File("bin/zelvora.old", "eski");
    // The doubled braces are fmt's way of writing a literal one; only the single pair takes the
    // version. The v prefix and the build suffix after + do not count in the comparison, so both
    // texts match 1.1.0.
    BootOutcome b = Boot("1.1.0", fmt::format(R"({{"from":"1.0.0","to":"{}","at":1764990000}})", to));
    EXPECT_EQ(b.Result, "confirmed") << to;
    EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"}) << to;
    EXPECT_EQ(u_->State().RolledBackFrom, "") << to;
  }
}

TEST_F(BootTest, AnotherVersionRollsBackToTheBackup) {
  // The new executable came up but is not the version the record expects.
  std::ofstream(exe_, std::ios::trunc) << "yanlış ikili";
  dir_.File("bin/zelvora.old", "eski ikili 1.0.0");
  // Running 1.2.0 is not the expected 1.3.0 and a backup exists, so the files are swapped: the
  // present executable becomes .failed and .old takes its name.
  BootOutcome b = Boot("1.2.0", R"({"from":"1.0.0","to":"v1.3.0","at":1764990000})");
  EXPECT_EQ(b.Result, "rolled_back");
  // After a roll-back Previous is the version that did not come up, in the record's spelling, and
  // not the from version as in a confirmed update.
  EXPECT_EQ(b.Previous, "v1.3.0");
  EXPECT_EQ(b.Current, "1.2.0");
  EXPECT_EQ(b.Note, "önceki ikili geri kondu: " + exe_ + ".failed incelenebilir");
  EXPECT_EQ(Content(exe_), "eski ikili 1.0.0");
  EXPECT_EQ(Content(exe_ + ".failed"), "yanlış ikili");
  EXPECT_EQ(Files(), (std::vector<std::string>{"zelvora", "zelvora.failed"}));
  // The process still runs the wrong program although the file has been swapped, so a restart of
  // the same path is needed to bring the old one up.
  ASSERT_EQ(restart_.calls.size(), 1u);
  EXPECT_EQ(restart_.calls[0].ExePath, exe_);
  EXPECT_EQ(restart_.calls[0].Delay, 5s);
  EXPECT_EQ(meta_->Get("update_pending"), "");
  EXPECT_EQ(meta_->Get("update_rolled_back_from"), "v1.3.0");
  EXPECT_EQ(meta_->Get("update_rolled_back_at"), std::to_string(kNow));
  EXPECT_EQ(meta_->Get("update_last_result"), "error");
  EXPECT_EQ(meta_->Get("update_last_error"), "sürüm v1.3.0 ayağa kalkmadı, 1.2.0 geri alındı");
  State s = u_->State();
  EXPECT_EQ(s.RolledBackFrom, "v1.3.0");
  EXPECT_FALSE(s.PendingRestart);
  const std::string log = Log();
  EXPECT_NE(log.find("level=ERROR msg=\"güncelleme sonrası beklenen sürüm çalışmıyor — geri alınıyor\" "
                     "beklenen=v1.3.0 çalışan=1.2.0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=WARN msg=\"önceki sürüm geri kondu\" bozuk_ikili=" + exe_ + ".failed\n"),
            std::string::npos);
  ExpectBootMarked("1.2.0");
}

TEST_F(BootTest, ARollBackTheScriptDidAlreadyIsRecorded) {
  // Would show up in the log if a restart were asked for. None is: without a backup there is
  // nothing to put back, and the version running is already the from version.
  restart_.result = Error::New("olmadı");
  dir_.File("bin/zelvora.new", "artık");
  BootOutcome b = Boot("1.0.0", R"({"from":"1.0.0","to":"1.1.0","at":1764990000})");
  EXPECT_EQ(b.Result, "rolled_back");
  EXPECT_EQ(b.Previous, "1.1.0");
  EXPECT_EQ(b.Current, "1.0.0");
  EXPECT_EQ(b.Note, "yedek ikili yok, geri alma daha önce yapılmış");
  EXPECT_TRUE(restart_.calls.empty());
  EXPECT_EQ(Files(), std::vector<std::string>{"zelvora"});
  EXPECT_EQ(meta_->Get("update_rolled_back_from"), "1.1.0");
}

TEST_F(BootTest, AFailedRollBackAndRestartAreLogged) {
  dir_.File("bin/zelvora.old", "eski");
  // A folder with something in it sits where the bad executable should be moved.
  dir_.File("bin/zelvora.failed/dolu", "");  // cannot be replaced
  restart_.result = Error::New("olmadı");
  BootOutcome b = Boot("1.2.0", R"({"from":"1.0.0","to":"1.1.0","at":1})");
  // The result stays rolled_back even though the files could not be swapped; only the note and the
  // log tell that it failed.
  EXPECT_EQ(b.Result, "rolled_back");
  EXPECT_TRUE(b.Note.starts_with("önceki bozuk ikili silinemedi (" + exe_ + ".failed): ")) << b.Note;
  EXPECT_NE(Log().find("level=ERROR msg=\"geri alma başarısız\" hata=\"önceki bozuk ikili silinemedi"),
            std::string::npos);
  // No restart without a successful swap, since it would only start the same wrong program again.
  EXPECT_TRUE(restart_.calls.empty());

  // A roll-back that works but whose restart does not.
  std::filesystem::remove_all(exe_ + ".failed");
  // Relies on the first attempt having left zelvora.old in place; with the obstacle gone the same
  // record now leads to a swap and one restart.
  b = Boot("1.2.0", R"({"from":"1.0.0","to":"1.1.0","at":1})");
  EXPECT_EQ(restart_.calls.size(), 1u);
  EXPECT_NE(Log().find("level=WARN msg=\"geri alma sonrası yeniden başlatma yapılamadı\" not=olmadı\n"),
            std::string::npos);
}

TEST_F(BootTest, AnUnreadableRecordIsTheOnlyError) {
  meta_->read_err = Error::New("veritabanı kilitli");
  // Calls OnBoot directly because Boot expects it to succeed. An error from the store is passed on
  // as it is, not turned into an outcome.
  auto u = Updater::New(Opts());
  auto r = u->OnBoot(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "veritabanı kilitli");

  Options o = Opts();
  // Without a store OnBoot cannot know whether an update is pending, so it succeeds with none and
  // leaves even the backup alone, which the first test saw deleted.
  o.Meta = nullptr;
  dir_.File("bin/zelvora.old", "eski");
  r = Updater::New(o)->OnBoot(Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Result, "none");
  EXPECT_EQ(Files(), (std::vector<std::string>{"zelvora", "zelvora.old"}));  // nothing else happens
}

}  // namespace
}  // namespace zelvora::selfupdate
