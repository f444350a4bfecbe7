// The update's own files beside the executable, made so that nothing found
// there is followed or written through: the lock that lets one update of an
// executable run at a time (across processes), and the download file, which
// is always a new file of this process, kept unexecutable until its digest on
// the disk matches. One posix/ and one windows/ unit carry the system side.
//
// An UpdateLock or UpdateFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

// An exclusive hold of the lock file at path (created when missing, never
// through a link), released when the object goes or the process ends.
class UpdateLock {
 public:
  // Does not wait: a lock held elsewhere gives an error wrapping
  // ErrUpdateBusy.
  static Result<UpdateLock> Acquire(const std::string& path);

  UpdateLock(UpdateLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  UpdateLock& operator=(UpdateLock&& o) noexcept;
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  ~UpdateLock();

 private:
  static constexpr intptr_t kNone = -1;
  explicit UpdateLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;  // a file descriptor, or a Windows HANDLE
};

// An open file of the update: one created new for writing, or one opened for
// reading without following a link.
class UpdateFile {
 public:
  // Creates path as a new file, readable and writable by its owner only,
  // never opening what is there and never through a link. A leftover there
  // that is a regular file of this user (an update that died) is removed
  // first; anything else there (a link, a folder, another user's file) is
  // refused and left as it is.
  static Result<UpdateFile> CreateNew(const std::string& path);
  // Opens a regular file for reading; a link or anything else fails.
  static Result<UpdateFile> OpenRead(const std::string& path);

  UpdateFile(UpdateFile&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = kNone; }
  UpdateFile& operator=(UpdateFile&&) = delete;
  UpdateFile(const UpdateFile&) = delete;
  ~UpdateFile();

  Error Write(std::string_view piece);
  // Up to size bytes into buf; 0 at the end.
  Result<size_t> Read(char* buf, size_t size);
  Result<int64_t> Size();
  // Asks the system to start writing [from, to) to the disk (where it can),
  // so that Sync finds little left.
  void StartWriteback(int64_t from, int64_t to);
  // Puts what was written on the disk.
  Error Sync();
  // Gives the file the permission bits of the file at like (an executable);
  // 0755 when those cannot be read. Nothing where files have no such bits.
  Error SetModeLike(const std::string& like);
  Error Close();

 private:
  static constexpr intptr_t kNone = -1;
  UpdateFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;
  std::string path_;
};

}  // namespace zelvora::selfupdate
