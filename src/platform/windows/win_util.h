// Text and error helpers shared by the Windows units: UTF-8 at our
// interfaces, UTF-16 at the system's, and system errors with their message.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// "<op>: <the system's message for code>"
Error WinError(std::string_view op, DWORD code);

}  // namespace zelvora::platform
