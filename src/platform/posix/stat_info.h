// Conversion of a POSIX stat record to FileInfo, shared by the POSIX units.
#pragma once

#include <sys/stat.h>

#include "platform/file.h"

namespace zelvora::platform {

FileInfo InfoFromStat(const struct stat& st);

}  // namespace zelvora::platform
