// Relative paths of the archive: a normal path never holds an empty, "." or
// ".." segment, a backslash, a NUL, a drive letter or white space at an end,
// and normalising it again changes nothing; a folder entry that ReachableName
// accepts comes back from NormalizeRel unchanged. The platform's lexical
// cleaning is idempotent and RelPath's answer joined to its base leads to the
// target.
#include "base/strings.h"
#include "fuzz.h"
#include "index/path.h"
#include "platform/path.h"

namespace {

using zelvora::fuzz::Show;

void CheckNormal(std::string_view in, const std::string& n) {
  FUZZ_RULE(n.find('\\') == std::string::npos && n.find('\0') == std::string::npos,
            Show(in) + " normalised to " + Show(n));
  FUZZ_RULE(n.empty() || (n.front() != '/' && n.back() != '/'), Show(in) + " normalised to " + Show(n));
  FUZZ_RULE(!(n.size() >= 2 && n[1] == ':'), Show(in) + " normalised to a drive path " + Show(n));
  FUZZ_RULE(zelvora::TrimSpace(n).size() == n.size(), Show(in) + " normalised with white space at an end: " + Show(n));
  size_t start = 0;
  while (!n.empty() && start <= n.size()) {
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    const std::string_view seg = std::string_view(n).substr(start, end - start);
    FUZZ_RULE(!seg.empty() && seg != "." && seg != "..",
              Show(in) + " normalised to " + Show(n) + " with the segment " + Show(seg));
    start = end + 1;
  }
  auto again = zelvora::index::NormalizeRel(n);
  FUZZ_RULE(again.has_value() && *again == n,
            Show(in) + " normalised to " + Show(n) + ", which normalises to " +
                (again ? Show(*again) : "an error: " + again.error().text()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  const std::string_view text = fuzz::Text(data, size);

  if (auto n = index::NormalizeRel(text)) CheckNormal(text, *n);

  // A folder entry's name, at the top of a root and one folder down.
  if (text.find('/') == std::string_view::npos && text != "." && text != "..") {
    if (index::ReachableName(text, true)) {
      auto n = index::NormalizeRel(text);
      FUZZ_RULE(n.has_value() && *n == text, Show(text) + " is reachable at the top but normalises to " +
                                                 (n ? Show(*n) : "an error: " + n.error().text()));
    }
    if (index::ReachableName(text, false)) {
      const std::string path = "a/" + std::string(text);
      auto n = index::NormalizeRel(path);
      FUZZ_RULE(n.has_value() && *n == path, Show(path) + " is reachable below a folder but normalises to " +
                                                 (n ? Show(*n) : "an error: " + n.error().text()));
    }
  }

  const std::string clean = platform::CleanPath(text);
  FUZZ_RULE(platform::CleanPath(clean) == clean, Show(text) + " cleans to " + Show(clean) + ", which is not clean");
  if (platform::IsAbsPath(clean)) {
    const bool dotdot = clean == "/.." || clean.starts_with("/../") || clean.ends_with("/..") ||
                        clean.find("/../") != std::string::npos;
    FUZZ_RULE(!dotdot,
              Show(text) + " cleans to an absolute path with '..': " + Show(clean));
  }

  // Two paths: the text up to the first newline and the rest.
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    const std::string_view base = text.substr(0, nl), target = text.substr(nl + 1);
    if (auto rel = platform::RelPath(base, target)) {
      const std::string joined = platform::JoinPath(platform::CleanPath(base), *rel);
      FUZZ_RULE(platform::CleanPath(joined) == platform::CleanPath(target),
                "RelPath(" + Show(base) + ", " + Show(target) + ") = " + Show(*rel) + " leads to " + Show(joined));
    }
  }
  return 0;
}
