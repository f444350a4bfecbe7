#include "base/duration.h"

#include <cstdint>

namespace zelvora {

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

// Quoting of duration texts in parse errors. Unlike Quote, every byte of a
// non-ASCII or control character is written as \xNN, so the message stays
// plain ASCII whatever the input was.
std::string QuoteDurationText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + QuoteDurationText(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return 0;
}

// Appends (reversed) the fraction of v/10^prec (".25") without trailing zeros
// and without the point when the fraction is zero; returns v/10^prec.
uint64_t FormatFraction(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FormatInt(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(text));

    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      if (v > kLimit / 10) return Fail(InvalidDuration(text));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(InvalidDuration(text));
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the precision of 63 bits are read and ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(InvalidDuration(text));  // ".s", "-.s"

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Fail(Error::New("time: missing unit in duration " + QuoteDurationText(text)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + QuoteDurationText(unit_text) + " in duration " +
                             QuoteDurationText(text)));
    }
    if (v > kLimit / unit) return Fail(InvalidDuration(text));
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: the fraction of an hour is below 3.6e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(InvalidDuration(text));
    }
    // Both terms are at most 2^63, so their sum could wrap past 2^64.
    if (v > kLimit - total) return Fail(InvalidDuration(text));
    total += v;
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));  // 2^63 wraps to the minimum
  if (total > kLimit - 1) return Fail(InvalidDuration(text));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;

  std::string rev;  // built from the end
  if (u < kSec) {
    int prec;
    rev.push_back('s');
    if (u == 0) return "0s";
    if (u < kUs) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMs) {
      prec = 3;
      rev.append("\xb5\xc2");  // U+00B5, reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FormatFraction(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev.push_back('s');
    u = FormatFraction(rev, u, 9);
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace zelvora
