// The scanner keeps the files table in step with the archive roots on disk. A
// scan walks every root in parallel (one walking unit per top-level folder,
// plus one for the files directly in the root), sends one row per regular file
// through a bounded queue to a single writer that applies them in batched
// transactions, and at the end marks as missing the rows of each root that was
// read without any error and whose files the scan did not see. Files whose
// size or modification time changed lose their previews and finished jobs.
// Names that no client path can name (ReachableName: invalid UTF-8, a
// backslash, white space at an end of the path) are left out, folders with
// everything below them, so that every stored path can be sent back as it is.
//
// The writer looks rows up, stamps and inserts them a group of 100 at a time;
// in a rescan it reads the stored rows of each walk unit by id, in the order
// the first scan wrote them, and searches by path only for rows out of that
// order. Memory stays bounded: the queue holds at most 2 x BatchSize rows and
// the writer's page cache is 64 MiB.
//
// Threads: Run and Loop may be called from any thread; one scan runs at a time
// per scanner (a second Run is refused with "tarama zaten sürüyor"). State may
// be called at any time from any thread; the mutex guards the state and is
// held only to reset, add a committed batch, finish and copy. OnProgress runs
// on the writer thread after each committed batch and must not block for long.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "index/db.h"

namespace zelvora::index {

// The progress and result of a scan. JSON keys, in order: scanning, scanned,
// added, updated, unchanged, marked_missing, previews_invalidated, errors,
// started_at, finished_at.
struct ScanState {
  bool Scanning = false;
  int64_t Scanned = 0;              // file rows written so far
  int64_t Added = 0;                // new rows
  int64_t Updated = 0;              // rows rewritten (content changed, or a missing file came back)
  int64_t Unchanged = 0;            // rows only stamped with the scan time
  int64_t MarkedMissing = 0;        // rows marked missing at the end
  int64_t PreviewsInvalidated = 0;  // rows whose previews were reset
  int64_t Errors = 0;               // entries and folders that could not be read, or that no client
                                    // path can name (left out); set at the end
  int64_t StartedAt = 0;            // Unix seconds
  int64_t FinishedAt = 0;           // Unix seconds; 0 while the scan runs

  bool operator==(const ScanState&) const = default;
};

struct ScanOptions {
  std::vector<Root> Roots;                // in configuration order
  std::vector<std::string> IgnoreExt;     // extensions to leave out, any case, dot optional
  std::vector<std::string> IgnoreDirs;    // folder names to leave out, any case
  int Workers = 0;                        // parallel walkers; 4 when 0 or less
  int BatchSize = 0;                      // rows per write transaction; 500 when 0 or less
  std::vector<std::string> ExcludePaths;  // files or folders on disk left out with all below them
  std::function<void(const ScanState&)> OnProgress;  // after each committed batch; may be empty
  NowFunc Now;                            // the scan stamps' clock; empty: the system clock
};

class Scanner {
 public:
  Scanner(std::shared_ptr<DB> db, ScanOptions opts);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // A copy of the current state.
  ScanState State() const;

  // One complete scan. Returns the final state and the error that ended it, if
  // any: a failure of the catalog, or the context's end. Problems with single
  // entries or folders never fail a scan; they only spare their root's rows
  // from the missing-marking.
  std::pair<ScanState, Error> Run(const Context& ctx);

  // Scans at once and then every period until ctx ends; a period of 0 or less
  // scans once. Failed scans are handed to on_error (when set) unless ctx has
  // ended.
  void Loop(const Context& ctx, Duration period, const std::function<void(const Error&)>& on_error);

  // The option values after defaults and normalisation.
  const ScanOptions& options() const { return opts_; }
  // True when path (made absolute and cleaned) is an excluded path or lies
  // below one.
  bool isExcluded(std::string_view path) const;

 private:
  struct Scan;
  friend struct Scan;

  bool isExcludedClean(std::string_view abs_clean) const;
  void addBatch(const ScanState& delta);
  ScanState finish(int64_t marked);

  std::shared_ptr<DB> db_;
  ScanOptions opts_;
  std::unordered_set<std::string> ignore_ext_;   // lower case with a leading dot
  std::unordered_set<std::string> ignore_dirs_;  // lower case
  std::vector<std::string> excluded_;            // absolute and cleaned

  mutable std::mutex mu_;
  ScanState state_;  // guarded by mu_
  std::atomic<bool> running_{false};
};

// A scanner for db with opts (defaults applied).
std::unique_ptr<Scanner> NewScanner(std::shared_ptr<DB> db, ScanOptions opts);

}  // namespace zelvora::index
