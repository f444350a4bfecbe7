// Errors of the operating system, made in one place so that every layer gives
// them the same text and the same identities: a missing file or folder is
// ErrNotExist, an existing one ErrExist, a refused access ErrPermission,
// recognisable through any wrapping with Is().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelvora::platform {

extern const Error ErrNotExist;    // "dosya veya klasör yok"
extern const Error ErrExist;       // "dosya zaten var"
extern const Error ErrPermission;  // "erişim izni yok"

// The system's description of an error number ("No such file or directory").
std::string ErrnoText(int errnum);

// The error for `op` on `path` with the system's error number: "open /x: No
// such file or directory"; without a path "op: reason", without either the
// bare reason. It wraps the identity the number has, if any.
Error SysError(std::string_view op, std::string_view path, int errnum);

}  // namespace zelvora::platform
