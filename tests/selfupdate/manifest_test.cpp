/*
 * Pins down how an update manifest is canonicalised, signed, verified, parsed and judged against
 * the running version. The published Ed25519 vectors check the signature functions first, and the
 * key pair of the first vector then signs the manifest that the Verify test copies and alters. An
 * Error is true when it is set, so EXPECT_FALSE around a call means that the call succeeded. Is
 * checks the kind of an error, while text() compares the exact Turkish message, so rewording a
 * message breaks these tables.
 */
#include "selfupdate/manifest.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "selfupdate/sign.h"

namespace zelvora::selfupdate {
namespace {

// Dereferences the decoded result without a check, so callers must pass well-formed hex.
std::vector<unsigned char> hex(std::string_view s) { return *HexDecode(s); }

// RFC 8032, section 7.1: secret, public key, message, signature.
struct Vector {
  // All four fields are hex text: 64 digits for the 32-byte secret and public key, 128 digits for
  // the 64-byte signature, and a message of varying length.
  const char* secret;
  const char* pub;
  const char* message;
  const char* signature;
};
const Vector kRFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

// The cast to unsigned char matters because std::toupper is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Builds the string from a range rather than from a C string, so a zero byte inside a message
// would not cut it short.
std::string bytes(std::string_view h) {
  auto b = hex(h);
  return std::string(b.begin(), b.end());
}

TEST(Ed25519, RFC8032VectorsVerifyAndSignIdentically) {
  for (const Vector& v : kRFC8032) {
    const auto pub = hex(v.pub), sig = hex(v.signature);
    const std::string msg = bytes(v.message);
    EXPECT_TRUE(verifyEd25519(pub, msg, sig)) << v.pub;
    // Ed25519 derives its nonce from the key and the message, so signing is deterministic and the
    // result can be compared byte for byte with the published signature.
    EXPECT_EQ(PublicKeyOf(hex(v.secret)), pub);
    EXPECT_EQ(SignEd25519(hex(v.secret), msg), sig);

    auto flipped = sig;
    // Byte 10 lies in the first 32 bytes, the encoded point R, and a single changed bit there must
    // be enough to fail.
    flipped[10] ^= 1;
    EXPECT_FALSE(verifyEd25519(pub, msg, flipped));
    EXPECT_FALSE(verifyEd25519(pub, msg + "x", sig));
    // Takes the public key of the next vector, wrapping at the end: index 3 gives (3 + 1) % 4 = 0.
    // The subtraction yields an index only because v is a reference into the array, and the 4 must
    // follow the number of vectors.
    EXPECT_FALSE(verifyEd25519(hex(kRFC8032[(&v - kRFC8032 + 1) % 4].pub), msg, sig));
  }
}

// These two must come from the same vector, since what kSecret signs is verified with kPub.
const KeyBytes kSecret = hex(kRFC8032[0].secret);
const KeyBytes kPub = hex(kRFC8032[0].pub);
// Written in upper case, while the canonical body carries the digest in lower case, so comparisons
// against that body depend on the case being folded.
const std::string kDigest = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";

// SignManifest fills in Signature on the manifest it is given, so the fields have to be set before
// the call. MinUpgradableFrom stays empty on purpose of the tamper table, which sets it
// afterwards. EXPECT is used because the ASSERT macros return without a value and cannot compile
// in a function that returns a Manifest.
Manifest signedManifest() {
  Manifest m;
  m.Version = "1.2.0";
  m.URL = "https://indir.example.com/zelvora-1.2.0.exe";
  m.SHA256 = kDigest;
  m.Notes = "Yenilikler";
  m.Channel = "stable";
  EXPECT_FALSE(SignManifest(m, kSecret));
  return m;
}

TEST(CanonicalBody, IsByteExactWithLineBreaksNoBreakSpacesAndEmoji) {
  Manifest m;
  m.Version = " v1.2.0 ";
  m.URL = "\thttps://indir.example.com/z.exe\n";
  m.SHA256 = "  " + kDigest + " ";
  m.Notes = "  Yenilikler:\n• Hızlı arama\r\n\u00a0— roket 🚀\tbitti \"tamam\" \\ \u200d\U000E0001\x7f\x01  ";
  m.MinUpgradableFrom = " 1.0.0";
  m.Channel = "Kararlı ";
  m.Signature = "not part of the body";
  const std::string want =
      "zelvora-update/v1\n"
      "channel=\"Kararlı\"\n"
      "context=\"zelvora-update-manifest\"\n"
      "min_upgradable_from=\"1.0.0\"\n"
      "notes=\"  Yenilikler:\\n• Hızlı arama\\r\\n\\u00a0— roket 🚀\\tbitti \\\"tamam\\\" \\\\ \\u200d\\U000e0001\\x7f\\x01  \"\n"
      "sha256=\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
      "url=\"https://indir.example.com/z.exe\"\n"
      "version=\"v1.2.0\"\n";
  EXPECT_EQ(CanonicalBody(m), want);

  // Bytes that are not UTF-8, and every field absent.
  Manifest bare;
  // The literal is split because a hex escape takes as many digits as follow: "\xffb" would be
  // read as one escape. The stray byte comes out as \xff instead of being dropped or replaced, so
  // it remains covered by the signature.
  bare.Notes = "a\xff" "b";
  EXPECT_EQ(CanonicalBody(bare),
            "zelvora-update/v1\nchannel=\"\"\ncontext=\"zelvora-update-manifest\"\nmin_upgradable_from=\"\"\n"
            "notes=\"a\\xffb\"\nsha256=\"\"\nurl=\"\"\nversion=\"\"\n");
}

TEST(Verify, AcceptsOnlyTheSignedFields) {
  const Manifest good = signedManifest();
  EXPECT_FALSE(Verify(good, kPub));

  // Differences that canonicalisation removes must not break the signature: blanks around the
  // version and the case of the digest. The signature itself may also carry outer blanks, as the
  // trailing line break shows.
  Manifest spaced = good;
  spaced.Signature = "  " + good.Signature + "\n";
  spaced.Version = " 1.2.0";        // trimmed before signing
  spaced.SHA256 = AsciiLower(kDigest);
  EXPECT_FALSE(Verify(spaced, kPub));

  struct Tamper {
    const char* what;
    std::function<void(Manifest&)> change;
  };
  // Each entry changes one field. The digest begins with '9', so writing '0' is a real change, and
  // "min" goes from empty to a value, which shows that an empty field is signed too. A trailing
  // blank counts in the notes although the same blank around the version would be trimmed away.
  const Tamper tampers[] = {
      {"version", [](Manifest& m) { m.Version = "1.2.1"; }},
      {"url", [](Manifest& m) { m.URL = "https://evil.example.com/z.exe"; }},
      {"sha256", [](Manifest& m) { m.SHA256[0] = '0'; }},
      {"notes", [](Manifest& m) { m.Notes += " "; }},  // notes are signed as received
      {"channel", [](Manifest& m) { m.Channel = "beta"; }},
      {"min", [](Manifest& m) { m.MinUpgradableFrom = "1.0.0"; }},
  };
  for (const Tamper& t : tampers) {
    // Starts from a fresh copy each time, so that a failure can come only from the change under
    // test.
    Manifest m = good;
    t.change(m);
    Error err = Verify(m, kPub);
    EXPECT_TRUE(Is(err, ErrBadSignature)) << t.what;
    EXPECT_EQ(err.text(), "sürüm bildiriminin imzası doğrulanamadı") << t.what;
  }

  // A 64-byte signature takes 88 base64 characters ending in "==", so dropping two leaves 86 and
  // the padding is shown to be required. The second case decodes well but yields only 4 bytes.
  // Both add a detail to the message that a well-formed but wrong signature does not get.
  Manifest unpadded = good;
  ASSERT_TRUE(unpadded.Signature.ends_with("=="));
  unpadded.Signature.resize(unpadded.Signature.size() - 2);
  Manifest short_sig = good;
  short_sig.Signature = Base64Encode(hex("00112233"));
  for (const Manifest& m : {unpadded, short_sig}) {
    Error err = Verify(m, kPub);
    EXPECT_TRUE(Is(err, ErrBadSignature));
    EXPECT_EQ(err.text(), "sürüm bildiriminin imzası doğrulanamadı: imza alanı okunamadı");
  }

  // A key of 31 bytes, one short, counts as having no key at all rather than as a bad signature,
  // so callers can tell a setup problem from a forged manifest.
  Error no_key = Verify(good, KeyBytes(31));
  EXPECT_TRUE(Is(no_key, ErrNoPublicKey));
  EXPECT_EQ(no_key.text(), ErrNoPublicKey.text());
}

TEST(ParseManifest, DecodesAndChecksTheShapeInOrder) {
  const std::string digest(64, 'a');
  // Wraps the fields in an object that already has a signature and an unknown "extra" member,
  // which must be ignored. The four-character signature is far too short to be a real one, yet
  // parsing accepts it: whether it decodes and matches is left to Verify.
  auto doc = [&](std::string fields) { return "{\"signature\":\"c2ln\",\"extra\":[1,2]," + fields + "}"; };
  auto ok = ParseManifest(doc("\"version\":\"1.2.0\",\"url\":\"https://x.example/z\",\"sha256\":\"" + digest +
                              "\",\"notes\":\"a\\nb\\u00a0\",\"channel\":null"));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->Notes, "a\nb\u00a0");
  // A null reads as an empty string, unlike a number in a string field, which is refused further
  // down.
  EXPECT_EQ(ok->Channel, "");

