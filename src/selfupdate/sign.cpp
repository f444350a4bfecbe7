/*
 * Makes and reads Ed25519 secrets and uses them to sign release manifests. A secret travels as 32
 * raw bytes from GenerateSecret or ParseSecret; PublicKeyOf and SignEd25519 each build a
 * short-lived OpenSSL key from it through privateKey. SignManifest must run once the signed fields
 * are final, and ManifestJSON after it, since the JSON carries whatever Signature holds at that
 * moment.
 */
#include "selfupdate/sign.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"

namespace zelvora::selfupdate {

namespace {

constexpr size_t kSecretBytes = 32;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Checks the length first, so that a wrong size gets its own message. The returned pointer owns
// the key and frees it with EVP_PKEY_free.
Result<PKey> privateKey(const KeyBytes& secret) {
  if (secret.size() != kSecretBytes) return Fail(Error::New("gizli anahtar 32 bayt olmalı"));
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()), EVP_PKEY_free);
  if (!key) return Fail(Error::New("gizli anahtar kullanılamıyor"));
  return key;
}

}  // namespace

Result<KeyBytes> GenerateSecret() {
  KeyBytes secret(kSecretBytes);
  // RAND_bytes reports success only with 1; on any other result the buffer is dropped, not
  // returned.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return Fail(Error::New("rastgele bayt üretilemedi"));
  return secret;
}

Result<KeyBytes> ParseSecret(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // Hexadecimal is tried first and counts only when it gives exactly 32 bytes; any other text must
  // begin like a PEM block.
  if (auto hex = HexDecode(t); hex && hex->size() == kSecretBytes) return *hex;
  if (!t.starts_with("-----BEGIN")) return Fail(Error::New("gizli anahtar 64 onaltılık basamak ya da PEM olmalı"));
  // The BIO reads straight from the caller's text without copying it, and gets the length because
  // a string_view need not end in a zero byte.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(t.data(), static_cast<int>(t.size())), BIO_free);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // PEM_read_bio_PrivateKey also accepts other key types, such as RSA, so the type is checked
  // before the raw bytes are taken.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Fail(Error::New("PEM bir Ed25519 gizli anahtarı değil"));
  KeyBytes secret(kSecretBytes);
  size_t n = secret.size();
  // n goes in as the buffer's capacity and comes back as the length written.
  if (EVP_PKEY_get_raw_private_key(key.get(), secret.data(), &n) != 1 || n != kSecretBytes) {
    return Fail(Error::New("PEM anahtarı okunamadı"));
  }
  return secret;
}

Result<KeyBytes> PublicKeyOf(const KeyBytes& secret) {
  auto key = privateKey(secret);
  if (!key) return Fail(key.error());
  KeyBytes pub(32);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), pub.data(), &n) != 1 || n != pub.size()) {
    return Fail(Error::New("genel anahtar çıkarılamadı"));
  }
  return pub;
}

Result<std::vector<unsigned char>> SignEd25519(const KeyBytes& secret, std::string_view message) {
  auto key = privateKey(secret);
  if (!key) return Fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<unsigned char> sig(64);
  size_t n = sig.size();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message goes
  // in one EVP_DigestSign call, as OpenSSL has no piecewise signing for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      n != sig.size()) {
    return Fail(Error::New("imzalanamadı"));
  }
  return sig;
}

// Signature is assigned only after signing succeeded, so a failure leaves the manifest as it was.
Error SignManifest(Manifest& m, const KeyBytes& secret) {
  auto sig = SignEd25519(secret, CanonicalBody(m));
  if (!sig) return sig.error();
  m.Signature = Base64Encode(*sig);
  return Error();
}

std::string ManifestJSON(const Manifest& m) {
  JSONWriter w;
  w.BeginObject();
  w.Key("version").String(m.Version);
  w.Key("url").String(m.URL);
  w.Key("sha256").String(m.SHA256);
  w.Key("signature").String(m.Signature);
  if (!m.Notes.empty()) w.Key("notes").String(m.Notes);
  if (!m.MinUpgradableFrom.empty()) w.Key("min_upgradable_from").String(m.MinUpgradableFrom);
  if (!m.Channel.empty()) w.Key("channel").String(m.Channel);
  w.EndObject();
  return w.Take();
}

}  // namespace zelvora::selfupdate
