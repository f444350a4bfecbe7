/*
 * Decodes an update manifest, checks its signature and decides whether the running program may
 * take it. ParseManifest reads the JSON and has validateShape check the fields, but says nothing
 * about who signed them. Verify rebuilds the signed text with CanonicalBody and tests it against a
 * key such as DecodePublicKey returns, and Eligible compares channels and versions. These are
 * separate calls sharing no state, so a caller has to run Verify itself before relying on a parsed
 * manifest.
 */
#include "selfupdate/manifest.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/base64.h"
#include "base/build_info.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "selfupdate/semver.h"

namespace zelvora::selfupdate {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

Error invalid(std::string_view what) { return kindError(ErrInvalidManifest, what); }

// A string member of the document: absent and null read as empty, as an
// optional field; any other type is a decoding failure.
Result<std::string> stringField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Error::New(fmt::format("\"{}\" alanı metin değil ({})", key, it->type_name())));
  return it->get<std::string>();
}

}  // namespace

std::string_view EmbeddedPublicKey() { return UpdatePublicKeyText(); }

Result<Manifest> ParseManifest(std::string_view bytes) {
  Manifest m;
  Error decode_err;
  try {
    const nlohmann::json doc = nlohmann::json::parse(bytes);
    if (!doc.is_object()) {
      decode_err = Error::New(fmt::format("belge bir nesne değil ({})", doc.type_name()));
    } else {
      // Members outside this table are ignored, so a manifest with extra ones still parses; the
      // signature does not cover them, as CanonicalBody knows only these seven.
      std::pair<const char*, std::string*> fields[] = {
          {"version", &m.Version}, {"url", &m.URL},     {"sha256", &m.SHA256},
          {"signature", &m.Signature}, {"notes", &m.Notes}, {"min_upgradable_from", &m.MinUpgradableFrom},
          {"channel", &m.Channel},
      };
      for (auto& [key, field] : fields) {
        auto v = stringField(doc, key);
        if (!v) {
          decode_err = v.error();
          break;
        }
        *field = std::move(*v);
      }
    }
  } catch (const std::exception& e) {
    // The JSON library reports malformed text by throwing; here it becomes the same
    // ErrInvalidManifest failure as a wrong type.
    decode_err = Error::New(e.what());
  }
  if (decode_err) return Fail(invalid("JSON çözülemedi: " + decode_err.text()));
  if (Error err = validateShape(m)) return Fail(err);
  return m;
}

Error validateShape(const Manifest& m) {
  if (auto v = ParseVersion(m.Version); !v) return invalid("version: " + v.error().text());
  if (!m.MinUpgradableFrom.empty()) {
    if (auto v = ParseVersion(m.MinUpgradableFrom); !v) return invalid("min_upgradable_from: " + v.error().text());
  }
  const std::string_view digest = TrimSpace(m.SHA256);
  if (digest.size() != 64) return invalid("sha256 64 karakter olmalı");
  if (!HexDecode(digest)) return invalid("sha256 onaltılık değil");
  // Only presence is checked; whether the text decodes to a signature is for Verify to find out.
  if (TrimSpace(m.Signature).empty()) return invalid("signature boş");
  return CheckDownloadURL(m.URL);
}

// The result has to match the signer's text byte for byte, so a change to order, trimming or
// letter case invalidates existing signatures. Digests "AB..." and "ab..." give the same line, and
// an absent field still gives a line with an empty value. The JSON's own layout plays no part.
std::string CanonicalBody(const Manifest& m) {
  const std::string_view trimmed_digest = TrimSpace(m.SHA256);
  // The keys in ascending byte order, "context" among them.
  const std::pair<std::string_view, std::string> lines[] = {
      {"channel", std::string(TrimSpace(m.Channel))},
      {"context", "zelvora-update-manifest"},
      {"min_upgradable_from", std::string(TrimSpace(m.MinUpgradableFrom))},
      {"notes", m.Notes},  // exactly as received
      {"sha256", AsciiLower(trimmed_digest)},
      {"url", std::string(TrimSpace(m.URL))},
      {"version", std::string(TrimSpace(m.Version))},
  };
  std::string body = "zelvora-update/v1\n";
  for (const auto& [key, value] : lines) {
    body += key;
    body += '=';
    body += Quote(value);
    body += '\n';
  }
  return body;
}

