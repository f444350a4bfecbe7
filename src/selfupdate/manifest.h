// The release manifest and everything that decides whether it may be trusted
// and used: its JSON keys and shape, the canonical text its signature covers,
// the Ed25519 check, the rules for download addresses, the eligibility rules
// (channel, newer than running, lowest version to upgrade from) and the
// decoding of the public key. Pure functions over texts and bytes: nothing
// here touches the network or the disk, and nothing logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hostport.h"
#include "selfupdate/errors.h"

namespace zelvora::selfupdate {

using KeyBytes = std::vector<unsigned char>;

// One release, as the release server publishes it (JSON keys in this order;
// other keys are ignored).
struct Manifest {
  std::string Version;            // "version": the release's version
  std::string URL;                // "url": where the new executable is downloaded
  std::string SHA256;             // "sha256": its digest, 64 hexadecimal digits of either case
  std::string Signature;          // "signature": Ed25519 over CanonicalBody, padded standard base64
  std::string Notes;              // "notes", optional: release notes
  std::string MinUpgradableFrom;  // "min_upgradable_from", optional: lowest version that may upgrade to it
  std::string Channel;            // "channel", optional: the release channel
};

// The build's signing key text (64 hexadecimal digits), empty when the build
// has none.
std::string_view EmbeddedPublicKey();

// Decodes the JSON document and checks its shape.
Result<Manifest> ParseManifest(std::string_view bytes);
Error validateShape(const Manifest& m);

// The exact bytes the signature covers: eight lines, each ended by "\n".
std::string CanonicalBody(const Manifest& m);

// Checks the signature over CanonicalBody with a 32-byte public key.
Error Verify(const Manifest& m, const KeyBytes& key);

// Pure Ed25519 (RFC 8032: no pre-hash, no context) of message with a 32-byte
// key and a 64-byte signature.
bool verifyEd25519(const KeyBytes& key, std::string_view message, const std::vector<unsigned char>& signature);

// An https address, or an http one to this machine. Also applied to the
// manifest's own address and before a download.
Error CheckDownloadURL(std::string_view url);

// The loopback test of plain-http addresses: the one function the
// configuration uses too, so both agree on every host.
inline constexpr bool (&isLoopbackHost)(std::string_view) = IsLoopbackHost;

// Whether the manifest may be installed over the running version in the
// installation's channel.
Error Eligible(const Manifest& m, std::string_view running, std::string_view channel);

// A 32-byte key from 64 hexadecimal digits or 44 base64 characters.
Result<KeyBytes> DecodePublicKey(std::string_view text);

}  // namespace zelvora::selfupdate
