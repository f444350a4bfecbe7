// Request signing: the signature every client computes over a request and the
// limits of the server's check (Server::verify). Pure functions.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvora::api {

// The most body bytes the signature check reads; a longer body is refused.
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// How far a request's timestamp may be from the server's clock.
inline constexpr std::chrono::seconds kSignatureWindow{300};

// The signature of a request: HMAC-SHA256 keyed with the secret over
// method "\n" target "\n" timestamp "\n" hex(SHA-256(body)), as 64 lower-case
// hexadecimal characters. Clients compute the same value.
std::string Signature(std::string_view secret, std::string_view method, std::string_view target, int64_t timestamp,
                      std::string_view body);

// Outcome of the signature check; reason is empty when accepted.
struct Verdict {
  std::string reason;
  bool accepted = false;
};

// What a request's header gives the rest of the signature check once the
// steps that need no body have passed.
struct SignedHeader {
  using Mac = std::array<unsigned char, 32>;
  int64_t timestamp = 0;
  Mac given{};
};

}  // namespace zelvora::api
