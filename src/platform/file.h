// File is an owned, open file (read-only unless its opener says otherwise):
// the handle is closed when the File is destroyed. It is what the rooted open
// hands out and what the HTTP layer streams from; reads at an offset leave no
// position behind, so ReadAt may be called from several threads at once.
//
// Errors of the system carry the operation and the path ("open /a/b: No such
// file or directory"); a missing file is recognisable as ErrNotExist (syserror.h)
// through any wrapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/syserror.h"

namespace zelvora::platform {

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;        // bytes
  int64_t mtime = 0;       // modification time, Unix seconds
  int64_t mtime_nsec = 0;  // nanoseconds within that second
  uint32_t mode = 0;       // permission bits

  bool IsRegular() const { return type == FileType::Regular; }
  bool IsDir() const { return type == FileType::Directory; }
  bool IsSymlink() const { return type == FileType::Symlink; }
};

class File {
 public:
#ifdef _WIN32
  using Handle = void*;  // a Windows HANDLE; nullptr when closed
  static constexpr Handle kNoHandle = nullptr;
#else
  using Handle = int;  // a POSIX descriptor
  static constexpr Handle kNoHandle = -1;
#endif

  File() = default;
  // Takes ownership of an open handle; name is used in error messages.
  File(Handle h, std::string name) : h_(h), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

#ifdef _WIN32
  bool is_open() const { return h_ != kNoHandle; }
#else
  bool is_open() const { return h_ >= 0; }
#endif
  Handle handle() const { return h_; }
  const std::string& name() const { return name_; }

  Result<FileInfo> Stat() const;
  // Reads up to n bytes at offset; 0 means end of file.
  Result<size_t> ReadAt(void* buf, size_t n, int64_t offset) const;
  // Reads up to n bytes at the current position; 0 means end of file.
  Result<size_t> Read(void* buf, size_t n);
  // Writes all of data at the current position (at the end for a file opened
  // by OpenAppend). Returns how many bytes went out, and the error that
  // stopped the rest (a full disk, a file size limit), if any.
  std::pair<size_t, Error> Write(std::string_view data);
  // Closes the handle; later calls fail. Closing a closed File is no error.
  Error Close();

 private:
  Handle h_ = kNoHandle;
  std::string name_;
};

// A C-runtime descriptor of its own that reads the open file from its start,
// for a library that takes one (libvips' sources); the caller closes it with
// CloseDescriptor. On Linux a duplicate of the file's descriptor, on Windows
// one made over a duplicate of its handle.
Result<int> OpenDescriptor(const File& file);
void CloseDescriptor(int fd);

// Opens path read-only, following links.
Result<File> OpenRead(std::string_view path);
// Opens path for writing at its end, creating it with permission bits 0644
// (less the process's file-creation mask) when missing; never truncates.
Result<File> OpenAppend(std::string_view path);
// Examines path without following a final link.
Result<FileInfo> Lstat(std::string_view path);
// Examines path, following links.
Result<FileInfo> Stat(std::string_view path);

}  // namespace zelvora::platform
