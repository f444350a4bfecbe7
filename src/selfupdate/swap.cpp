/*
 * Exchanges executables on disk by renaming, keeping a way back at each step. swapIn puts New at
 * Exe and keeps the former one as Old; rollbackFiles puts Old at Exe and keeps the rejected one as
 * Failed. Both clear the name they are about to use, set Exe aside, call the hook, rename, and
 * undo the setting aside when that rename fails. kBackupByLink picks how Exe is set aside, and the
 * undo step must match it.
 */
#include "selfupdate/swap.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/syserror.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows lets a running executable be renamed but not overwritten, so Exe has to move away first.
constexpr bool kBackupByLink = false;
#else
// A POSIX rename replaces the name in one step, so Exe can stay in place until the new file takes
// over.
constexpr bool kBackupByLink = true;
#endif

// The system's error with the identities of platform/syserror.h.
Error fsError(std::string_view op, std::string_view path, const std::error_code& ec) {
  // Maps the system's own code to an errno value where one exists, which is what SysError takes; a
  // code without such a match keeps the system's message.
  const std::error_condition cond = ec.default_error_condition();
  if (cond.category() == std::generic_category()) return platform::SysError(op, path, cond.value());
  return Error::New(fmt::format("{} {}: {}", op, path, ec.message()));
}

// Makes backup a second name of target where hard links work, else a copy of
// it with its permissions; target itself is never touched. Used where target
// may be replaced afterwards in one rename.
Error keepBesides(const std::string& target, const std::string& backup) {
  // A hard link shares the file's contents, but a later rename onto target changes only that name,
  // so backup goes on holding the old executable.
  std::error_code ec;
  fs::create_hard_link(target, backup, ec);
  if (!ec) return Error();
  std::error_code copy_ec;
  fs::copy_file(target, backup, fs::copy_options::overwrite_existing, copy_ec);
  if (!copy_ec) return Error();
  removeIfExists(backup);  // a partial copy is no backup
  return fsError("link", fmt::format("{} {}", target, backup), ec);
}

// Sets target aside as backup: by link or copy, or by rename where the
// running executable cannot be replaced.
Error setAside(const std::string& target, const std::string& backup) {
  if (kBackupByLink) return keepBesides(target, backup);
  return renameFile(target, backup);
}

}  // namespace

// The suffix goes before the extension: "/opt/zelvora.exe" gives "/opt/zelvora.new.exe". The
// search stops at the last slash, so "/opt/a.b/zelvora" gives "/opt/a.b/zelvora.new". All names
// share one directory, as a rename cannot cross file systems.
Paths PathsFor(std::string_view exe) {
  size_t ext = exe.size();
  for (size_t i = exe.size(); i-- > 0;) {
    if (exe[i] == '/' || exe[i] == '\\') break;
    if (exe[i] == '.') {
      ext = i;
      break;
    }
  }
  const std::string base(exe.substr(0, ext));
  const std::string extension(exe.substr(ext));
  return Paths{std::string(exe), base + ".new" + extension, base + ".old" + extension,
               base + ".failed" + extension, base + ".download" + extension, base + ".update-lock"};
}

// A file that is not there counts as removed, because fs::remove sets no error for it.
Error removeIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fsError("remove", path, ec);
  return Error();
}

// Follows links, so a dangling one counts as missing; so does a path whose status cannot be read.
bool fileExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Error renameFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fsError("rename", fmt::format("{} {}", from, to), ec);
  return Error();
}

// New is checked before anything is touched, so a missing download leaves Exe and Old as they
// were.
Error swapIn(const Paths& p, const StepHook& between) {
  if (auto st = platform::Stat(p.New); !st) {
    return Error::WithCause(fmt::format("{} ({}): {}", ErrNoNewBinary.text(), p.New, st.error().text()),
                            ErrNoNewBinary);
  }
  // An old backup has to go first, since a hard link cannot be made at a name that exists.
  if (Error err = removeIfExists(p.Old)) {
    return Error::WithCause(fmt::format("eski yedek silinemedi ({}): {}", p.Old, err.text()), err);
  }
  if (Error err = setAside(p.Exe, p.Old)) {
    return Error::WithCause(fmt::format("çalışan ikili yedeğe alınamadı ({} → {}): {}", p.Exe, p.Old, err.text()),
                            err);
  }
  // At this point Exe still exists when it was linked or copied, but has no file when it was
  // renamed away.
  if (between) between();
  const Error put = renameFile(p.New, p.Exe);
  if (!put) return Error();
  // The running executable is still at Exe when it was only linked aside.
  const Error back = kBackupByLink ? removeIfExists(p.Old) : renameFile(p.Old, p.Exe);
  // With a link or copy Exe never moved, so a leftover Old does not matter and the old version
  // counts as restored; otherwise the rename back must have worked.
  if (!back || kBackupByLink) {
    return Error::WithCause("yeni ikili yerine konamadı, eski sürüm geri alındı: " + put.text(), put);
  }
  // Here nothing stands at Exe and the old executable is still at Old, so the message names both
  // paths for a rename by hand.
  return Error::New(
      fmt::format("yeni ikili yerine konamadı ({}) VE eski ikili geri alınamadı ({}) — {} dosyasını elle {} yapın",
                  put.text(), back.text(), p.Old, p.Exe));
}

Error rollbackFiles(const Paths& p, const StepHook& between) {
  if (!fileExists(p.Old)) return Error::WithCause(fmt::format("{} ({})", ErrNoBackup.text(), p.Old), ErrNoBackup);
  if (Error err = removeIfExists(p.Failed)) {
    return Error::WithCause(fmt::format("önceki bozuk ikili silinemedi ({}): {}", p.Failed, err.text()), err);
  }
  // If this fails, Exe and Old are both still in place.
  if (Error err = setAside(p.Exe, p.Failed)) {
    return Error::WithCause(fmt::format("bozuk ikili kenara alınamadı ({} → {}): {}", p.Exe, p.Failed, err.text()),
                            err);
  }
  if (between) between();
  const Error put = renameFile(p.Old, p.Exe);
  if (!put) return Error();
  // Undoes setAside as swapIn does: the second name is dropped, or the rejected executable is
  // moved back so that Exe is not left empty.
  const Error back = kBackupByLink ? removeIfExists(p.Failed) : renameFile(p.Failed, p.Exe);
  if (!back || kBackupByLink) return Error::WithCause("yedek ikili geri alınamadı: " + put.text(), put);
  return Error::New(
      fmt::format("yedek geri alınamadı ({}) VE bozuk ikili geri konamadı ({})", put.text(), back.text()));
}

}  // namespace zelvora::selfupdate
