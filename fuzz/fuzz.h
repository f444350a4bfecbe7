// What every fuzz target shares: the input as text and the check of a rule,
// which prints the rule and what broke it, then aborts so that libFuzzer keeps
// the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

namespace zelvora::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text with every byte outside printable ASCII as \xNN, for messages.
inline std::string Show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

[[noreturn]] inline void Broken(const char* rule, const char* file, int line, const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: rule broken: %s\n  %s\n", file, line, rule, detail.c_str());
  std::abort();
}

}  // namespace zelvora::fuzz

// Checks a rule of the parser under test; detail is evaluated only when it breaks.
#define FUZZ_RULE(cond, detail)                                                      \
  do {                                                                               \
    if (!(cond)) ::zelvora::fuzz::Broken(#cond, __FILE__, __LINE__, (detail));       \
  } while (0)