  struct Case {
    std::string body;
    std::string want;
  };
  const std::string v = "\"version\":\"1.2.0\",", u = "\"url\":\"https://x.example/z\",";
  const std::string d = "\"sha256\":\"" + digest + "\"";
  // Each body has one fault. A min_upgradable_from that holds only a blank is an error, although
  // leaving the field out is fine. The digest with 63 'a' and one 'g' has the right length, so it
  // reaches the hex check. The blank signature is written out by hand because doc would supply a
  // filled one. The plain HTTP address reports the insecure-address message without the
  // invalid-manifest prefix.
  const Case cases[] = {
      {doc("\"version\":\"x\"," + u + d), "sürüm bildirimi geçersiz: version: sürüm numarası okunamadı (\"x\"): "
                                         "MAJOR.MINOR.PATCH bekleniyor"},
      {doc(v + u + d + ",\"min_upgradable_from\":\" \""),
       "sürüm bildirimi geçersiz: min_upgradable_from: sürüm numarası okunamadı: boş"},
      {doc(v + u + "\"sha256\":\"abc\""), "sürüm bildirimi geçersiz: sha256 64 karakter olmalı"},
      {doc(v + u + "\"sha256\":\"" + std::string(63, 'a') + "g\""), "sürüm bildirimi geçersiz: sha256 onaltılık değil"},
      {"{\"signature\":\"  \"," + v + u + d + "}", "sürüm bildirimi geçersiz: signature boş"},
      {doc(v + "\"url\":\"http://10.0.0.5/z\"," + d), "güncelleme adresi HTTPS olmalı: 10.0.0.5"},
      {doc(v + "\"url\":\"https:///z\"," + d), "sürüm bildirimi geçersiz: url okunamadı"},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.body);
    ASSERT_FALSE(m.has_value()) << c.body;
    EXPECT_EQ(m.error().text(), c.want);
  }

