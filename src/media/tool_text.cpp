/*
 * Keeps the end of a tool's error output in a bounded buffer and condenses it: Tail copies the
 * bytes, lastLines collects lines from the end backwards, cutUTF8 limits the joined result.
 */
#include "media/tool_text.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"

namespace zelvora::media {

size_t tailWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    // With max_ 8192, 8000 bytes held and 500 arriving, the oldest 308 go.
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return data.size();
}

// Bytes takes mu_ itself; a std::mutex must not be locked twice by one thread.
std::string tailWriter::Tail(int n) const { return lastLines(Bytes(), n); }

std::string tailWriter::Bytes() const {
  std::lock_guard lk(mu_);
  return buf_;
}

std::string lastLines(std::string_view text, int n) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\r', '\n');
  // These views point into s, so s must stay unchanged until joined is built.
  std::vector<std::string_view> kept;
  std::string_view rest = s;
  while (static_cast<int>(kept.size()) < n) {
    const size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    line = TrimSpace(line);
    if (!line.empty()) kept.push_back(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  if (kept.empty()) return "(çıktı yok)";
  std::string joined;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!joined.empty()) joined += " | ";
    joined += *it;
  }
  return cutUTF8(joined, kMaxMessageBytes);
}

std::string cutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[max] exists because text is longer; "aéb" with max 2 steps back to 1, giving "a…".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "…";
  return out;
}

}  // namespace zelvora::media
