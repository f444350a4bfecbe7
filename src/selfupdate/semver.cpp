/*
 * Turns version texts into Version values and orders them. ParseVersion peels the text from the
 * outside in: blanks, one leading "v", build metadata, the pre-release part, and last the three
 * numbers. Version::Compare works on the parsed fields and leaves each pre-release pair to
 * cmpPreField, while CompareVersions joins parsing and ordering for callers that hold plain texts.
 * No state is kept between calls.
 */
#include "selfupdate/semver.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

namespace {

// Compares instead of subtracting, since a difference of two 64-bit numbers can overflow.
int sign(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Empty parts are kept: "1..3" gives "1", "" and "3", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);  // "V1.2.3" stays and fails as a number
  if (s.empty()) return Fail(kindError(ErrBadVersion, "boş"));
  auto failure = [&](std::string_view what) {
    return Fail(Error::WithCause(fmt::format("{} ({}): {}", ErrBadVersion.text(), Quote(text), what), ErrBadVersion));
  };
  // Inside the text a blank or a control byte belongs to no part: "1.0.0-rc.1 +b"
  // would otherwise keep the field "1 " and order it above "rc.2".
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return failure("boşluk ya da denetim karakteri içeremez");
  }
  // Build metadata follows a "+"; a leading "+" is the sign of the major number.
  if (const size_t plus = s.find('+', 1); plus != std::string_view::npos) s = s.substr(0, plus);

  Version v;
  std::string_view core = s;
  // The first dash decides, so "1.0.0-rc-2" has the single field "rc-2". Metadata must be cut
  // before this, or the dash in "1.0.0+a-b" would start a pre-release.
  if (const size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    const std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return failure("önsürüm etiketi boş");
    v.Pre = split(pre, '.');
  }
  const std::vector<std::string> parts = split(core, '.');
  if (parts.size() != 3) return failure("MAJOR.MINOR.PATCH bekleniyor");
  int64_t* fields[] = {&v.Major, &v.Minor, &v.Patch};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& part = parts[i];
    const std::optional<int64_t> n = ParseInt64(part);
    // A lone "0" passes, but "1.02.3" fails at "02", because a longer part may not start with a
    // zero.
    if (!n || *n < 0 || (part.size() > 1 && part[0] == '0')) return failure(fmt::format("{} sayı değil", Quote(part)));
    *fields[i] = *n;
  }
  return v;
}

// Numbers go by value, so "2" is below "10"; "rc10" is below "rc2", because text is compared byte
// by byte and '1' comes before '2'.
int cmpPreField(std::string_view a, std::string_view b) {
  const std::optional<int64_t> na = ParseInt64(a), nb = ParseInt64(b);
  if (na && nb) return sign(*na, *nb);
  if (na) return -1;
  if (nb) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Version::Compare(const Version& o) const {
  if (int c = sign(Major, o.Major)) return c;
  if (int c = sign(Minor, o.Minor)) return c;
  if (int c = sign(Patch, o.Patch)) return c;
  // With equal numbers, an empty list wins: 1.0.0 is above 1.0.0-rc.1, and two releases are equal.
  if (Pre.empty() || o.Pre.empty()) return Pre.empty() == o.Pre.empty() ? 0 : (Pre.empty() ? 1 : -1);
  for (size_t i = 0; i < Pre.size() && i < o.Pre.size(); ++i) {
    if (int c = cmpPreField(Pre[i], o.Pre[i])) return c;
  }
  // Reached when all shared fields are equal: "rc.1" is then below "rc.1.1", with two fields
  // against three.
  return sign(static_cast<int64_t>(Pre.size()), static_cast<int64_t>(o.Pre.size()));
}

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", Major, Minor, Patch);
  if (!Pre.empty()) s += "-" + Join(Pre, ".");
  return s;
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  if (!va) return Fail(va.error());
  auto vb = ParseVersion(b);
  if (!vb) return Fail(vb.error());
  return va->Compare(*vb);
}

}  // namespace zelvora::selfupdate
