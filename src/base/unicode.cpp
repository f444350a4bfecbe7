/*
 * Answers questions about single code points by binary search in constant tables. The included
 * tables use the two structs declared before them, so the include must stay after those and inside
 * the namespace. The searches give right answers only if ranges are sorted and do not overlap, and
 * mappings are sorted by rune.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zelvora {

namespace {

struct RuneRange {
  uint32_t first, last;
};
struct RuneFold {
  uint32_t rune, folded;
};

#include "base/unicode_tables.inc"

template <size_t N>
bool inRanges(const RuneRange (&ranges)[N], char32_t r) {
  // The first range that ends at or after r holds it, if any does.
  const auto* it = std::lower_bound(std::begin(ranges), std::end(ranges), static_cast<uint32_t>(r),
                                    [](const RuneRange& range, uint32_t v) { return range.last < v; });
  return it != std::end(ranges) && it->first <= r;
}

template <size_t N>
char32_t mapped(const RuneFold (&map)[N], char32_t r) {
  const auto* it = std::lower_bound(std::begin(map), std::end(map), static_cast<uint32_t>(r),
                                    [](const RuneFold& f, uint32_t v) { return f.rune < v; });
  // For a rune without an entry the search lands on the next larger one or the end, so the match
  // is checked and r returned unchanged otherwise.
  return it != std::end(map) && it->rune == r ? static_cast<char32_t>(it->folded) : r;
}

}  // namespace

bool IsGraphicRune(char32_t r) { return inRanges(kGraphicRanges, r); }

char32_t SimpleFold(char32_t r) { return mapped(kFolds, r); }

bool IsWordRune(char32_t r) { return inRanges(kWordRanges, r); }

char32_t ToLowerRune(char32_t r) {
  // ASCII is answered without a table search.
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  return mapped(kLowers, r);
}

}  // namespace zelvora
