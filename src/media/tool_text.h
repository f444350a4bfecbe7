// The error output of the external media tools as it reaches a job's error
// text: the bounded capture of a tool's error output (tailWriter), its
// condensation into one line (lastLines), and the byte cut at a character
// boundary that keeps stored texts short.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace zelvora::media {

// The bytes of error output kept per tool call.
inline constexpr size_t kTailBytes = 8192;
// The longest condensed tool message and stored job error, in bytes, before "…".
inline constexpr size_t kMaxMessageBytes = 800;

// Keeps the last max bytes written to it. Write is called by the process
// runner while the tool runs, Tail afterwards; the mutex makes any mix of
// calls from any threads safe.
class tailWriter {
 public:
  explicit tailWriter(size_t max) : max_(max) {}
  // Takes all of data (reported as written); never fails.
  size_t Write(std::string_view data);
  // The last n non-empty lines held, condensed by lastLines.
  std::string Tail(int n) const;
  // The bytes held.
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;  // guarded by mu_
};

inline tailWriter newTailWriter(size_t max) { return tailWriter(max); }

// The last n non-empty lines of text (carriage returns count as line breaks,
// each line trimmed), in their order, joined with " | "; "(çıktı yok)" when
// there is none; longer than kMaxMessageBytes: cut by cutUTF8.
std::string lastLines(std::string_view text, int n);

// text when it has at most max bytes; otherwise its first bytes up to the
// largest position not above max that begins a UTF-8 character, and "…".
std::string cutUTF8(std::string_view text, size_t max);

}  // namespace zelvora::media
