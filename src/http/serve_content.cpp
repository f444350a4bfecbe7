#include "http/serve_content.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/byte_range.h"
#include "http/date.h"
#include "http/file_body.h"
#include "http/mime.h"
#include "http/types.h"

namespace zelvora::http {
namespace {

// The outcome of one precondition: absent (or to be ignored), true or false.
enum class Cond { kNone, kTrue, kFalse };

// The next entity tag of a list (W/ prefix and quotes included), or "" when
// the text at this point is not one. Leading blanks and commas are skipped.
std::string_view NextETag(std::string_view& s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == ',')) s.remove_prefix(1);
  size_t open = s.starts_with("W/") ? 2 : 0;
  if (s.size() <= open || s[open] != '"') return {};
  for (size_t i = open + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      std::string_view tag = s.substr(0, i + 1);
      s.remove_prefix(i + 1);
      return tag;
    }
    if (c != 0x21 && (c < 0x23 || c == 0x7F)) return {};  // not an etagc
  }
  return {};
}

bool IsWeak(std::string_view tag) { return tag.starts_with("W/"); }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }
bool StrongMatch(std::string_view a, std::string_view b) { return !IsWeak(a) && !IsWeak(b) && a == b; }
bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

bool IsStar(std::string_view v) {
  while (!v.empty() && IsBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  return v == "*";
}

// True when some tag of the list matches etag by the given comparison.
template <typename Match>
bool ListMatches(std::string_view list, std::string_view etag, Match match) {
  for (;;) {
    std::string_view tag = NextETag(list);
    if (tag.empty()) return false;
    if (!etag.empty() && match(tag, etag)) return true;
  }
}

Cond IfMatch(const Request& r, std::string_view etag) {
  if (!r.headers.Has("If-Match")) return Cond::kNone;
  std::string_view v = r.headers.Get("If-Match");
  if (IsStar(v)) return Cond::kTrue;
  return ListMatches(v, etag, StrongMatch) ? Cond::kTrue : Cond::kFalse;
}

Cond IfNoneMatch(const Request& r, std::string_view etag) {
  if (!r.headers.Has("If-None-Match")) return Cond::kNone;
  std::string_view v = r.headers.Get("If-None-Match");
  if (IsStar(v)) return Cond::kFalse;
  return ListMatches(v, etag, WeakMatch) ? Cond::kFalse : Cond::kTrue;
}

// True when the representation was not modified after the header's date.
Cond NotModifiedSince(const Request& r, std::string_view field, std::optional<int64_t> modtime) {
  if (!modtime) return Cond::kNone;
  auto date = ParseHTTPDate(r.headers.Get(field));
  if (!date) return Cond::kNone;
  return *modtime <= *date ? Cond::kTrue : Cond::kFalse;
}

// If-Range: the range applies only to the representation the client holds,
// named by a strong entity tag or by the exact modification date.
bool IfRangeHolds(const Request& r, std::string_view etag, std::optional<int64_t> modtime) {
  if (!r.headers.Has("If-Range")) return true;
  std::string_view v = r.headers.Get("If-Range");
  std::string_view rest = v;
  if (std::string_view tag = NextETag(rest); !tag.empty()) return !etag.empty() && StrongMatch(tag, etag);
  auto date = ParseHTTPDate(v);
  return date && modtime && *date == *modtime;
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// The headers the caller set for the file (its disposition, nosniff) stay:
// they describe the resource whatever the answer.
void PlainError(Response& w, int status) {
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.status = status;
  w.stream.reset();
  w.stream_length = -1;
  w.body = fmt::format("{} {}\n", status, StatusText(status));
}

void NotModified(Response& w) {
  w.headers.Del("Content-Type");
  w.status = 304;
  w.stream.reset();
  w.stream_length = -1;
  w.body.clear();
}

// Last-Modified: a time later than now is written as now, as a modification
// date may not lie after the answer's own; a time the date form cannot write
// (outside the years 1 to 9999) leaves the field out.
void SetLastModified(Response& w, std::optional<int64_t> modtime) {
  if (!modtime) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto date = FormatHTTPDate(std::min(*modtime, now))) {
    w.headers.Set("Last-Modified", *date);
  } else {
    w.headers.Del("Last-Modified");
  }
}

std::string NewBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

Result<std::string_view> ContentType(const Response& w, std::string_view name, const platform::File& file,
                                     int64_t size, std::string& sniffed) {
  if (w.headers.Has("Content-Type")) return w.headers.Get("Content-Type");
  if (auto t = TypeByExtension(ExtensionOf(name)); !t.empty()) return t;
  sniffed.resize(static_cast<size_t>(std::min<int64_t>(size, kSniffLen)));
  size_t have = 0;
  while (have < sniffed.size()) {
    auto n = file.ReadAt(sniffed.data() + have, sniffed.size() - have, static_cast<int64_t>(have));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
  }
  sniffed.resize(have);
  return DetectContentType(sniffed);
}

}  // namespace

