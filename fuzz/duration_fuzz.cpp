// Duration text: a parsed duration printed and parsed again is the same
// duration and prints the same; a text of whole numbers and units is worth
// exactly the sum of its terms, and is refused when that sum leaves 64 bits.
#include <optional>

#include "base/duration.h"
#include "fuzz.h"

namespace {

using zelvora::fuzz::Show;

// The exact value of a text of whole numbers and units ("1h30m", "-5s"), in
// 128 bits; nullopt for any other text (fractions, a bare "0", bad units).
// too_big is set when the magnitude passes 2^64 in any term or the sum.
std::optional<__int128> Reference(std::string_view s, bool& too_big) {
  too_big = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr __int128 kHuge = static_cast<__int128>(1) << 70;
  __int128 total = 0;
  while (!s.empty()) {
    size_t i = 0;
    __int128 v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + (s[i] - '0');
      if (v > kHuge) v = kHuge;
    }
    if (i == 0) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    __int128 scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") scale = 1000;
    else if (unit == "ms") scale = 1000000;
    else if (unit == "s") scale = 1000000000;
    else if (unit == "m") scale = 60LL * 1000000000;
    else if (unit == "h") scale = 3600LL * 1000000000;
    else return std::nullopt;
    total += v * scale;
    if (total > kHuge) total = kHuge;
  }
  too_big = total > kHuge / 2;
  return neg ? -total : total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  const std::string_view text = fuzz::Text(data, size);
  auto d = ParseDuration(text);
  if (d) {
    const std::string printed = FormatDuration(*d);
    auto again = ParseDuration(printed);
    FUZZ_RULE(again.has_value() && *again == *d,
              Show(text) + " printed as " + Show(printed) + " which does not parse back to the same duration");
    FUZZ_RULE(FormatDuration(*again) == printed, Show(printed) + " prints differently after a round trip");
  }
  bool too_big = false;
  if (auto want = Reference(text, too_big)) {
    const __int128 lo = -(static_cast<__int128>(1) << 63), hi = (static_cast<__int128>(1) << 63) - 1;
    if (too_big || *want < lo || *want > hi) {
      FUZZ_RULE(!d.has_value(), Show(text) + " is beyond 64 bits but was read as " + FormatDuration(*d));
    } else {
      FUZZ_RULE(d.has_value(), Show(text) + " is a valid duration but was refused: " + d.error().text());
      FUZZ_RULE(static_cast<__int128>(d->count()) == *want,
                Show(text) + " was read as " + FormatDuration(*d) + ", not the sum of its terms");
    }
  }
  return 0;
}
