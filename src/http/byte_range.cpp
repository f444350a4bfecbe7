/*
 * Turns a Range header value and a known size into an outcome and a list of absolute byte ranges.
 * Each comma-separated element is parsed without regard to the size, then clipped against it and
 * held as a half-open interval, and the survivors are merged at the end. A malformed element
 * rejects the whole header, while a well-formed one that lies past the end is only dropped.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <limits>

#include "base/strings.h"
#include "http/types.h"

namespace zelvora::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One or more digits; a value beyond int64 saturates (it lies past any end).
bool ParseDigits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // The test comes before the multiplication, so nothing overflows. With out at
    // 922337203685477580, a 7 gives exactly kMax, while an 8 exceeds the limit and gives kMax too;
    // later characters keep it there but must still be digits.
    out = out > (kMax - d) / 10 ? kMax : out * 10 + d;
  }
  return true;
}

struct RangeBounds {
  bool suffix = false;
  int64_t first = 0;  // or the suffix length
  int64_t last = -1;  // -1: open to the end
};

bool ParseBounds(std::string_view s, RangeBounds& bounds) {
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view first = TrimBlanks(s.substr(0, dash));
  std::string_view last = TrimBlanks(s.substr(dash + 1));
  if (first.empty()) {
    bounds.suffix = true;
    return ParseDigits(last, bounds.first);
  }
  if (!ParseDigits(first, bounds.first)) return false;
  if (last.empty()) return true;
  return ParseDigits(last, bounds.last) && bounds.last >= bounds.first;
}

struct Placed {
  int64_t start;
  int64_t end;  // one past the last byte
  size_t order;
};

// Merges overlapping and adjacent ranges, then puts the results back in
// request order.
std::vector<ByteRange> Coalesce(std::vector<Placed> in) {
  std::sort(in.begin(), in.end(), [](const Placed& a, const Placed& b) { return a.start < b.start; });
  std::vector<Placed> merged;
  for (const Placed& p : in) {
    // Ends are exclusive, so touching ranges join under <=: 0-4 and 5-9 are [0,5) and [5,10) and
    // become [0,10).
    if (!merged.empty() && p.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, p.end);
      merged.back().order = std::min(merged.back().order, p.order);
    } else {
      merged.push_back(p);
    }
  }
  std::sort(merged.begin(), merged.end(), [](const Placed& a, const Placed& b) { return a.order < b.order; });
  std::vector<ByteRange> out;
  out.reserve(merged.size());
  for (const Placed& p : merged) out.push_back({p.start, p.end - p.start});
  return out;
}

}  // namespace

RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest req;
  header = TrimBlanks(header);
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFold(header.substr(0, eq), "bytes") || size <= 0) return req;

  std::vector<Placed> satisfiable;
  size_t count = 0;
  std::string_view rest = header.substr(eq + 1);
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view element = TrimBlanks(rest.substr(0, comma));
    if (!element.empty()) {
      // Elements past the end count too, and ranges gathered so far are discarded.
      if (++count > kMaxRanges) return RangeRequest{};
      RangeBounds bounds;
      if (!ParseBounds(element, bounds)) return RangeRequest{RangeRequest::kUnsatisfiable, {}};
      if (bounds.suffix) {
        // With size 1000, -100 gives [900,1000) and -5000 gives [0,1000). A suffix of 0 parses but
        // selects nothing, so alone it ends as kUnsatisfiable.
        if (bounds.first > 0) satisfiable.push_back({size - std::min(bounds.first, size), size, count});
      } else if (bounds.first < size) {
        // The comparison with size precedes the + 1, so a saturated last position cannot overflow.
        int64_t end = bounds.last < 0 || bounds.last >= size ? size : bounds.last + 1;
        satisfiable.push_back({bounds.first, end, count});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (count == 0 || satisfiable.empty()) return RangeRequest{RangeRequest::kUnsatisfiable, {}};
  req.outcome = RangeRequest::kPartial;
  req.ranges = Coalesce(std::move(satisfiable));
  return req;
}

}  // namespace zelvora::http
