// The start-up check of the updater: a pending update is confirmed when the
// running version is the one it installed, and rolled back otherwise.
#include <fmt/format.h>

#include "base/strings.h"
#include "selfupdate/semver.h"
#include "selfupdate/updater.h"
#include "selfupdate/updater_internal.h"

namespace zelvora::selfupdate {

// Records which version started and when. OnBoot reaches this on each path where the pending
// record could be read, whatever it then decided.
void Updater::markBoot(const Context& ctx) const {
  setMeta(ctx, "update_boot_version", opts_.CurrentVersion);
  setMeta(ctx, "update_boot_at", std::to_string(UnixSeconds(now())));
}

void Updater::removeBackup(bool log_success) const {
  if (!fileExists(paths_.Old)) return;
  // A backup that cannot be deleted is only worth a warning; the next start without a pending
  // record tries again.
  if (Error err = removeIfExists(paths_.Old)) {
    log_.Warn("eski sürüm yedeği silinemedi", {{"dosya", paths_.Old}, {"hata", err}});
  } else if (log_success) {
    log_.Info("eski sürüm yedeği silindi", {{"dosya", paths_.Old}});
  }
}

Result<BootOutcome> Updater::OnBoot(const Context& ctx) {
  BootOutcome out;
  if (!opts_.Meta) return out;
  auto stored = opts_.Meta->Meta(ctx, "update_pending");
  // A failed read decides nothing: files and record stay as they are for the next start.
  if (!stored) return Fail(stored.error());
  const std::string text = stored->value_or("");

  if (TrimSpace(text).empty()) {
    // A backup without a record is what a confirmed or abandoned update left.
    removeBackup(true);
    markBoot(ctx);
    return out;
  }
  auto rec = decodePending(text);
  if (!rec) {
    log_.Error("bekleyen güncelleme kaydı okunamadı", {{"kayıt", text}, {"hata", rec.error()}});
    // Cleared so that later starts do not stumble over the same text. The backup is left alone
    // here; the next start finds no record and removes it.
    setMeta(ctx, "update_pending", "");
    markBoot(ctx);
    out.Note = "bozuk güncelleme kaydı temizlendi";
    return out;
  }
  // The record keeps the manifest's text ("v1.1.0", "1.1.0+b"); the running
  // program says "1.1.0": the same version.
  if (auto same = CompareVersions(rec->to, opts_.CurrentVersion); same && *same == 0) {
    // The record goes before the backup, so a stop between the two leaves just a stray backup,
    // which the next start clears away.
    setMeta(ctx, "update_pending", "");
    removeBackup(false);
    removeIfExists(paths_.New);
    markBoot(ctx);
    {
      // mu_ guards state_ and is held for the assignments alone, not for the storage writes around
      // them.
      std::lock_guard lk(mu_);
      state_.AppliedVersion = rec->to;
      state_.PendingRestart = false;
    }
    setMeta(ctx, "update_applied_version", rec->to);
    recordResult(ctx, "updated", Error());
    log_.Info("güncelleme doğrulandı", {{"eski", rec->from}, {"yeni", rec->to}});
    out.Result = "confirmed";
    out.Previous = rec->from;
    out.Current = rec->to;
    return out;
  }
  // Also reached when the two versions cannot be compared: only a proven match confirms an update.
  // Previous is then the version that should have run, Current the one that does.
  out.Result = "rolled_back";
  out.Previous = rec->to;
  out.Current = opts_.CurrentVersion;
  out.Note = rollBack(ctx, *rec);
  return out;
}

std::string Updater::rollBack(const Context& ctx, const pendingRecord& rec) {
  log_.Error("güncelleme sonrası beklenen sürüm çalışmıyor — geri alınıyor",
             {{"beklenen", rec.to}, {"çalışan", opts_.CurrentVersion}});
  std::string note;
  if (fileExists(paths_.Old)) {
    if (Error err = rollbackFiles(paths_)) {
      log_.Error("geri alma başarısız", {{"hata", err}});
      note = err.text();
    } else {
      log_.Warn("önceki sürüm geri kondu", {{"bozuk_ikili", paths_.Failed}});
      note = "önceki ikili geri kondu: " + paths_.Failed + " incelenebilir";
      // This process keeps running the image it has loaded, so the restored executable takes
      // effect only with a restart. If that cannot be arranged it is merely logged, as the files
      // are already back.
      if (Error err = restart_(RestartRequest{paths_.Exe, opts_.ServiceName, kRestartDelay})) {
        log_.Warn("geri alma sonrası yeniden başlatma yapılamadı", {{"not", err}});
      }
    }
  } else {
    // The restart script has put the backup back already.
    note = "yedek ikili yok, geri alma daha önce yapılmış";
  }
  // Runs whether or not the files could be put back, so the next start does not attempt the same
  // rollback again.
  setMeta(ctx, "update_pending", "");
  removeIfExists(paths_.New);
  markBoot(ctx);
  {
    std::lock_guard lk(mu_);
    state_.RolledBackFrom = rec.to;
    state_.PendingRestart = false;
  }
  setMeta(ctx, "update_rolled_back_from", rec.to);
  setMeta(ctx, "update_rolled_back_at", std::to_string(UnixSeconds(now())));
  recordResult(ctx, "error",
               Error::New(fmt::format("sürüm {} ayağa kalkmadı, {} geri alındı", rec.to, opts_.CurrentVersion)));
  return note;
}

}  // namespace zelvora::selfupdate
