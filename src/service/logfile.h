// FileLogger is the log's byte sink when nobody reads standard error (under
// the service manager): one file per local calendar day, "zelvora-<date>.log",
// moved aside as "zelvora-<date>.<N>.log" before a record would take it past
// the size limit, and the oldest files deleted beyond a count. Part numbers
// only grow within a day, so the highest is the newest part. A file is only
// ever appended to, so a restart on the same day continues the day's file.
//
// A record is never split across files: the rotation test comes before the
// write, and one record larger than the limit still goes whole into a fresh
// file. When a rotation fails (the folder went read-only, the disk is full)
// the logger holds no file; each later Write tries to open the day's file
// again, so the log resumes by itself once the folder can be written. Only
// Close ends a FileLogger for good.
//
// Safe for concurrent use: one mutex serialises Write, Path, Close and the
// rotation, so records never interleave and a rotation is never seen half
// done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "platform/file.h"

namespace zelvora::service {

// "log dosyası kapalı": Write after Close.
extern const Error ErrLogClosed;

class FileLogger {
 public:
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Writes one whole record, rotating first when the day has changed or the
  // record would take the file past the limit. Returns the bytes written and
  // the error that stopped the rest, if any.
  std::pair<size_t, Error> Write(std::string_view record);

  // The current file's path, or "" while no file is open.
  std::string Path() const;

  // Closes the current file; later writes fail with ErrLogClosed. A second
  // call does nothing.
  Error Close();

 private:
  friend Result<std::shared_ptr<FileLogger>> OpenLog(std::string_view dir, int64_t maxBytes, int maxFiles,
                                                     NowFunc nowFn);
  FileLogger() = default;

  WallTime now() const;
  Error openCurrent();
  Error rotateLocked(const std::string& day);  // day empty: a day switch
  void pruneLocked();
  // The names in the folder that look like log files ("zelvora-…" + ".log").
  std::vector<std::string> logNamesLocked() const;
  // The highest part number of day in the folder; 0 when it has none.
  int highestPartLocked(const std::string& day) const;

  std::string dir_;
  int64_t maxBytes_ = 0;
  int maxFiles_ = 0;
  NowFunc nowFn_;  // empty: the system clock
  mutable std::mutex mu_;  // guards everything below and every file operation
  platform::File f_;       // not open after Close or a failed rotation
  int64_t size_ = 0;       // bytes in f_: its size when opened plus every byte written since
  std::string day_;        // the date in f_'s name
  bool closed_ = false;    // Close was called; nothing is reopened
};

// Opens (creating folders as needed) the log in dir, which is trimmed of white
// space. maxBytes <= 0 means 16 MiB, maxFiles <= 0 means 10; nowFn may be
// empty (the system clock). Nothing is pruned here.
Result<std::shared_ptr<FileLogger>> OpenLog(std::string_view dir, int64_t maxBytes, int maxFiles,
                                            NowFunc nowFn = nullptr);

// The folder "logs" beside the executable at exePath; "logs" for a blank path.
std::string DefaultLogDir(std::string_view exePath);

// A LogSink writing each record to file. A record the file cannot take goes
// to fallback (standard error) instead, and the first of a run of such
// records is preceded there by one warning record; when the file takes records
// again, it gets one record saying how many went to fallback meanwhile.
// Safe for concurrent use.
std::shared_ptr<LogSink> NewFileLogSink(std::shared_ptr<FileLogger> file, std::shared_ptr<LogSink> fallback);

}  // namespace zelvora::service
