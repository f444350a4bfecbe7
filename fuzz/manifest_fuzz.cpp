// The release manifest: a manifest that parses has a canonical body of eight
// lines, the first naming the format; signed with a key and sent again as
// JSON it parses to the same fields and the signature verifies; the
// eligibility rules answer for any running version and channel.
#include <openssl/evp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "fuzz.h"
#include "selfupdate/manifest.h"

namespace {

using zelvora::fuzz::Show;

// An Ed25519 key pair made afresh in each process. The public half is kept as the 32 raw bytes
// that Verify takes.
struct SigningKey {
  EVP_PKEY* key = nullptr;
  zelvora::selfupdate::KeyBytes pub;
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) std::abort();
    EVP_PKEY_CTX_free(ctx);
    // n goes in as the room in pub and comes back as the length written, so pub must have its size
    // before data() is passed.
    size_t n = 32;
    pub.resize(n);
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) <= 0 || n != 32) std::abort();
  }
  std::string Sign(std::string_view msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes the message itself: the digest argument has to be null, and the message is
    // signed in one call, giving 64 bytes.
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) <= 0 ||
        EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) <= 0) {
      std::abort();
    }
    EVP_MD_CTX_free(md);
    return zelvora::Base64Encode(std::span<const unsigned char>(sig, n));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvora;
  using namespace zelvora::selfupdate;
  static const SigningKey signer;
  const std::string_view text = fuzz::Text(data, size);
  auto m = ParseManifest(text);
  if (!m) return 0;

  const std::string body = CanonicalBody(*m);
  // Eight newlines with one at the very end mean exactly eight lines. A field that carried a
  // newline into the body would make nine and break the rule.
  FUZZ_RULE(body.starts_with("zelvora-update/v1\n") && std::count(body.begin(), body.end(), '\n') == 8 &&
                body.back() == '\n',
            Show(text) + " has the canonical body " + Show(body));

  // The signature is made here over body, so the input's own never matters and is left out of the
  // field comparison below.
  nlohmann::json doc = {{"version", m->Version},     {"url", m->URL},
                        {"sha256", m->SHA256},       {"signature", signer.Sign(body)},
                        {"notes", m->Notes},         {"min_upgradable_from", m->MinUpgradableFrom},
                        {"channel", m->Channel}};
  // dump() throws on invalid UTF-8, so a parser that let such a field through would end the run
  // here.
  const std::string resent = doc.dump();
  auto again = ParseManifest(resent);
  FUZZ_RULE(again.has_value(), Show(resent) + " was refused: " + again.error().text());
  FUZZ_RULE(again->Version == m->Version && again->URL == m->URL && again->SHA256 == m->SHA256 &&
                again->Notes == m->Notes && again->MinUpgradableFrom == m->MinUpgradableFrom &&
                again->Channel == m->Channel,
            Show(resent) + " reads back other fields");
  FUZZ_RULE(CanonicalBody(*again) == body, Show(resent) + " has another canonical body");
  Error verified = Verify(*again, signer.pub);
  FUZZ_RULE(!verified, Show(resent) + " signed over its canonical body does not verify: " + verified.text());
  // Another key never verifies it.
  KeyBytes other = signer.pub;
  // One flipped bit may leave bytes that are no valid key at all; Verify has to return an error
  // either way.
  other[0] ^= 1;
  FUZZ_RULE(Verify(*again, other), Show(resent) + " verifies with another key");

  // The answers are dropped: these calls only have to return for a pre-release, a leading v, build
  // metadata and an empty channel.
  for (std::string_view running : {"1.0.0", "0.9.9-rc.1", "v2.0.0", "1.0.0+x"}) {
    for (std::string_view channel : {"stable", "beta", ""}) (void)Eligible(*m, running, channel);
  }
  return 0;
}
