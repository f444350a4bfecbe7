// Request signing: the signature a client computes and the server's check.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <variant>

#include <fmt/format.h>

#include "api/server.h"
#include "base/strings.h"

namespace zelvora::api {
namespace {

using Mac = SignedHeader::Mac;

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The given signature as 32 bytes; nullopt unless it is exactly 64
// hexadecimal digits of either case.
std::optional<Mac> DecodeSignature(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  Mac out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

Mac ComputeMac(std::string_view secret, std::string_view method, std::string_view target, int64_t timestamp,
               std::string_view body) {
  static const unsigned char kNoBytes[1] = {0};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(body.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  std::string msg;
  msg.reserve(method.size() + target.size() + 96);
  msg.append(method).append("\n").append(target).append("\n");
  msg.append(fmt::format("{}", timestamp)).append("\n").append(Hex(digest, sizeof digest));
  Mac mac{};
  unsigned int len = 0;
  const void* key = secret.empty() ? static_cast<const void*>(kNoBytes) : secret.data();
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac.data(), &len);
  return mac;
}

}  // namespace

std::string Signature(std::string_view secret, std::string_view method, std::string_view target, int64_t timestamp,
                      std::string_view body) {
  Mac mac = ComputeMac(secret, method, target, timestamp, body);
  return Hex(mac.data(), mac.size());
}

std::variant<SignedHeader, Verdict> Server::verifyHeader(const http::Request& r) const {
  auto refuse = [](std::string reason) { return Verdict{std::move(reason), false}; };
  std::string_view ts_text = r.headers.Get("X-ZV-Timestamp");
  if (ts_text.empty()) return refuse("zaman damgası başlığı yok");
  auto ts = ParseInt64(ts_text);
  if (!ts) return refuse("zaman damgası sayı değil");

  // Both sides in nanoseconds, wide enough for any int64 second count.
  const __int128 now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  const __int128 diff = now_ns - static_cast<__int128>(*ts) * 1'000'000'000;
  const __int128 window = static_cast<__int128>(kSignatureWindow.count()) * 1'000'000'000;
  if (diff > window || diff < -window) return refuse("zaman damgası penceresi dışında");

  std::string_view sig_text = r.headers.Get("X-ZV-Signature");
  if (sig_text.empty()) return refuse("imza başlığı yok");
  auto given = DecodeSignature(sig_text);
  if (!given) return refuse("imza hex değil");
  return SignedHeader{*ts, *given};
}

Verdict Server::verify(const http::Request& r) const {
  auto head = verifyHeader(r);
  if (auto* refused = std::get_if<Verdict>(&head)) return *refused;
  const auto& [ts, given] = std::get<SignedHeader>(head);

  if (r.body_error || r.body.size() > kMaxBodyBytes) return Verdict{"istek gövdesi okunamadı", false};

  // The target as the URL re-encodes it, and the raw target of the request
  // line when that differs; every candidate is computed and compared in full.
  std::string canonical = r.url.RequestURI();
  bool match = false;
  auto check = [&](std::string_view target) {
    Mac want = ComputeMac(secret_, r.method, target, ts, r.body);
    match |= CRYPTO_memcmp(want.data(), given.data(), want.size()) == 0;
  };
  check(canonical);
  if (!r.target.empty() && r.target != canonical) check(r.target);
  if (match) return Verdict{"", true};
  return Verdict{"imza uyuşmuyor", false};
}

}  // namespace zelvora::api
