/*
 * Turns an errno value into an Error in two steps. SysError first joins the non-empty parts with
 * the text from ErrnoText, then picks the shared identity to wrap as the cause. Callers can thus
 * test the kind without reading the text.
 */
#include "platform/syserror.h"

#include <cerrno>
#include <cstring>

namespace zelvora::platform {

const Error ErrNotExist = Error::New("dosya veya klasör yok");
const Error ErrExist = Error::New("dosya zaten var");
const Error ErrPermission = Error::New("erişim izni yok");

std::string ErrnoText(int errnum) {
  // strerror keeps its text in thread-local storage on the C libraries we use.
  const char* text = std::strerror(errnum);
  return text ? text : "unknown error";
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  if (!op.empty()) text.append(op);
  if (!path.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append(path);
  }
  if (!text.empty()) text.append(": ");
  text.append(ErrnoText(errnum));
  switch (errnum) {
    case ENOENT:
      return Error::WithCause(std::move(text), ErrNotExist);
    case EEXIST:
      return Error::WithCause(std::move(text), ErrExist);
    // Both refusals share one identity; a number without a case here carries text alone.
    case EACCES:
    case EPERM:
      return Error::WithCause(std::move(text), ErrPermission);
    default:
      return Error::New(std::move(text));
  }
}

}  // namespace zelvora::platform
