// Release versions: a parsed version printed and parsed again is the same
// version (same precedence, same text); precedence is a total order:
// reflexive, antisymmetric and transitive over any three versions.
#include <vector>

#include "fuzz.h"
#include "selfupdate/errors.h"
#include "selfupdate/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  using namespace zelvora::selfupdate;
  using fuzz::Show;
  const std::string_view text = fuzz::Text(data, size);
  std::vector<std::string_view> texts;
  // Takes at most three lines, enough for one transitivity check; text after the third newline is
  // ignored. Empty input still yields one empty text, and "1.0.0\n" yields "1.0.0" and an empty
  // second text.
  for (size_t start = 0; texts.size() < 3;) {
    const size_t nl = text.find('\n', start);
    texts.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<Version> vs;
  for (std::string_view t : texts) {
    auto v = ParseVersion(t);
    // A text that does not parse must fail with ErrBadVersion and is then left out, so vs may hold
    // fewer than three versions, or none.
    if (!v) {
      FUZZ_RULE(Is(v.error(), ErrBadVersion), Show(t) + ": " + v.error().text());
      continue;
    }
    FUZZ_RULE(v->Major >= 0 && v->Minor >= 0 && v->Patch >= 0, Show(t) + " has a negative number");
    const std::string printed = v->String();
    auto again = ParseVersion(printed);
    // Has to hold before the next rule dereferences again.
    FUZZ_RULE(again.has_value(), Show(t) + " prints as " + Show(printed) + ", which does not parse");
    FUZZ_RULE(again->Compare(*v) == 0 && again->String() == printed,
              Show(t) + " prints as " + Show(printed) + ", which reads as another version " + Show(again->String()));
    FUZZ_RULE(v->Compare(*v) == 0, Show(t) + " is not equal to itself");
    vs.push_back(std::move(*v));
  }
  for (size_t i = 0; i < vs.size(); ++i) {
    for (size_t j = 0; j < vs.size(); ++j) {
      // Needs exact negatives, not just opposite signs: 1 against -1 passes, 2 against -1 would
      // not. With i == j it demands 0.
      FUZZ_RULE(vs[i].Compare(vs[j]) == -vs[j].Compare(vs[i]),
                Show(vs[i].String()) + " and " + Show(vs[j].String()) + " compare one-sidedly");
      // Indices may repeat and come in every order, so three versions give 27 triples and need no
      // sorting first.
      for (size_t k = 0; k < vs.size(); ++k) {
        if (vs[i].Compare(vs[j]) <= 0 && vs[j].Compare(vs[k]) <= 0) {
          FUZZ_RULE(vs[i].Compare(vs[k]) <= 0, Show(vs[i].String()) + " <= " + Show(vs[j].String()) + " <= " +
                                                   Show(vs[k].String()) + " but not the first <= the last");
        }
      }
    }
  }
  return 0;
}
