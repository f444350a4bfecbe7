// A temporary folder tree for tests on real files: created empty, filled with
// files, folders and links by relative path, removed with everything in it.
#pragma once

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zelvora::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return root_; }
  std::string Path(std::string_view rel) const { return rel.empty() ? root_ : root_ + "/" + std::string(rel); }

  // Writes a file (parents created); a non-zero mtime (Unix seconds) is set on it.
  void File(std::string_view rel, std::string_view content = "", time_t mtime = 0) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    if (mtime != 0) SetMtime(rel, mtime);
  }
  void Dir(std::string_view rel) const { std::filesystem::create_directories(Path(rel)); }
  void Link(std::string_view rel, std::string_view target) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(std::string(target), p);
  }
  void SetMtime(std::string_view rel, time_t mtime) const {
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    if (utimes(Path(rel).c_str(), tv) != 0) ADD_FAILURE() << "utimes failed for " << rel;
  }
  void Remove(std::string_view rel) const { std::filesystem::remove_all(Path(rel)); }

 private:
  std::string root_;
};

// Makes folders with mode 000 unreadable for the calling thread (and the
// threads it starts) while alive, also when the tests run as root: root reads
// them through CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, which are taken out of
// the thread's effective set (they stay permitted, so they come back).
class NoReadOverride {
 public:
  NoReadOverride() {
    if (geteuid() != 0) {
      ok_ = true;
      return;
    }
    if (syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = syscall(SYS_capset, &hdr_, lowered) == 0;
    lowered_ = ok_;
  }
  ~NoReadOverride() {
    if (lowered_) syscall(SYS_capset, &hdr_, saved_);
  }
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

  // False when unreadable folders cannot be made here.
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool ok_ = false;
  bool lowered_ = false;
};

}  // namespace zelvora::testing