bool verifyEd25519(const KeyBytes& key, std::string_view message, const std::vector<unsigned char>& signature) {
  if (key.size() != kKeyBytes || signature.size() != kSignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no digest: the whole message is signed (pure mode).
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; a mismatch gives 0 and other failures may be negative, so the result
  // must not be used as a plain truth value.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Error Verify(const Manifest& m, const KeyBytes& key) {
  // A key of the wrong length, an empty one included, counts as no key at all, before the
  // signature is looked at.
  if (key.size() != kKeyBytes) return ErrNoPublicKey;
  auto sig = Base64Decode(TrimSpace(m.Signature));
  if (!sig || sig->size() != kSignatureBytes) {
    return kindError(ErrBadSignature, "imza alanı okunamadı");
  }
  if (!verifyEd25519(key, CanonicalBody(m), *sig)) return ErrBadSignature;
  return Error();
}

Error CheckDownloadURL(std::string_view url) {
  auto u = ParseURLHost(TrimSpace(url));
  if (!u) return invalid("url okunamadı");
  const std::string scheme = AsciiLower(u->scheme);
  if (scheme == "https") return Error();
  if (scheme == "http") {
    // Plain HTTP is accepted only when the host is this machine itself; elsewhere it is refused as
    // ErrInsecureURL.
    if (isLoopbackHost(u->hostname)) return Error();
    return kindError(ErrInsecureURL, u->host);
  }
  return kindError(ErrInsecureURL, fmt::format("{} şeması kabul edilmiyor", Quote(scheme)));
}

Error Eligible(const Manifest& m, std::string_view running, std::string_view channel) {
  const std::string_view mine = TrimSpace(channel), theirs = TrimSpace(m.Channel);
  // A channel left empty on either side matches anything, and letter case is ignored: "Stable"
  // fits "stable".
  if (!mine.empty() && !theirs.empty() && !EqualFoldUnicode(mine, theirs)) {
    return kindError(ErrWrongChannel, fmt::format("bildirim {}, kurulum {}", Quote(m.Channel), Quote(mine)));
  }
  auto cur = ParseVersion(running);
  if (!cur) {
    // An unreadable running version is not the manifest's fault, so this wraps the parser's error
    // and not ErrInvalidManifest.
    return Error::WithCause(fmt::format("çalışan sürüm okunamadı ({}): {}", Quote(running), cur.error().text()),
                            cur.error());
  }
  auto offered = ParseVersion(m.Version);
  if (!offered) return invalid("version: " + offered.error().text());
  // An equal version is refused too: 1.2.0 offered to 1.2.0 compares as 0 and gives ErrDowngrade.
  if (offered->Compare(*cur) <= 0) {
    return kindError(ErrDowngrade,
                     fmt::format("bildirimdeki {}, çalışan {}'den yeni değil", offered->String(), cur->String()));
  }
  if (m.MinUpgradableFrom.empty()) return Error();
  auto min = ParseVersion(m.MinUpgradableFrom);
  if (!min) return invalid("min_upgradable_from: " + min.error().text());
  // The minimum is inclusive: with 1.2.0 required, a running 1.2.0 passes and 1.1.9 gets
  // ErrUpgradePath.
  if (cur->Compare(*min) >= 0) return Error();
  return kindError(ErrUpgradePath, fmt::format("en az {} gerekiyor, çalışan {}", min->String(), cur->String()));
}

Result<KeyBytes> DecodePublicKey(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail(ErrNoPublicKey);
  // The decoded size tells the two forms apart. A key in hexadecimal has 64 digits, which are
  // valid base64 characters as well but would decode to 48 bytes, not 32.
  if (auto hex = HexDecode(t); hex && hex->size() == kKeyBytes) return *hex;
  if (auto b64 = Base64Decode(t); b64 && b64->size() == kKeyBytes) return *b64;
  // Kept distinct from ErrNoPublicKey, so a malformed key is not mistaken for a missing one.
  return Fail(Error::New(fmt::format("genel anahtar çözülemedi: {} baytlık onaltılık veya base64 bekleniyor", kKeyBytes)));
}

}  // namespace zelvora::selfupdate
