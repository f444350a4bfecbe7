// Signing of release manifests, for the release tool and the tests; the
// service itself only verifies. A private key is the 32-byte Ed25519 secret
// of RFC 8032, kept as 64 hexadecimal digits or as a PEM "PRIVATE KEY" block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "selfupdate/manifest.h"

namespace zelvora::selfupdate {

// A fresh secret from the system's random source.
Result<KeyBytes> GenerateSecret();

// The secret of a key file's text: 64 hexadecimal digits or a PEM block.
Result<KeyBytes> ParseSecret(std::string_view text);

// The public key of a secret.
Result<KeyBytes> PublicKeyOf(const KeyBytes& secret);

// The 64-byte pure Ed25519 signature of message.
Result<std::vector<unsigned char>> SignEd25519(const KeyBytes& secret, std::string_view message);

// Fills in the manifest's Signature: CanonicalBody signed, in padded base64.
Error SignManifest(Manifest& m, const KeyBytes& secret);

// The manifest's JSON: keys in the manifest's order, the optional ones left
// out when empty.
std::string ManifestJSON(const Manifest& m);

}  // namespace zelvora::selfupdate
