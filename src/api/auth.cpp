#include "api/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <string>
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

// HMAC-SHA256 with a key kept per thread: the key's inner and outer pads
// are hashed once, not on every request, and the algorithms are looked up
// once instead of by name each time.
class KeyedMac {
 public:
  ~KeyedMac() { reset(); }
  bool mac(std::string_view key, std::string_view msg, Mac& out) {
    if (ctx_ == nullptr || key.size() != key_.size() || CRYPTO_memcmp(key.data(), key_.data(), key.size()) != 0) {
      reset();
      static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      if (kHmac == nullptr) return false;
      ctx_ = EVP_MAC_CTX_new(kHmac);
      char digest[] = "SHA256";
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
      static const unsigned char kNoBytes[1] = {0};
      const auto* k = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
      if (ctx_ == nullptr || EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
        reset();
        return false;
      }
      key_.assign(key);
    } else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) {  // the same key again
      reset();
      return false;
    }
    size_t len = 0;
    return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
           EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == out.size();
  }

 private:
  void reset() {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }
  EVP_MAC_CTX* ctx_ = nullptr;
  std::string key_;
};

Mac ComputeMac(std::string_view secret, std::string_view method, std::string_view target, int64_t timestamp,
               std::string_view body) {
  static const unsigned char kNoBytes[1] = {0};
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const auto* data = body.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(body.data());
  if (kSha256 == nullptr || EVP_Digest(data, body.size(), digest, nullptr, kSha256, nullptr) != 1) {
    SHA256(data, body.size(), digest);
  }
  std::string msg;
  msg.reserve(method.size() + target.size() + 96);
  msg.append(method).append("\n").append(target).append("\n");
  fmt::format_to(std::back_inserter(msg), "{}\n", timestamp);
  msg.append(HexEncode(digest));
  Mac mac{};
  thread_local KeyedMac keyed;
  if (!keyed.mac(secret, msg, mac)) {
    unsigned int len = 0;
    const void* key = secret.empty() ? static_cast<const void*>(kNoBytes) : secret.data();
    HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), mac.data(), &len);
  }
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
