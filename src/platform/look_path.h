// Finding a program by name the way a shell would, but safely: LookPath
// gives the absolute path of the executable a name stands for, ready for
// Command::path.
//
// A name with a folder part ("./ffmpeg", "/usr/bin/ffmpeg", "bin\\ffmpeg")
// names that file. A bare name is searched through the folders of the PATH
// variable in order; empty and relative entries are skipped, because they
// would find the program in (or below) the current folder, which could be an
// archive folder or anything someone left there, and the current folder
// itself is never searched. On Linux the file found is a regular file that
// someone may execute (links followed). On Windows PATH is split at ';' (an
// entry may stand in double quotes) and a name without one of the extensions
// in PATHEXT (default ".com;.exe;.bat;.cmd", compared without regard to case)
// is tried with each of them in turn: "ffmpeg" finds "ffmpeg.exe"; the file
// found is any file that is not a folder.
//
// Reads the environment and the file system at each call; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::platform {

// "çalıştırılabilir dosya bulunamadı": LookPath found nothing for a name.
extern const Error ErrExecutableNotFound;

// The absolute, cleaned path of the program name stands for. The name is
// taken as it is (no blanks are trimmed). Fails with `"<name>" çalıştırılabilir
// değil` (the name quoted as %q), which wraps ErrExecutableNotFound, when no
// file qualifies, also for an empty name.
Result<std::string> LookPath(std::string_view name);

}  // namespace zelvora::platform