Error ServeContent(Response& w, const Request& r, std::string_view name, std::optional<int64_t> modtime,
                   std::shared_ptr<const platform::File> file) {
  auto info = file->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return Error::New(fmt::format("serve {}: not a regular file", file->name()));
  const int64_t size = info->size;
  const std::string etag(w.headers.Get("ETag"));

  // Preconditions, in the order HTTP evaluates them.
  Cond match = IfMatch(r, etag);
  if (match == Cond::kNone) match = NotModifiedSince(r, "If-Unmodified-Since", modtime);
  if (match == Cond::kFalse) {
    PlainError(w, 412);
    return Error();
  }
  Cond none_match = IfNoneMatch(r, etag);
  bool not_modified = none_match == Cond::kFalse && IsGetOrHead(r);
  if (none_match == Cond::kFalse && !IsGetOrHead(r)) {
    PlainError(w, 412);
    return Error();
  }
  if (none_match == Cond::kNone && IsGetOrHead(r)) {
    not_modified = NotModifiedSince(r, "If-Modified-Since", modtime) == Cond::kTrue;
  }
  if (not_modified) {
    SetLastModified(w, modtime);
    NotModified(w);
    return Error();
  }

  std::string sniffed;
  auto type = ContentType(w, name, *file, size, sniffed);
  if (!type) return type.error();
  const std::string content_type(*type);
  SetLastModified(w, modtime);
  w.headers.Set("Accept-Ranges", "bytes");

  RangeRequest ranges;
  if (IsGetOrHead(r) && r.headers.Has("Range") && IfRangeHolds(r, etag, modtime)) {
    ranges = ParseRange(r.headers.Get("Range"), size);
  }
  switch (ranges.outcome) {
    case RangeRequest::kWhole:
      if (!content_type.empty()) w.headers.Set("Content-Type", content_type);
      w.status = 200;
      SetFileBody(w, std::move(file), 0, size);
      return Error();
    case RangeRequest::kUnsatisfiable:
      PlainError(w, 416);
      w.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      return Error();
    case RangeRequest::kPartial:
      break;
  }
  w.status = 206;
  if (ranges.ranges.size() == 1) {
    const ByteRange& one = ranges.ranges.front();
    if (!content_type.empty()) w.headers.Set("Content-Type", content_type);
    w.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", one.start, one.last(), size));
    SetFileBody(w, std::move(file), one.start, one.length);
    return Error();
  }
  // Several ranges: one part each, with its own header, between boundaries.
  const std::string boundary = NewBoundary();
  std::vector<FilePiece> pieces;
  pieces.reserve(ranges.ranges.size() + 1);
  for (const ByteRange& br : ranges.ranges) {
    std::string head = fmt::format("\r\n--{}\r\n", boundary);
    if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
    head += fmt::format("Content-Range: bytes {}-{}/{}\r\n\r\n", br.start, br.last(), size);
    pieces.push_back({std::move(head), br.start, br.length});
  }
  pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary), 0, 0});
  w.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.body.clear();
  w.stream_length = FilePiecesLength(pieces);
  w.stream = FilePiecesSource(std::move(file), std::move(pieces));
  return Error();
}

}  // namespace zelvora::http
