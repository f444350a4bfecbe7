// The update files beside the executable and the two file moves of an
// update: swapping the verified candidate in with the running executable kept
// as the backup, and rolling back to that backup. Each leaves a complete
// executable at the executable's path whenever it returns an error (apart
// from the double failure on Windows, whose message names the file to rename
// by hand); on POSIX systems even a process killed in the middle does.
//
// Functions on paths; safe from any thread, but two swaps of one executable
// must not run at once (the updater runs one update at a time).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::selfupdate {

// The update files, all derived from the executable's path by PathsFor.
struct Paths {
  std::string Exe;       // the program the service starts
  std::string New;       // the verified download, waiting to be swapped in
  std::string Old;       // the previous executable, kept until the new one is confirmed
  std::string Failed;    // an executable that was rolled back, kept for inspection
  std::string Download;  // the file being downloaded
  std::string Lock;      // held by the one update of this executable under way
};

// zelvora.exe gives zelvora.new.exe, zelvora.old.exe, zelvora.failed.exe,
// zelvora.download.exe and zelvora.update-lock in the same folder; a name
// without a dot gets the suffixes at its end.
Paths PathsFor(std::string_view exe);

// Called once the current executable has been kept aside and before the
// candidate takes its place: tests stop the process there.
using StepHook = std::function<void()>;

// Puts New at Exe and the former Exe at Old. POSIX: Old becomes a second name
// of the running file (a copy where the file system has no hard links) and New
// is renamed over Exe in one step, so Exe always names a whole executable.
// Windows, which cannot replace a running executable but can rename it:
// Exe is renamed to Old, then New to Exe, and Old back when that fails.
Error swapIn(const Paths& p, const StepHook& between = {});

// The same in the other direction: Old back at Exe, the rolled-back
// executable kept at Failed.
Error rollbackFiles(const Paths& p, const StepHook& between = {});

// Deleting a file that does not exist is no error.
Error removeIfExists(const std::string& path);

// The path exists and is not a folder.
bool fileExists(const std::string& path);

// Renames from to to, replacing a file there (also a running executable on
// POSIX systems).
Error renameFile(const std::string& from, const std::string& to);

}  // namespace zelvora::selfupdate
