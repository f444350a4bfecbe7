// zelvora-release makes what the release server publishes: Ed25519 key pairs
// for signing, and signed release manifests. The signed text is the
// manifest's canonical body, exactly as the service rebuilds it to verify.
//
//   zelvora-release keygen -out release.key          # public key on standard output
//   zelvora-release public -key release.key
//   zelvora-release sign -key release.key -version 1.1.0 -url https://example.com/zelvora-1.1.0.exe
//       -file zelvora.exe -notes-file NOTES.txt > manifest.json
//
// Exit status 0 on success, 1 on any failure (with "zelvora-release: " and
// the reason on standard error), 2 for a command-line mistake.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/hex.h"
#include "platform/fs.h"
#include "selfupdate/digest.h"
#include "selfupdate/manifest.h"
#include "selfupdate/sign.h"

namespace {

using namespace zelvora;
using namespace zelvora::selfupdate;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "zelvora-release — güncelleme anahtarı üretir, sürüm bildirimini imzalar\n"
    "\n"
    "Kullanım:\n"
    "  zelvora-release keygen -out DOSYA   yeni anahtar çifti: gizli anahtar DOSYA'ya (yalnız sahibi okur),\n"
    "                                      genel anahtar (64 onaltılık basamak) standart çıkışa\n"
    "  zelvora-release public -key DOSYA   gizli anahtarın genel anahtarını yazar\n"
    "  zelvora-release sign -key DOSYA -version SÜRÜM -url ADRES (-file İKİLİ | -sha256 ÖZET) [seçenekler]\n"
    "                                      imzalı bildirimi JSON olarak standart çıkışa yazar\n"
    "\n"
    "Gizli anahtar dosyası 64 onaltılık basamak (RFC 8032 gizli anahtarı) ya da PEM (openssl genpkey\n"
    "-algorithm ed25519) olabilir. Genel anahtar derlemede ZELVORA_UPDATE_PUBLIC_KEY olarak verilir.\n";

// Returns the exit status so that a subcommand can print the reason and leave in one statement.
int fail(const Error& err) {
  std::cerr << "zelvora-release: " << err.text() << "\n";
  return kExitFailed;
}

// Shared by the public and sign subcommands. A parse error is wrapped with the path, so the
// message names the file that holds the bad key.
Result<KeyBytes> readSecret(const std::string& path) {
  if (path.empty()) return Fail(Error::New("-key verilmedi"));
  auto text = platform::ReadFile(path);
  if (!text) return Fail(Error::Wrap("gizli anahtar okunamadı", text.error()));
  auto secret = ParseSecret(*text);
  if (!secret) return Fail(Error::Wrap(path, secret.error()));
  return secret;
}

// Hashes the file in pieces of 1 MiB, so memory use does not grow with the size of the binary. An
// empty file is not an error; it yields the digest of empty input.
Result<std::string> fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::New(fmt::format("{} açılamadı", path)));
  SHA256 hash;
  std::vector<char> buf(1 << 20);
  // The last read normally comes up short, which sets the end and fail flags and stops the loop,
  // yet its bytes still count. For 2.5 MiB the reads give 1, 1 and 0.5 MiB, and gcount keeps stale
  // buffer content after the last half out of the hash.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // The fail flag is normal at the end of a file, so only bad, which marks a real read error, is
  // tested.
  if (in.bad()) return Fail(Error::New(fmt::format("{} okunamadı", path)));
  return hash.Hex();
}

// Writes text to a new file only, readable by its owner alone: a key is never
// overwritten.
Error writeNewSecretFile(const std::string& path, const std::string& text) {
#ifdef _WIN32
  if (std::filesystem::exists(path)) return Error::New(fmt::format("{} oluşturulamadı: dosya zaten var", path));
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out << text;
  if (!out.flush()) return Error::New(fmt::format("{} yazılamadı", path));
  return Error();
#else
  // O_EXCL makes the existence check and the creation a single step, so no other process can slip
  // a file in between. Mode 0600 applies from the moment the file exists, leaving no time when
  // others could open it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::New(fmt::format("{} oluşturulamadı: {}", path, std::strerror(errno)));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that the descriptor is released even when the write
  // failed.
  if (::close(fd) != 0 || !written) return Error::New(fmt::format("{} yazılamadı", path));
  return Error();
#endif
}

