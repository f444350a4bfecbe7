// The configuration file. Whatever the bytes, parsing and validating end with
// a configuration or an error; no message and no summary shows the API secret
// or the tunnel token; an integer setting is read exactly as its text says
// (an optional sign then decimal digits, or 0x / 0o digits, within 64 bits)
// and any other text is refused.
#include <optional>

#include "config/config.h"
#include "fuzz.h"

namespace {

using zelvora::fuzz::Show;

constexpr std::string_view kSecret = "zvGizliAnahtar42";
constexpr std::string_view kToken = "zvTunelJetonu77";

// The integer a setting's text stands for, or nullopt when it is none.
std::optional<int64_t> ReferenceInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > (static_cast<__int128>(1) << 64)) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(v);
}

void CheckNoSecret(std::string_view doc, std::string_view what, std::string_view text) {
  for (std::string_view secret : {kSecret, kToken}) {
    FUZZ_RULE(text.find(secret) == std::string_view::npos,
              std::string(what) + " shows a secret: " + Show(text) + "\n  file: " + Show(doc));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange(0, 2);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  if (mode == 1) {
    // An integer setting: only texts of the characters numbers are written with.
    if (rest.empty() || rest.find_first_not_of("0123456789abcdefABCDEFxo+-") != std::string::npos) return 0;
    const std::string doc = "scan:\n  initial_workers: " + rest + "\n";
    auto c = config::Parse(doc);
    const auto want = ReferenceInt(rest);
    if (want) {
      FUZZ_RULE(c.has_value(), Show(rest) + " is an integer but was refused: " + c.error().text());
      FUZZ_RULE(c->Scan.InitialWorkers == *want,
                Show(rest) + " was read as " + std::to_string(c->Scan.InitialWorkers));
    } else {
      FUZZ_RULE(!c.has_value(), Show(rest) + " is no integer but was read as " +
                                    std::to_string(c->Scan.InitialWorkers));
    }
    return 0;
  }

  // The whole file, or one whose first lines set both secrets.
  if (rest.find("zvGizli") != std::string::npos || rest.find("zvTunel") != std::string::npos) return 0;
  const std::string doc = mode == 0 ? rest
                                    : "api_secret: " + std::string(kSecret) + "\ntunnel:\n  token: " +
                                          std::string(kToken) + "\n" + rest;
  auto c = config::Parse(doc);
  if (!c) {
    CheckNoSecret(doc, "the parse error", c.error().text());
    return 0;
  }
  c->ApplyEnv([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  CheckNoSecret(doc, "the summary", c->LogSummary());
  if (Error err = c->Validate()) CheckNoSecret(doc, "the validation error", err.text());
  (void)c->CleanupInterval();
  (void)c->CleanupMinAge();
  (void)c->UpdateInterval();
  return 0;
}
