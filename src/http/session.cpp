/*
 * Holds the parts of the connection code that do not depend on the stream type: the set-up and end
 * of the shared ServerCore, its logging and memory release, and small helpers for headers and
 * answers. Session calls the helpers while it reads a request and writes the answer.
 */
#include "http/session.h"

#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zelvora::http::detail {

// The pool and the budget read opts, so opts must stay declared before them. A handler_threads of
// 0 or less still gives one thread.
ServerCore::ServerCore(ServerOptions o)
    : opts(std::move(o)),
      pool(WorkPool::Options{
          .max_threads = static_cast<size_t>(std::max(1, opts.handler_threads)),
          .parallel = static_cast<size_t>(std::max(0, opts.handler_parallel)),
          .stall = std::chrono::duration_cast<WorkPool::Clock::duration>(opts.handler_stall),
      }),
      budget(opts.max_buffered_bytes) {
  std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
}

ServerCore::~ServerCore() { cancel(); }

void ServerCore::Log(std::string_view text) const {
  if (!opts.error_log) return;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) opts.error_log(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void ServerCore::ReleaseMemory() {
  // Below this the allocator's caches are worth keeping.
  constexpr size_t kReleaseAfter = size_t{8} << 20;
  // The peak is asked for only when nothing is held.
  if (budget.Used() != 0 || budget.TakePeak() < kReleaseAfter) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    // Each character is replaced singly, so CR LF becomes two blanks.
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c != '\0') {
      out += c;
    }
  }
  return out;
}

std::string PlainAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text.size(), text);
}

bool WantsContinue(const Request& req) {
  // Version 11 is HTTP/1.1; an HTTP/1.0 client gets no interim answer.
  return req.version >= 11 && EqualFold(req.headers.Get("Expect"), "100-continue");
}

bool AsksClose(const Response& res) {
  for (const auto& [name, value] : res.headers.fields()) {
    if (!EqualFold(name, "Connection")) continue;
    // Connection is a list: "keep-alive, Close" counts too.
    for (std::string_view rest = value; !rest.empty();) {
      if (EqualFold(NextListItem(rest), "close")) return true;
    }
  }
  return false;
}

}  // namespace zelvora::http::detail
