#include "api/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <variant>

#include <fmt/format.h>

#include "api/server.h"
#include "base/hex.h"
#include "base/strings.h"

namespace zelvora::api {
namespace {

using Mac = SignedHeader::Mac;

// The given signature as 32 bytes; nullopt unless it is exactly 64
// hexadecimal digits of either case.
std::optional<Mac> DecodeSignature(std::string_view s) {
  auto bytes = HexDecode(s);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Mac out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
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
  msg.append(fmt::format("{}", timestamp)).append("\n").append(HexEncode(digest));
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
  return HexEncode(mac);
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