// The order matters: the public key is derived before the file is created, so a failure there
// leaves no file behind, and it is printed only after the secret has been saved. A public key on
// standard output therefore has its secret on disk.
int keygen(const std::vector<std::string>& args) {
  FlagSet flags("keygen");
  std::string* out = flags.String("out", "", "gizli anahtarın yazılacağı yeni `dosya`");
  if (Error err = flags.Parse(args)) return kExitUsage;
  if (out->empty()) return fail(Error::New("-out verilmedi"));
  auto secret = GenerateSecret();
  if (!secret) return fail(secret.error());
  auto pub = PublicKeyOf(*secret);
  if (!pub) return fail(pub.error());
  if (Error err = writeNewSecretFile(*out, HexEncode(*secret) + "\n")) return fail(err);
  std::cout << HexEncode(*pub) << "\n";
  return 0;
}

// Derives the public key again from the stored secret, so the output of keygen need not be kept.
// It prints the same form: hex digits and a newline.
int publicKey(const std::vector<std::string>& args) {
  FlagSet flags("public");
  std::string* key = flags.String("key", "", "gizli anahtar `dosya`sı");
  if (Error err = flags.Parse(args)) return kExitUsage;
  auto secret = readSecret(*key);
  if (!secret) return fail(secret.error());
  auto pub = PublicKeyOf(*secret);
  if (!pub) return fail(pub.error());
  std::cout << HexEncode(*pub) << "\n";
  return 0;
}

// Fills the manifest from the flags, signs it, checks it and only then prints it. The JSON goes
// out last, so after a failure standard output is still empty and a redirected manifest.json holds
// nothing that could be published by mistake.
int sign(const std::vector<std::string>& args) {
  FlagSet flags("sign");
  std::string* key = flags.String("key", "", "gizli anahtar `dosya`sı");
  std::string* version = flags.String("version", "", "sürüm (1.2.3 biçiminde)");
  std::string* url = flags.String("url", "", "yeni ikilinin indirme adresi (https)");
  std::string* file = flags.String("file", "", "özeti hesaplanacak yeni ikili `dosya`");
  std::string* digest = flags.String("sha256", "", "ikilinin SHA-256 özeti (-file yerine)");
  std::string* notes = flags.String("notes", "", "sürüm notları");
  std::string* notes_file = flags.String("notes-file", "", "sürüm notlarının okunacağı `dosya` (olduğu gibi)");
  std::string* channel = flags.String("channel", "", "kanal (ör. stable)");
  std::string* min_from = flags.String("min-upgradable-from", "", "doğrudan yükseltilebilecek en eski sürüm");
  std::string* body_out = flags.String("body", "", "imzalanan metnin de yazılacağı `dosya`");
  if (Error err = flags.Parse(args)) return kExitUsage;

  auto secret = readSecret(*key);
  if (!secret) return fail(secret.error());
  Manifest m;
  m.Version = *version;
  m.URL = *url;
  m.Channel = *channel;
  m.MinUpgradableFrom = *min_from;
  m.Notes = *notes;
  // A notes file replaces the text given with -notes, and its content is taken unchanged,
  // including a final newline.
  if (!notes_file->empty()) {
    auto text = platform::ReadFile(*notes_file);
    if (!text) return fail(Error::Wrap("notlar okunamadı", text.error()));
    m.Notes = std::move(*text);
  }
  // True when both are empty and also when both are given, so exactly one source for the digest
  // gets through.
  if (file->empty() == digest->empty()) return fail(Error::New("-file ya da -sha256 seçeneklerinden birini verin"));
  if (!file->empty()) {
    auto d = fileDigest(*file);
    if (!d) return fail(d.error());
    m.SHA256 = *d;
  } else {
    m.SHA256 = *digest;
  }
  // Every field must be set before this call, because the signature covers the canonical body
  // built from them. A field changed afterwards would no longer match it.
  if (Error err = SignManifest(m, *secret)) return fail(err);
  // What the service will refuse is refused here already.
  if (Error err = validateShape(m)) return fail(err);
  if (!body_out->empty()) {
    // Binary mode keeps line ends from being translated on Windows, and no newline is added, so
    // the file holds the exact bytes of the canonical body.
    std::ofstream out(*body_out, std::ios::binary | std::ios::trunc);
    out << CanonicalBody(m);
    if (!out.flush()) return fail(Error::New(fmt::format("{} yazılamadı", *body_out)));
  }
  std::cout << ManifestJSON(m) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A process can be started with argc 0. The range is then empty instead of beginning past the
  // end of argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The command is held as a copy, since erasing the first argument below would change what a
  // reference to it shows. With no arguments it is empty, matches no subcommand and leads to the
  // usage text and status 2.
  const std::string command = args.empty() ? "" : args.front();
  if (!args.empty()) args.erase(args.begin());
  if (command == "keygen") return keygen(args);
  if (command == "public") return publicKey(args);
  if (command == "sign") return sign(args);
  std::cerr << kUsage;
  return kExitUsage;
}