  // Covers empty input, a wrong top-level type, a wrong field type, text after the object and a
  // missing closing brace. Only the start of the message is compared, since the rest depends on
  // the JSON parser.
  for (std::string bad : {"", "[]", "{\"version\":1}", "{\"version\":\"1.0.0\"} x", "{\"version\":\"1.0.0\""}) {
    auto m = ParseManifest(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_TRUE(Is(m.error(), ErrInvalidManifest));
    EXPECT_TRUE(m.error().text().starts_with("sürüm bildirimi geçersiz: JSON çözülemedi: ")) << m.error().text();
  }
}

TEST(CheckDownloadURL, AllowsHTTPSAndPlainHTTPOnlyToThisMachine) {
  struct Case {
    std::string url;
    std::string want;  // "" for accepted
  };
  const std::string insecure = "güncelleme adresi HTTPS olmalı: ";
  const Case cases[] = {
      {"https://indir.example.com/z.exe", ""},
      {"HTTPS://indir.example.com/z.exe", ""},
      {"  https://indir.example.com:8443/z.exe\n", ""},
      {"https://127.0.0.1.example.com/z.exe", ""},
      {"http://localhost:8080/z.exe", ""},
      {"http://LOCALHOST/z.exe", ""},
      {"http://[::1]:9000/z.exe", ""},
      {"http://127.0.0.1/z.exe", ""},
      {"http://127.4.5.6:81/z.exe", ""},
      {"http://10.0.0.5:8080/z.exe", insecure + "10.0.0.5:8080"},
      {"http://user@10.0.0.5/z.exe", insecure + "10.0.0.5"},
      // A host that only begins like a loopback address may resolve anywhere.
      {"http://127.0.0.1.attacker.example/z.exe", insecure + "127.0.0.1.attacker.example"},
      {"http://127.0.0.1.attacker.example:80?x", insecure + "127.0.0.1.attacker.example:80"},
      {"http://127.0.0.1x/z.exe", insecure + "127.0.0.1x"},
      {"http://localhost./z.exe", insecure + "localhost."},
      {"http://127/z.exe", insecure + "127"},
      {"http://0.0.0.0/z.exe", insecure + "0.0.0.0"},
      {"ftp://indir.example.com/z.exe", insecure + "\"ftp\" şeması kabul edilmiyor"},
      {"FILE://host/z.exe", insecure + "\"file\" şeması kabul edilmiyor"},
      {"//indir.example.com/z.exe", insecure + "\"\" şeması kabul edilmiyor"},
      {"indir.example.com/z.exe", "sürüm bildirimi geçersiz: url okunamadı"},
      {"https:///z.exe", "sürüm bildirimi geçersiz: url okunamadı"},
      {"https://exa mple.com/", "sürüm bildirimi geçersiz: url okunamadı"},
      {"http://h:abc/", "sürüm bildirimi geçersiz: url okunamadı"},
      {"", "sürüm bildirimi geçersiz: url okunamadı"},
  };
  for (const Case& c : cases) {
    Error err = CheckDownloadURL(c.url);
    EXPECT_EQ(err.text(), c.want) << c.url;
    // The expected kind follows from the expected text: the insecure prefix means ErrInsecureURL,
    // any other message means ErrInvalidManifest, and an empty one means that the address was
    // accepted.
    if (c.want.starts_with(insecure)) {
      EXPECT_TRUE(Is(err, ErrInsecureURL)) << c.url;
    } else if (!c.want.empty()) {
      EXPECT_TRUE(Is(err, ErrInvalidManifest)) << c.url;
    }
  }
}

TEST(Eligible, ChecksChannelNewerAndLowestVersionInOrder) {
  struct Case {
    std::string version, min, channel, running, install_channel;
    std::string want;
    // Null for accepted cases, which have no kind to check.
    const Error* kind;
  };
  // Channel names match after trimming and case folding, also beyond ASCII, and a blank name on
  // either side matches any channel. The message quotes the manifest's channel untrimmed but the
  // installation's trimmed. An equal version counts as a downgrade, and 1.0.0-rc.1 ranks below
  // 1.0.0. The lowest version is inclusive: with a minimum of 1.5.0, 1.4.9 is refused and v1.5.0
  // passes. An unreadable running version is ErrBadVersion, since the manifest is not at fault.
  const Case cases[] = {
      {"1.2.0", "", "stable", "1.0.0", "stable", "", nullptr},
      {"1.2.0", "", "Stable", "1.0.0", " STABLE ", "", nullptr},
      {"1.2.0", "", "ΣΟΦΙΑ", "1.0.0", "σοφια", "", nullptr},
      {"1.2.0", "", "", "1.0.0", "beta", "", nullptr},
      {"1.2.0", "", "beta", "1.0.0", "  ", "", nullptr},
      {"1.2.0", "", " beta", "1.0.0", "stable ",
       "sürüm bildirimi başka bir kanala ait: bildirim \" beta\", kurulum \"stable\"", &ErrWrongChannel},
      // The channel is checked before the versions.
      {"0.1.0", "", "beta", "1.0.0", "stable",
       "sürüm bildirimi başka bir kanala ait: bildirim \"beta\", kurulum \"stable\"", &ErrWrongChannel},
      {"1.2.0", "", "", "dev", "stable",
       "çalışan sürüm okunamadı (\"dev\"): sürüm numarası okunamadı (\"dev\"): MAJOR.MINOR.PATCH bekleniyor",
       &ErrBadVersion},
      {"1.x", "", "", "1.0.0", "stable",
       "sürüm bildirimi geçersiz: version: sürüm numarası okunamadı (\"1.x\"): MAJOR.MINOR.PATCH bekleniyor",
       &ErrInvalidManifest},
      {"v1.0.0", "", "", "1.0.0", "stable", "sürüm düşürme reddedildi: bildirimdeki 1.0.0, çalışan 1.0.0'den yeni değil",
       &ErrDowngrade},
      {"1.0.0-rc.1", "", "", "1.0.0", "stable",
       "sürüm düşürme reddedildi: bildirimdeki 1.0.0-rc.1, çalışan 1.0.0'den yeni değil", &ErrDowngrade},
      {"2.0.0", "1.5.0", "", "1.4.9", "stable",
       "bu sürümden doğrudan yükseltilemiyor: en az 1.5.0 gerekiyor, çalışan 1.4.9", &ErrUpgradePath},
      {"2.0.0", "1.5.0", "", "v1.5.0", "stable", "", nullptr},
      {"2.0.0", "x", "", "1.5.0", "stable",
       "sürüm bildirimi geçersiz: min_upgradable_from: sürüm numarası okunamadı (\"x\"): MAJOR.MINOR.PATCH bekleniyor",
       &ErrInvalidManifest},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.Version = c.version;
    m.MinUpgradableFrom = c.min;
    m.Channel = c.channel;
    Error err = Eligible(m, c.running, c.install_channel);
    EXPECT_EQ(err.text(), c.want) << c.version << " over " << c.running;
    if (c.kind) {
      EXPECT_TRUE(Is(err, *c.kind)) << c.want;
    }
  }
}

TEST(DecodePublicKey, TakesHexOrBase64Of32Bytes) {
  EXPECT_EQ(DecodePublicKey(kRFC8032[0].pub), kPub);
  EXPECT_EQ(DecodePublicKey("  " + upper(kRFC8032[0].pub) + "\n"), kPub);
  EXPECT_EQ(DecodePublicKey(Base64Encode(kPub)), kPub);

  // Blank input means that no key is configured and has its own error, apart from input that is
  // present but cannot be decoded.
  auto empty = DecodePublicKey(" \t");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), ErrNoPublicKey.text());
  EXPECT_TRUE(Is(empty.error(), ErrNoPublicKey));
  // 62 hex digits make 31 bytes. Base64 of 31 bytes is 44 characters long, the same as for 32
  // bytes, so the length has to be checked after decoding and not on the text.
  const std::string too_short(62, 'a');
  for (const std::string& bad : {too_short, Base64Encode(KeyBytes(31)), std::string("zz")}) {
    auto k = DecodePublicKey(bad);
    ASSERT_FALSE(k.has_value()) << bad;
    EXPECT_EQ(k.error().text(), "genel anahtar çözülemedi: 32 baytlık onaltılık veya base64 bekleniyor");
  }
}

}  // namespace
}  // namespace zelvora::selfupdate
