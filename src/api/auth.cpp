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
#include <mutex>
#include <string>
#include <variant>
#include <vector>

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

// HMAC-SHA256 contexts keyed with the secret in use, lent out for one
// signature at a time: the key's inner and outer pads are hashed once per
// context, not on every request, and the algorithm is looked up once instead
// of by name each time. The contexts belong to the pool, not to threads: with
// the Windows toolchain (mingw-w64's emulated TLS over winpthreads) a
// thread_local object's storage is already freed when its destructor runs
// at the thread's end, so a per-thread context was freed through a pointer
// read from freed memory (the crash of a handler thread as the service
// stopped).
//
// Take and Give may be called from any thread; mu_ guards the key and the
// idle contexts.
class MacPool {
 public:
  // A context keyed with key, ready for its update; nullptr when OpenSSL
  // fails.
  EVP_MAC_CTX* Take(std::string_view key) {
    EVP_MAC_CTX* ctx = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty() && sameKey(key)) {
        ctx = idle_.back();
        idle_.pop_back();
      }
    }
    if (ctx != nullptr) {
      if (EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1) return ctx;  // the same key again
      EVP_MAC_CTX_free(ctx);
    }
    return keyed(key);
  }

  // Hands ctx (keyed with key) back. A key other than the pool's replaces
  // it: the idle contexts of the old key are freed.
  void Give(std::string_view key, EVP_MAC_CTX* ctx) {
    std::vector<EVP_MAC_CTX*> stale;
    {
      std::lock_guard lk(mu_);
      if (!sameKey(key)) {
        stale.swap(idle_);
        OPENSSL_cleanse(key_.data(), key_.size());
        key_.assign(key);
      }
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(ctx);
        ctx = nullptr;
      }
    }
    for (EVP_MAC_CTX* c : stale) EVP_MAC_CTX_free(c);
    EVP_MAC_CTX_free(ctx);
  }

 private:
  // More than the handler threads that sign at once is never needed.
  static constexpr size_t kMaxIdle = 64;

  // Under mu_.
  bool sameKey(std::string_view key) const {
    return key.size() == key_.size() && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
  }

  static EVP_MAC_CTX* keyed(std::string_view key) {
    static EVP_MAC* const kHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (kHmac == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(kHmac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    static const unsigned char kNoBytes[1] = {0};
    const auto* k = key.empty() ? kNoBytes : reinterpret_cast<const unsigned char*>(key.data());
    if (ctx == nullptr || EVP_MAC_init(ctx, k, key.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  std::mutex mu_;
  std::string key_;                 // guarded by mu_
  std::vector<EVP_MAC_CTX*> idle_;  // keyed with key_; guarded by mu_
};

// The MAC of msg under key with a pooled context; false when OpenSSL fails.
bool pooledMac(std::string_view key, std::string_view msg, Mac& out) {
  // Never destroyed: a context freed after OpenSSL's own clean-up at exit
  // would call into released providers.
  static MacPool* const pool = new MacPool;
  EVP_MAC_CTX* ctx = pool->Take(key);
  if (ctx == nullptr) return false;
  size_t len = 0;
  const bool ok = EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  if (ok) {
    pool->Give(key, ctx);
  } else {
    EVP_MAC_CTX_free(ctx);
  }
  return ok;
}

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
  if (!pooledMac(secret, msg, mac)) {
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
