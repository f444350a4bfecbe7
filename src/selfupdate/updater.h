// The updater keeps the service current: it fetches the signed release
// manifest, decides whether the release is newer and may be installed,
// downloads the new executable (streamed to a file created new, size
// bounded, its digest checked on the disk), records a pending-update record, swaps the executable in and has
// the service restarted; at the next start OnBoot confirms the new version or
// completes the roll-back. Every outcome is recorded in the catalog's meta
// table so that the health answer, the update command and the next start see
// it. In the service Run checks two minutes after the start and then about
// every six hours, until one update has been applied.
//
// Nothing is installed that fails one of these gates, in this order: the
// updater is enabled and configured; the manifest comes from an allowed
// address, parses, has a valid shape and a valid Ed25519 signature; its
// version is newer than the running one; it is eligible (channel, lowest
// version); the download address is allowed; the download fits the size
// limit and its digest matches.
//
// An Updater is shared by the update loop, the health endpoint and the start-
// up check: mu_ guards state_, everything else is fixed by New. An
// installation holds the lock file beside the executable from the download to
// the swap, so that two of them (the service's loop and an update command,
// say) never work on the same files at once: the second is refused with
// ErrUpdateBusy.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "http/client.h"
#include "selfupdate/manifest.h"
#include "selfupdate/restart.h"
#include "selfupdate/swap.h"

namespace zelvora::selfupdate {

// The persistent key/value store of the updater's state (the catalog's meta
// table). Writing an empty value clears a key. Implementations are safe for
// concurrent use.
class MetaStore {
 public:
  virtual ~MetaStore() = default;
  // The value, or nullopt when the key is not there.
  virtual Result<std::optional<std::string>> Meta(const Context& ctx, std::string_view key) = 0;
  virtual Error SetMeta(const Context& ctx, std::string_view key, std::string_view value) = 0;
};

// What the caller supplies; New fills in the defaults.
struct Options {
  bool Enabled = false;
  std::string ManifestURL;     // kept as given, trimmed where it is used
  Duration Interval{};         // between checks; 0 or less: 6 h
  std::string Channel;         // blank: "stable"
  std::string CurrentVersion;  // the running program's version
  std::string ExePath;         // full path of the running executable
  std::string ServiceName;     // handed to the restart
  KeyBytes PublicKey;          // empty: the build's key
  std::shared_ptr<MetaStore> Meta;  // absent: nothing is persisted
  std::optional<http::Client> Client;       // absent: a default client, no overall time limit
  std::optional<zelvora::Logger> Logger;    // absent: the process default logger
  RestartFunc Restart;                      // absent: selfupdate::Restart
  Duration InitialDelay{};                  // before the first check of Run; 0 or less: 2 min
  int64_t MaxDownloadBytes = 0;             // 0 or less: 256 MiB
  NowFunc Now;                              // absent: the system clock
};

// The updater's status record; its JSON is the health answer's "update".
struct State {
  bool Enabled = false;
  std::string Reason;  // why it is disabled
  std::string CurrentVersion;
  std::string Channel;
  std::string ManifestURL;           // trimmed
  std::optional<int64_t> LastCheck;  // Unix seconds of the last recorded outcome
  std::string LastResult;  // never, disabled, error, up_to_date, update_available, updated, pending_restart
  std::string LastError;
  std::string AvailableVersion;  // newest eligible version seen
  std::string AppliedVersion;    // last version installed or confirmed at start
  bool PendingRestart = false;   // a new executable is in place, the service not yet restarted into it
  std::string RolledBackFrom;    // the version rolled back at a start
};

// Keys in the order above; "reason", "manifest_url", "last_error",
// "available_version", "applied_version" and "rolled_back_from" are left out
// when empty, "last_check" is null while unknown.
void EncodeJSON(JSONWriter& w, const State& s);

struct ApplyResult {
  bool Applied = false;     // a new executable was put in place
  std::string FromVersion;  // the running version
  std::string ToVersion;    // the installed version
  bool Restarting = false;  // the restart was started
  std::string Note;         // the check's message when nothing was installed, or why the restart failed
};

struct CheckResult {
  std::optional<selfupdate::Manifest> Manifest;  // when one was fetched
  bool Available = false;
  std::string Message;
  Error Err;
};

// What the start-up check found: Result is "none", "confirmed" or
// "rolled_back"; Previous and Current are versions; Note explains.
struct BootOutcome {
  std::string Result = "none";
  std::string Previous;
  std::string Current;
  std::string Note;
};

// The pending-update record kept in "update_pending" (updater_internal.h).
struct pendingRecord;

class Updater {
 public:
  // Never fails: a problem shows as the disabling reason of the state.
  static std::shared_ptr<Updater> New(Options opts);

  // A copy of the state.
  selfupdate::State State() const;
  // Refreshes the state from the meta store (the service's start, the health
  // endpoint, the update command).
  void LoadState(const Context& ctx);
  // The meta keys LoadState reads, and what it does with their values (in
  // that order) once read: for a caller that reads them with other things.
  static std::span<const std::string_view> StateKeys();
  void ApplyStoredState(std::span<const std::optional<std::string>> values);

  CheckResult Check(const Context& ctx);
  // A check and, when an update is available, its installation.
  Result<ApplyResult> ApplyNow(const Context& ctx);
  // The update loop; returns when ctx ends or one update has been applied.
  void Run(const Context& ctx);
  // The start-up check of a pending update: confirmation or roll-back. Fails
  // only when the pending record cannot be read.
  Result<BootOutcome> OnBoot(const Context& ctx);

  // The files beside the executable that an installation uses.
  const Paths& paths() const { return paths_; }

  explicit Updater(Options opts);

 private:
  std::string disabledReason() const;
  WallTime now() const;
  void setMeta(const Context& ctx, std::string_view key, std::string_view value) const;
  void recordResult(const Context& ctx, std::string_view result, const Error& err);
  Result<selfupdate::Manifest> fetchManifest(const Context& ctx) const;
  Result<ApplyResult> apply(const Context& ctx, const selfupdate::Manifest& m);
  Error download(const Context& ctx, const selfupdate::Manifest& m, const std::string& dest) const;
  Error writePending(const Context& ctx, std::string_view from, std::string_view to, int64_t at) const;
  // Roll-back at start; gives the note.
  std::string rollBack(const Context& ctx, const pendingRecord& rec);
  void markBoot(const Context& ctx) const;
  // ApplyStoredState with mu_ held.
  void applyStoredLocked(std::span<const std::optional<std::string>> values);
  // Eligible, and not the version that was rolled back at a start.
  Error eligible(const selfupdate::Manifest& m) const;
  void removeBackup(bool log_success) const;

  Options opts_;
  KeyBytes pub_;
  zelvora::Logger log_;
  http::Client client_;
  RestartFunc restart_;
  Paths paths_;
  mutable std::mutex mu_;
  selfupdate::State state_;  // guarded by mu_
};

// How long the restart waits before it stops the service.
inline constexpr Duration kRestartDelay = std::chrono::seconds(5);

}  // namespace zelvora::selfupdate
