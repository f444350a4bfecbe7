// Facts about the running process that only the operating system knows.
#pragma once

#include <string>

namespace zelvora::platform {

// The absolute path of the running executable, or "" when it cannot be found.
std::string ExePath();

}  // namespace zelvora::platform
