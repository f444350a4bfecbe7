/*
 * Splits request targets into URL parts, puts them back together, and handles percent-encoding,
 * query strings and path cleaning. ParseRequestURI cuts off the scheme, then the query, then the
 * authority, and hands what is left to SetPath, which stores the decoded path and, where needed,
 * the sent spelling. EscapedPath picks between those two forms, and both RequestURI and String
 * build on it. Escape and Unescape do the byte work for all of them, with a Mode choosing the
 * rules.
 */
#include "http/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace zelvora::http {
namespace {

enum class Mode { kPath, kSegment, kQuery };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Reserved characters depend on the place. A whole path keeps its '/' but not '?', which
      // would begin the query; a single segment must also hide '/', so "a/b" becomes "a%2Fb".
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kQuery: return true;
      }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the table index within 0 to 15. Non-ASCII text is escaped byte by byte,
  // and a space gives "%20" in every mode.
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string, so "%4" at the end fails just as "%zz" does.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(Error::New(fmt::format("invalid URL escape {}", Quote(bad))));
      }
      // For "%2F" this is 2 * 16 + 15 = 47, a '/'. The output is not scanned again, so "%252F"
      // decodes to "%2F" and no further.
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQuery) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// True when s may stand as the sent form of a path: every byte is allowed
// unescaped in a path, or is a sub-delimiter, a bracket or a '%'.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  // The sent form is kept only if re-escaping would lose it. "/a%20b" round-trips and leaves
  // raw_path empty; "/a%2Fb" decodes to "/a/b", which escapes to itself, so the original is
  // stored.
  if (Escape(u.path, Mode::kPath) == p) {
    u.raw_path.clear();
  } else {
    u.raw_path = std::string(p);
  }
  return {};
}

}  // namespace

std::string URL::EscapedPath() const {
  // raw_path counts only while it still decodes to path. Code that changes path alone therefore
  // gets a fresh encoding, not the stale one.
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  // Escape would turn the asterisk into "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string out;
  if (opaque.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else {
    // An opaque part starting with "//" needs the scheme in front, or it would read as a path.
    out = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out = scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty()) out += "//" + host;
    std::string p = EscapedPath();
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  // Rejects raw control bytes before any part is stored. Escaped ones such as "%0A" pass here and
  // appear decoded in path.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("net/url: invalid control character in URL"));
  }
  if (raw.empty()) return Fail(Error::New("empty url"));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  // The scheme: letters, then letters, digits, + - . up to a colon.
  std::string_view rest = raw;
  // A '/' ends the scan at once, so the colon in "/a:b" is not taken for a scheme. A leading
  // digit, '+', '-' or '.' also means no scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      u.scheme = std::string(raw.substr(0, i));
      std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, as in "mailto:x", the rest becomes opaque and no path is set. Without one,
  // "example.com/x" is an error.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    return Fail(Error::New("invalid URI for request"));
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // User information up to the last '@' is dropped and not stored.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    u.host = std::string(authority);
  }
  if (Error err = SetPath(u, rest)) return Fail(err);
  return u;
}

std::string EscapePath(std::string_view path) { return Escape(path, Mode::kPath); }
std::string PathEscape(std::string_view segment) { return Escape(segment, Mode::kSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPath); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQuery); }

std::string Values::Get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    if (k == name) return v;
  }
  return "";
}

bool Values::Has(std::string_view name) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& kv) { return kv.first == name; });
}

Values ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    std::string_view item = raw;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      item = raw.substr(0, amp);
      raw = raw.substr(amp + 1);
    } else {
      raw = {};
    }
    // A bad item is skipped and the rest still count: "a=1&b;c=2&d" yields a as "1" and d as an
    // empty value.
    if (item.find(';') != std::string_view::npos) continue;
    if (item.empty()) continue;
    std::string_view key = item, value;
    // Splits at the first '=' only, so "a=b=c" gives the value "b=c". Decoding comes after the
    // splits, which lets an escaped '&' or '=' be part of a key or value.
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return Values(std::move(pairs));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // The segments below are views into this string, so it must outlive them. Nothing is decoded
  // here: "%2e%2e" counts as an ordinary segment.
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  // Lexical clean of a rooted path: drop empty and "." segments, let ".."
  // remove the segment before it and stop at the root.
  std::vector<std::string_view> segs;
  std::string_view rest = rooted;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // A trailing slash survives cleaning, so "a/./b//../c/" becomes "/a/c/". The root already ends
  // in one and must not become "//".
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace zelvora::http
