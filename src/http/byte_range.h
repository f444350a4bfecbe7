// The Range request header for byte ranges: what part of a representation of
// a known size a request asks for. Built so that a hostile header costs at
// most linear work in its length and yields a bounded answer: more than
// kMaxRanges ranges are not served as ranges at all, and overlapping or
// adjacent ranges are merged, so the parts never add up to more than the
// representation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zelvora::http {

// A header asking for more ranges than this is ignored (the whole
// representation is sent).
inline constexpr size_t kMaxRanges = 100;

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;

  int64_t last() const { return start + length - 1; }
  bool operator==(const ByteRange&) const = default;
};

struct RangeRequest {
  enum Outcome {
    // Send the whole representation: a unit other than bytes, no "=", an
    // empty representation, or more than kMaxRanges ranges.
    kWhole,
    // 416: the header is not a valid byte-ranges specifier, or none of its
    // ranges overlaps the representation.
    kUnsatisfiable,
    // 206 with ranges.
    kPartial,
  };
  Outcome outcome = kWhole;
  // For kPartial: at least one range, none overlapping or touching another,
  // in the order the request named them (a merged range takes the place of
  // its first member).
  std::vector<ByteRange> ranges;
};

// Reads a Range header value ("bytes=0-99,-100") against a representation of
// size bytes. The unit compares without regard to case; blanks and tabs may
// stand around each range and its dash (as common servers accept), and empty
// list elements are skipped. A first
// position past the last one, a sign, or any other text makes the header
// invalid. A last position beyond the end, or a suffix longer than the
// representation, is cut to the end; numbers too large for 64 bits count as
// beyond the end.
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace zelvora::http
