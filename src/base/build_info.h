// Values fixed when an executable is built: the program version and the
// public key that verifies release manifests. They come from one generated
// unit (cmake/build_info.cpp.in) that each executable links once, so a test
// build can carry other values without rebuilding the libraries.
#pragma once

#include <string_view>

namespace zelvora {

// The program version ("1.0.0"): the start record, -version, the health
// answer, the tunnel handshake and the updater all use it.
std::string_view ProgramVersion();

// The Ed25519 public key for release manifests as 64 hexadecimal digits, or
// empty when the build has none (self-update then stays off).
std::string_view UpdatePublicKeyText();

}  // namespace zelvora
