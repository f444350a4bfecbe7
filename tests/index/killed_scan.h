// A scan of a catalog file in a child process, killed with SIGKILL at a
// chosen moment of its writing: what a power cut or a killed service leaves.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "index/db.h"
#include "index/scanner.h"

namespace zelvora::index::testing {

struct KillAt {
  // Asked after every batch the child's writer commits: true once the scan
  // has reached the moment of the kill.
  std::function<bool(const ScanState&)> reached;
  // Parks the child there (its next batches wait behind the callback), so the
  // kill finds exactly the batches written so far.
  bool park = false;
  // How long the scan may go on before the kill.
  std::chrono::microseconds after{0};
};

// Scans the catalog at db_path with o in a child process and kills it as at
// says; a scan that ends before it reaches the moment is killed (or reaped)
// then. The child's wait status.
inline int ScanKilled(const std::string& db_path, ScanOptions o, KillAt at) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    auto db = DB::Open(db_path);
    if (!db || (*db)->Migrate(Context::Background())) _exit(2);
    o.OnProgress = [&](const ScanState& s) {
      if (!at.reached(s)) return;
      (void)!write(fds[1], "k", 1);
      if (at.park) pause();
    };
    Scanner(*db, o).Run(Context::Background());
    (void)!write(fds[1], "k", 1);
    _exit(3);
  }
  close(fds[1]);
  char c = 0;
  const bool told = read(fds[0], &c, 1) == 1;
  close(fds[0]);
  if (told) std::this_thread::sleep_for(at.after);
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

}  // namespace zelvora::index::testing
