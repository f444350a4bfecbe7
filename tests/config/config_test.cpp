#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/quote.h"
#include "platform/path.h"
#include "testing/temp_tree.h"

namespace zelvora::config {
namespace {

namespace fs = std::filesystem;

// A lookup over a fixed table, standing in for the process environment.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A configuration that passes Validate, to be spoiled one field at a time.
Config validConfig() {
  Config c = Defaults();
  c.Roots = {{"foto", "Fotoğraflar", "/srv/foto"}, {"video", "Videolar", "/srv/video"}};
  c.ThumbsDir = "/var/zv/thumbs";
  c.DBPath = "/var/zv/zv.db";
  c.APISecret = "0123456789abcdef";
  return c;
}

// The problem lines of a failed validation, without the header.
std::vector<std::string> problems(const Config& c) {
  Error err = c.Validate();
  if (!err) return {};
  const std::string header = "yapılandırma hatalı:\n  - ";
  std::string text = err.text();
  EXPECT_EQ(text.substr(0, header.size()), header);
  text = text.substr(header.size());
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t next = text.find("\n  - ", pos);
    lines.push_back(text.substr(pos, next - pos));
    if (next == std::string::npos) break;
    pos = next + 5;
  }
  return lines;
}

using testing::TempTree;

TEST(Defaults, HoldEveryDefault) {
  Config c = Defaults();
  EXPECT_TRUE(c.Roots.empty());
  EXPECT_EQ(c.ThumbsDir, "");
  EXPECT_EQ(c.DBPath, "");
  EXPECT_EQ(c.FFmpeg, "ffmpeg");
  EXPECT_EQ(c.FFprobe, "ffprobe");
  EXPECT_EQ(c.Listen, "127.0.0.1:7788");
  EXPECT_FALSE(c.Tunnel.Enabled);
  EXPECT_EQ(c.Tunnel.URL, "");
  EXPECT_EQ(c.Tunnel.Token, "");
  EXPECT_EQ(c.APISecret, "");
  EXPECT_EQ(c.LogDir, "");
  EXPECT_EQ(c.Scan.InitialWorkers, 4);
  EXPECT_TRUE(c.Scan.Watch);
  EXPECT_EQ(c.Scan.IgnoreExt, (std::vector<std::string>{".tmp", ".part", ".ds_store", ".db"}));
  EXPECT_EQ(c.Scan.IgnoreDirs, (std::vector<std::string>{"$RECYCLE.BIN", "System Volume Information"}));
  EXPECT_EQ(c.Transcode.Workers, 1);
  EXPECT_EQ(c.Transcode.CRF, 23);
  EXPECT_EQ(c.Transcode.MaxHeight, 1080);
  EXPECT_EQ(c.Transcode.AudioBitrate, "128k");
  EXPECT_TRUE(c.Cleanup.Enabled);
  EXPECT_EQ(c.Cleanup.Interval, "6h");
  EXPECT_EQ(c.Cleanup.MinAge, "24h");
  EXPECT_TRUE(c.Update.Enabled);
  EXPECT_EQ(c.Update.ManifestURL, "");
  EXPECT_EQ(c.Update.Interval, "6h");
  EXPECT_EQ(c.Update.Channel, "stable");

  // Each call gives fresh lists.
  c.Scan.IgnoreExt.clear();
  EXPECT_EQ(Defaults().Scan.IgnoreExt.size(), 4u);
}

TEST(Parse, EveryKeyReplacesItsDefault) {
  auto c = Parse(R"(
roots:
  - id: foto
    label: "Fotoğraflar"
    path: /srv/foto
  - {id: ses, label: Ses, path: "/srv/ses"}
thumbs_dir: /var/zv/thumbs
db_path: /var/zv/zv.db
ffmpeg: /opt/ffmpeg
ffprobe: /opt/ffprobe
listen: ":8080"
tunnel:
  enabled: true
  url: wss://relay.example.com/agent
  token: tok
api_secret: sır
log_dir: /var/log/zv
scan:
  initial_workers: 8
  watch: false
  ignore_ext: [.bak]
  ignore_dirs: []
transcode:
  workers: 2
  crf: 0x1c
  max_height: 720
  audio_bitrate: 96k
cleanup:
  enabled: off
  interval: 1h
  min_age: 48h
update:
  enabled: no
  manifest_url: https://example.com/m.json
  interval: 12h
  channel: beta
)");
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->Roots.size(), 2u);
  EXPECT_EQ(c->Roots[0].ID, "foto");
  EXPECT_EQ(c->Roots[0].Label, "Fotoğraflar");
  EXPECT_EQ(c->Roots[0].Path, "/srv/foto");
  EXPECT_EQ(c->Roots[1].ID, "ses");
  EXPECT_EQ(c->Roots[1].Path, "/srv/ses");
  EXPECT_EQ(c->ThumbsDir, "/var/zv/thumbs");
  EXPECT_EQ(c->DBPath, "/var/zv/zv.db");
  EXPECT_EQ(c->FFmpeg, "/opt/ffmpeg");
  EXPECT_EQ(c->FFprobe, "/opt/ffprobe");
  EXPECT_EQ(c->Listen, ":8080");
  EXPECT_TRUE(c->Tunnel.Enabled);
  EXPECT_EQ(c->Tunnel.URL, "wss://relay.example.com/agent");
  EXPECT_EQ(c->Tunnel.Token, "tok");
  EXPECT_EQ(c->APISecret, "sır");
  EXPECT_EQ(c->LogDir, "/var/log/zv");
  EXPECT_EQ(c->Scan.InitialWorkers, 8);
  EXPECT_FALSE(c->Scan.Watch);
  EXPECT_EQ(c->Scan.IgnoreExt, std::vector<std::string>{".bak"});
  EXPECT_TRUE(c->Scan.IgnoreDirs.empty());
  EXPECT_EQ(c->Transcode.Workers, 2);
  EXPECT_EQ(c->Transcode.CRF, 28);
  EXPECT_EQ(c->Transcode.MaxHeight, 720);
  EXPECT_EQ(c->Transcode.AudioBitrate, "96k");
  EXPECT_FALSE(c->Cleanup.Enabled);
  EXPECT_EQ(c->Cleanup.Interval, "1h");
  EXPECT_EQ(c->Cleanup.MinAge, "48h");
  EXPECT_FALSE(c->Update.Enabled);
  EXPECT_EQ(c->Update.ManifestURL, "https://example.com/m.json");
  EXPECT_EQ(c->Update.Interval, "12h");
  EXPECT_EQ(c->Update.Channel, "beta");
}

TEST(Parse, TheExampleFileShowsTheDefaults) {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/zelvora.example.yaml", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto c = Parse(text);
  ASSERT_TRUE(c) << c.error().text();
  Config want = Defaults();
  want.Roots = {{"arsiv", "Ana arşiv", "/srv/arsiv"}};
  want.ThumbsDir = "/var/lib/zelvora/onizleme";
  want.DBPath = "/var/lib/zelvora/zelvora.db";
  // Every other key is written with its default value.
  EXPECT_TRUE(*c == want) << c->LogSummary();
}

TEST(Parse, AbsentKeysKeepDefaultsAndNullsFollowTheFieldKind) {
  auto c = Parse(
      "roots:\n"
      "scan:\n"
      "  initial_workers: ~\n"
      "  ignore_dirs:\n"
      "tunnel:\n"
      "ffmpeg:\n"
      "ffprobe: \"\"\n"
      "transcode: {crf: 30}\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->Roots.empty());
  EXPECT_EQ(c->Scan.InitialWorkers, 4);   // null keeps a number
  EXPECT_TRUE(c->Scan.IgnoreDirs.empty());  // null empties a list
  EXPECT_EQ(c->Scan.IgnoreExt.size(), 4u);
  EXPECT_FALSE(c->Tunnel.Enabled);
  EXPECT_EQ(c->FFmpeg, "ffmpeg");  // null keeps a text
  EXPECT_EQ(c->FFprobe, "");       // an empty text stays empty
  EXPECT_EQ(c->Transcode.CRF, 30);
  EXPECT_EQ(c->Transcode.Workers, 1);
  EXPECT_EQ(c->Transcode.MaxHeight, 1080);
}

TEST(Parse, BlankListenGetsTheDefaultAddress) {
  for (const char* yaml : {"listen: \"\"", "listen: \"  \"", "listen: ~"}) {
    auto c = Parse(yaml);
    ASSERT_TRUE(c) << yaml;
    EXPECT_EQ(c->Listen, "127.0.0.1:7788") << yaml;
  }
  auto c = Parse("listen: \" 0.0.0.0:80 \"");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Listen, " 0.0.0.0:80 ");  // kept as written when not blank
}

TEST(Parse, InputWithoutADocumentIsEmpty) {
  for (const char* yaml : {"", "   \n\n", "# only a comment\n  # another\n"}) {
    auto c = Parse(yaml);
    ASSERT_FALSE(c) << Quote(yaml);
    EXPECT_TRUE(Is(c.error(), ErrEmpty));
    EXPECT_EQ(c.error().text(), "yapılandırma dosyası boş");
  }
  // An explicit empty document is a document: the defaults stand.
  auto c = Parse("---\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Listen, "127.0.0.1:7788");
}

TEST(Parse, OneDocumentWithOrWithoutItsMarkers) {
  for (const char* yaml : {"db_path: a.db\n", "---\ndb_path: a.db\n", "db_path: a.db\n...\n", "\xef\xbb\xbf" "db_path: a.db"}) {
    auto c = Parse(yaml);
    ASSERT_TRUE(c) << Quote(yaml) << ": " << c.error().text();
    EXPECT_EQ(c->DBPath, "a.db");
  }
}

// Files a lenient reader would take, losing what follows a fault or showing a
// secret in a later message: each is refused, and no message quotes the file.
TEST(Parse, MalformedFilesAreRefusedWithoutTheirSecrets) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string problem;  // the error text after "yapılandırma okunamadı: "
  };
  const std::string unclosed = "YAML sözdizimi hatası: found unexpected end of stream (while scanning a quoted scalar; ";
  const Case cases[] = {
      {"double quote left open on the last line",
       "roots: [{id: a, path: /a}]\ndb_path: /d\napi_secret: \"gizli-anahtar-0123456789\n",
       "satır 4, sütun 1: " + unclosed + "satır 3, sütun 13)"},
      {"double quote left open, no line break at the end", "db_path: /d\napi_secret: \"gizli-anahtar-0123456789",
       "satır 2, sütun 38: " + unclosed + "satır 2, sütun 13)"},
      {"double quote left open in the middle",
       "listen: \"127.0.0.1:7788\napi_secret: gizli-anahtar-0123456789\ndb_path: /d\n",
       "satır 4, sütun 1: " + unclosed + "satır 1, sütun 9)"},
      {"single quote left open on the last line", "db_path: /d\napi_secret: 'gizli-anahtar-0123456789\n",
       "satır 3, sütun 1: " + unclosed + "satır 2, sütun 13)"},
      {"single quote left open in the middle",
       "thumbs_dir: '/t\napi_secret: gizli-anahtar-0123456789\ndb_path: /d\n",
       "satır 4, sütun 1: " + unclosed + "satır 1, sütun 13)"},
      {"brace left open", "tunnel: {token: gizli-anahtar-0123456789\n",
       "satır 2, sütun 1: YAML sözdizimi hatası: did not find expected ',' or '}' (while parsing a flow mapping; satır 1, "
       "sütun 9)"},
      {"trailing scalar in a mapping",
       "tunnel:\n  enabled: true\n  token: gizli-anahtar-0123456789\n  gizli-anahtar-0123456789\n",
       "satır 5, sütun 1: YAML sözdizimi hatası: could not find expected ':' (while scanning a simple key; satır 4, "
       "sütun 3)"},
      {"text after a quoted value", "db_path: /d\napi_secret: \"gizli-anahtar-0123456789\" x\n",
       "satır 2, sütun 40: YAML sözdizimi hatası: did not find expected key (while parsing a block mapping; satır 1, "
       "sütun 1)"},
      {"tabs for indentation", "tunnel:\n\tenabled: true\n\ttoken: gizli-anahtar-0123456789\n",
       "satır 2, sütun 1: YAML sözdizimi hatası: found character that cannot start any token (while scanning for the "
       "next token)"},
      {"duplicate key", "api_secret: gizli-anahtar-0123456789\napi_secret: gizli-anahtar-9876543210\n",
       "satır 2: \"api_secret\" anahtarı ikinci kez yazılmış (ilki satır 1)"},
      {"duplicate key in a record", "tunnel:\n  token: gizli-anahtar-0123456789\n  token: gizli-anahtar-9876543210\n",
       "satır 3: \"token\" anahtarı ikinci kez yazılmış (tunnel içinde) (ilki satır 2)"},
      {"second document", "db_path: /d\n---\napi_secret: gizli-anahtar-0123456789\n",
       "satır 2: ikinci bir YAML belgesi başlıyor, yapılandırma tek belge olmalı"},
      {"empty second document", "api_secret: gizli-anahtar-0123456789\n---\n",
       "satır 2: ikinci bir YAML belgesi başlıyor, yapılandırma tek belge olmalı"},
      {"unknown escape", "api_secret: \"gizli\\qanahtar\"\n",
       "satır 1, sütun 19: YAML sözdizimi hatası: found unknown escape character (while parsing a quoted scalar; satır "
       "1, sütun 13)"},
      {"invalid UTF-8", "api_secret: \"gizli-\xff\"\n", "bayt 19: YAML kodlama hatası: invalid leading UTF-8 octet (#FF)"},
      {"NUL byte", std::string("db_path: /d\n\0api_secret: gizli-anahtar-0123456789\n", 50),
       "bayt 12: YAML kodlama hatası: control characters are not allowed (#00)"},
  };
  for (const Case& tc : cases) {
    auto c = Parse(tc.yaml);
    ASSERT_FALSE(c) << tc.what;
    EXPECT_EQ(c.error().text(), "yapılandırma okunamadı: " + tc.problem) << tc.what;
    EXPECT_EQ(c.error().text().find("gizli"), std::string::npos) << tc.what;
  }
}

TEST(Parse, ScalarsOfEachKind) {
  struct Case {
    const char* yaml;
    std::function<bool(const Config&)> check;
  };
  const Case cases[] = {
      {"scan: {watch: true}", [](const Config& c) { return c.Scan.Watch; }},
      {"scan: {watch: False}", [](const Config& c) { return !c.Scan.Watch; }},
      {"scan: {watch: FALSE}", [](const Config& c) { return !c.Scan.Watch; }},
      {"scan: {watch: no}", [](const Config& c) { return !c.Scan.Watch; }},
      {"scan: {watch: 'off'}", [](const Config& c) { return !c.Scan.Watch; }},
      {"tunnel: {enabled: Yes}", [](const Config& c) { return c.Tunnel.Enabled; }},
      {"tunnel: {enabled: ON}", [](const Config& c) { return c.Tunnel.Enabled; }},
      {"scan: {initial_workers: -5}", [](const Config& c) { return c.Scan.InitialWorkers == -5; }},
      {"scan: {initial_workers: +5}", [](const Config& c) { return c.Scan.InitialWorkers == 5; }},
      {"scan: {initial_workers: 007}", [](const Config& c) { return c.Scan.InitialWorkers == 7; }},
      {"scan: {initial_workers: 0o17}", [](const Config& c) { return c.Scan.InitialWorkers == 15; }},
      {"scan: {initial_workers: 0xff}", [](const Config& c) { return c.Scan.InitialWorkers == 255; }},
      {"scan: {initial_workers: 9223372036854775807}",
       [](const Config& c) { return c.Scan.InitialWorkers == INT64_MAX; }},
      {"scan: {initial_workers: !!int 12}", [](const Config& c) { return c.Scan.InitialWorkers == 12; }},
      // Text fields take any scalar as written.
      {"transcode: {audio_bitrate: 128}", [](const Config& c) { return c.Transcode.AudioBitrate == "128"; }},
      {"update: {channel: true}", [](const Config& c) { return c.Update.Channel == "true"; }},
      {"api_secret: 0x10", [](const Config& c) { return c.APISecret == "0x10"; }},
      {"scan: {ignore_ext: [1, '', ~]}",
       [](const Config& c) { return c.Scan.IgnoreExt == std::vector<std::string>{"1", "", ""}; }},
      // Anchors and aliases resolve.
      {"db_path: &p /x/y\nthumbs_dir: *p", [](const Config& c) { return c.ThumbsDir == "/x/y"; }},
  };
  for (const Case& tc : cases) {
    auto c = Parse(tc.yaml);
    ASSERT_TRUE(c) << tc.yaml << ": " << c.error().text();
    EXPECT_TRUE(tc.check(*c)) << tc.yaml;
  }
}

TEST(Parse, RefusesWhatDoesNotFit) {
  struct Case {
    const char* yaml;
    const char* error;  // the whole error text
  };
  const Case cases[] = {
      {"listen: x\nscan:\n  threads: 4\n", "yapılandırma okunamadı: satır 3: bilinmeyen anahtar \"threads\" (scan içinde)"},
      {"Listen: \":80\"\n", "yapılandırma okunamadı: satır 1: bilinmeyen anahtar \"Listen\""},
      {"roots:\n  - id: a\n    Path: /x\n",
       "yapılandırma okunamadı: satır 3: bilinmeyen anahtar \"Path\" (roots[0] içinde)"},
      {"\n\ndb_path: a\ndb_path: b\n",
       "yapılandırma okunamadı: satır 4: \"db_path\" anahtarı ikinci kez yazılmış (ilki satır 3)"},
      {"scan:\n  initial_workers: abc\n",
       "yapılandırma okunamadı: satır 2: scan.initial_workers: tam sayı bekleniyor, \"abc\" verilmiş"},
      {"scan: {initial_workers: +-7}",
       "yapılandırma okunamadı: satır 1: scan.initial_workers: tam sayı bekleniyor, \"+-7\" verilmiş"},
      {"scan: {initial_workers: -+7}",
       "yapılandırma okunamadı: satır 1: scan.initial_workers: tam sayı bekleniyor, \"-+7\" verilmiş"},
      {"scan:\n  initial_workers: \"4\"\n",
       "yapılandırma okunamadı: satır 2: scan.initial_workers: tam sayı bekleniyor, \"4\" verilmiş"},
      {"transcode: {crf: 4.5}", "yapılandırma okunamadı: satır 1: transcode.crf: tam sayı bekleniyor, \"4.5\" verilmiş"},
      {"transcode: {crf: 9223372036854775808}",
       "yapılandırma okunamadı: satır 1: transcode.crf: tam sayı bekleniyor, \"9223372036854775808\" verilmiş"},
      {"transcode: {crf: [1]}", "yapılandırma okunamadı: satır 1: transcode.crf: tam sayı bekleniyor, liste verilmiş"},
      {"cleanup: {enabled: evet}",
       "yapılandırma okunamadı: satır 1: cleanup.enabled: true ya da false bekleniyor, \"evet\" verilmiş"},
      {"cleanup: {enabled: \"true\"}",
       "yapılandırma okunamadı: satır 1: cleanup.enabled: true ya da false bekleniyor, \"true\" verilmiş"},
      {"cleanup: {enabled: 1}",
       "yapılandırma okunamadı: satır 1: cleanup.enabled: true ya da false bekleniyor, \"1\" verilmiş"},
      {"listen:\n  host: a\n", "yapılandırma okunamadı: satır 2: listen: metin bekleniyor, eşleme verilmiş"},
      {"db_path: [a, b]", "yapılandırma okunamadı: satır 1: db_path: metin bekleniyor, liste verilmiş"},
      {"roots: /srv", "yapılandırma okunamadı: satır 1: roots: liste bekleniyor, metin verilmiş"},
      {"roots: [/srv]",
       "yapılandırma okunamadı: satır 1: roots[0]: eşleme (anahtar: değer) bekleniyor, metin verilmiş"},
      {"scan: {ignore_ext: .tmp}", "yapılandırma okunamadı: satır 1: scan.ignore_ext: liste bekleniyor, \".tmp\" verilmiş"},
      {"scan: {ignore_dirs: [[a]]}",
       "yapılandırma okunamadı: satır 1: scan.ignore_dirs[0]: metin bekleniyor, liste verilmiş"},
      {"tunnel: [a]", "yapılandırma okunamadı: satır 1: tunnel: eşleme (anahtar: değer) bekleniyor, liste verilmiş"},
      {"just text", "yapılandırma okunamadı: satır 1: yapılandırma bir eşleme (anahtar: değer) olmalı, metin verilmiş"},
      {"? [a]\n: b\n", "yapılandırma okunamadı: satır 1: anahtar bir metin olmalı"},
      {"listen: a\nscan: [\n", "yapılandırma okunamadı: satır 3, sütun 1: YAML sözdizimi hatası: did not find expected node content "
       "(while parsing a flow node)"},
      {"db_path: a: b\n", "yapılandırma okunamadı: satır 1, sütun 11: YAML sözdizimi hatası: mapping values are not allowed in this "
       "context"},
  };
  for (const Case& tc : cases) {
    auto c = Parse(tc.yaml);
    ASSERT_FALSE(c) << tc.yaml;
    EXPECT_EQ(c.error().text(), tc.error) << tc.yaml;
  }
}

TEST(Parse, ReportsEveryDecodingProblem) {
  auto c = Parse("scan:\n  threads: 2\n  watch: maybe\nFFmpeg: x\n");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            "yapılandırma okunamadı:\n"
            "  - satır 2: bilinmeyen anahtar \"threads\" (scan içinde)\n"
            "  - satır 3: scan.watch: true ya da false bekleniyor, \"maybe\" verilmiş\n"
            "  - satır 4: bilinmeyen anahtar \"FFmpeg\"");
}

TEST(Parse, MisplacedSecretsStayOutOfMessages) {
  for (const char* yaml : {"tunnel: gizli-jeton-degeri-123", "api_secret: {gizli-jeton-degeri-123: 1}",
                           "api_secret: [gizli-jeton-degeri-123]", "gizli-jeton-degeri-123"}) {
    auto c = Parse(yaml);
    ASSERT_FALSE(c) << yaml;
    EXPECT_EQ(c.error().text().find("gizli"), std::string::npos) << c.error().text();
  }
}

TEST(ApplyEnv, SetNonBlankVariablesReplaceTheSecretsTrimmed) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string secret, token;
  };
  const Case cases[] = {
      {{}, "dosya-sırrı", "dosya-jetonu"},
      {{{"ZELVORA_API_SECRET", "  ortam-sırrı-1234567 \t"}}, "ortam-sırrı-1234567", "dosya-jetonu"},
      {{{"ZELVORA_TUNNEL_TOKEN", "\nortam-jetonu\n"}}, "dosya-sırrı", "ortam-jetonu"},
      {{{"ZELVORA_API_SECRET", "   "}, {"ZELVORA_TUNNEL_TOKEN", ""}}, "dosya-sırrı", "dosya-jetonu"},
      {{{"ZELVORA_API_SECRET", "a b"}, {"ZELVORA_TUNNEL_TOKEN", "c"}}, "a b", "c"},
  };
  for (const Case& tc : cases) {
    Config c = Defaults();
    c.APISecret = "dosya-sırrı";
    c.Tunnel.Token = "dosya-jetonu";
    c.ApplyEnv(envOf(tc.env));
    EXPECT_EQ(c.APISecret, tc.secret);
    EXPECT_EQ(c.Tunnel.Token, tc.token);
  }
}

TEST(ApplyEnv, ReadsTheProcessEnvironmentByDefault) {
  ::setenv("ZELVORA_API_SECRET", " süreç-sırrı ", 1);
  ::unsetenv("ZELVORA_TUNNEL_TOKEN");
  Config c = Defaults();
  c.Tunnel.Token = "kalır";
  c.ApplyEnv();
  ::unsetenv("ZELVORA_API_SECRET");
  EXPECT_EQ(c.APISecret, "süreç-sırrı");
  EXPECT_EQ(c.Tunnel.Token, "kalır");
}

TEST(Validate, AValidConfigurationPasses) {
  EXPECT_FALSE(validConfig().Validate());
  Config c = validConfig();
  c.Tunnel = {true, "ws://relay:8080/agent", "0123456789abcdef"};
  c.Update.ManifestURL = "https://example.com/m.json";
  EXPECT_FALSE(c.Validate()) << c.Validate().text();
}

TEST(Validate, ListsEveryProblemInOrder) {
  Config c = Defaults();
  c.Listen = "localhost";
  c.APISecret = "";
  c.Tunnel.Enabled = true;
  c.Scan.InitialWorkers = 0;
  c.Transcode = {17, 52, 143, "128k"};
  c.Cleanup.Interval = "often";
  c.Cleanup.MinAge = "30m";
  c.Update.ManifestURL = "ftp://example.com/m";
  c.Update.Interval = "4m";
  c.Update.Channel = " ";
  Error err = c.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "yapılandırma hatalı:\n"
            "  - roots: en az bir arşiv kökü tanımlanmalı\n"
            "  - db_path: indeks veritabanının yolu boş olamaz\n"
            "  - thumbs_dir: önizleme klasörünün yolu boş olamaz\n"
            "  - listen (\"localhost\"): 'adres:port' biçiminde olmalı, örnek \"127.0.0.1:7788\"\n"
            "  - api_secret: boş — ZELVORA_API_SECRET ortam değişkeniyle verin (dosyaya yazmayın)\n"
            "  - tunnel.url: tünel açıkken boş olamaz (örnek: wss://relay.example.com/agent)\n"
            "  - tunnel.token: tünel açıkken boş — ZELVORA_TUNNEL_TOKEN ortam değişkeniyle verin\n"
            "  - scan.initial_workers (0): 1 ile 64 arasında olmalı\n"
            "  - transcode.workers (17): 1 ile 16 arasında olmalı\n"
            "  - transcode.crf (52): 0 ile 51 arasında olmalı\n"
            "  - transcode.max_height (143): en az 144 olmalı\n"
            "  - cleanup.interval (\"often\"): süre olarak okunamadı (örnek: \"6h\")\n"
            "  - cleanup.min_age (\"30m\"): en az 1h0m0s olmalı — daha kısası üretim sırasındaki dosyayı silebilir\n"
            "  - update.manifest_url (\"ftp://example.com/m\"): https:// olmalı — imzalı da olsa güncelleme açık "
            "kanaldan indirilmez\n"
            "  - update.interval (\"4m\"): en az 5m0s olmalı\n"
            "  - update.channel: boş olamaz (varsayılan \"stable\")");
}

TEST(Validate, RootRules) {
  struct Case {
    std::vector<Root> roots;
    std::vector<std::string> want;
  };
  const std::string pattern = "yalnızca küçük harf, rakam, '-' ve '_' kullanılabilir (en fazla 32 karakter)";
  const Case cases[] = {
      {{{"a-b_c9", "", "/a"}, {"9", "", "/b"}, {std::string(32, 'x'), "", "/c"}}, {}},
      {{{" foto ", "", "/a"}}, {}},  // trimmed for the checks
      {{{"Foto", "", "/a"}}, {"roots[0].id (\"Foto\"): " + pattern}},
      {{{"-a", "", "/a"}, {"_a", "", "/b"}, {std::string(33, 'x'), "", "/c"}, {"ş", "", "/d"}},
       {"roots[0].id (\"-a\"): " + pattern, "roots[1].id (\"_a\"): " + pattern,
        "roots[2].id (\"" + std::string(33, 'x') + "\"): " + pattern, "roots[3].id (\"ş\"): " + pattern}},
      {{{"  ", "", " "}}, {"roots[0].id: boş olamaz", "roots[0].path: arşiv klasörünün yolu boş olamaz"}},
      {{{"a", "", "/a"}, {"a", "", "/b"}, {" a", "", "/c"}},
       {"roots[1].id (\"a\"): roots[0] ile aynı, kök kimlikleri benzersiz olmalı",
        "roots[2].id (\"a\"): roots[1] ile aynı, kök kimlikleri benzersiz olmalı"}},
      {{{"A", "", "/a"}, {"A", "", "/b"}},
       {"roots[0].id (\"A\"): " + pattern, "roots[1].id (\"A\"): " + pattern,
        "roots[1].id (\"A\"): roots[0] ile aynı, kök kimlikleri benzersiz olmalı"}},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.Roots = tc.roots;
    EXPECT_EQ(problems(c), tc.want);
  }
}

TEST(Validate, ListenSplitsIntoHostAndPort) {
  for (const char* ok : {"127.0.0.1:7788", ":7788", "localhost:", ":", "[::1]:80", "[fe80::1%eth0]:80", "host:http"}) {
    Config c = validConfig();
    c.Listen = ok;
    EXPECT_TRUE(problems(c).empty()) << ok;
  }
  for (const char* bad : {"", "localhost", "::1:80", "[::1]80", "[::1]", "[::1:80", "a]:80", "[a]:[80", "a:b:c"}) {
    Config c = validConfig();
    c.Listen = bad;
    EXPECT_EQ(problems(c), std::vector<std::string>{"listen (" + Quote(bad) +
                                                    "): 'adres:port' biçiminde olmalı, örnek \"127.0.0.1:7788\""})
        << bad;
  }
}

TEST(Validate, SecretsAreMeasuredInBytesAndNeverShown) {
  struct Case {
    std::string secret;
    bool tunnel;
    std::string token;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gizli-15-bayt-x", false, "", {"api_secret: en az 16 karakter olmalı"}},
      {"gizli-16-bayt-xy", false, "", {}},
      {"şşşşşşşş", false, "", {}},  // 8 letters, 16 bytes
      {"gizli-16-bayt-xy", false, "k", {}},  // the token is not looked at with the tunnel off
      {"gizli-16-bayt-xy", true, "jeton-kısa", {"tunnel.token: en az 16 karakter olmalı"}},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.APISecret = tc.secret;
    c.Tunnel = {tc.tunnel, "wss://relay/agent", tc.token};
    auto got = problems(c);
    EXPECT_EQ(got, tc.want) << tc.secret;
    Error err = c.Validate();
    EXPECT_EQ(err.text().find("gizli"), std::string::npos);
    EXPECT_EQ(err.text().find("jeton-"), std::string::npos);
  }

  // The environment's value, trimmed, is what is measured.
  Config c = validConfig();
  c.APISecret = "kısa";
  c.ApplyEnv(envOf({{"ZELVORA_API_SECRET", "  0123456789abcde  "}}));
  EXPECT_EQ(problems(c), std::vector<std::string>{"api_secret: en az 16 karakter olmalı"});
}

TEST(Validate, TunnelURLNeedsAWebSocketScheme) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"wss://relay/agent", {}},
      {"ws://relay/agent", {}},
      {"  ", {"tunnel.url: tünel açıkken boş olamaz (örnek: wss://relay.example.com/agent)"}},
      {"WSS://relay/agent", {"tunnel.url (\"WSS://relay/agent\"): ws:// veya wss:// ile başlamalı"}},
      {" wss://relay/agent", {"tunnel.url (\" wss://relay/agent\"): ws:// veya wss:// ile başlamalı"}},
      {"https://relay/agent", {"tunnel.url (\"https://relay/agent\"): ws:// veya wss:// ile başlamalı"}},
      {"https://kim:gizli@relay/agent",
       {"tunnel.url (\"https://kim:xxxxx@relay/agent\"): ws:// veya wss:// ile başlamalı"}},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.Tunnel = {true, tc.url, "0123456789abcdef"};
    EXPECT_EQ(problems(c), tc.want) << tc.url;
    c.Tunnel.Enabled = false;
    EXPECT_TRUE(problems(c).empty());
  }
}

TEST(Validate, CleanupDurations) {
  struct Case {
    const char* interval;
    const char* min_age;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1m", "1h", {}},
      {" 90s ", "1.5h", {}},
      {"30s", "24h", {"cleanup.interval (\"30s\"): en az 1m0s olmalı"}},
      {"0", "-2h",
       {"cleanup.interval (\"0\"): en az 1m0s olmalı",
        "cleanup.min_age (\"-2h\"): en az 1h0m0s olmalı — daha kısası üretim sırasındaki dosyayı silebilir"}},
      {"", "1 gün",
       {"cleanup.interval (\"\"): süre olarak okunamadı (örnek: \"6h\")",
        "cleanup.min_age (\"1 gün\"): süre olarak okunamadı (örnek: \"24h\")"}},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.Cleanup = {true, tc.interval, tc.min_age};
    EXPECT_EQ(problems(c), tc.want) << tc.interval;
    c.Cleanup.Enabled = false;
    EXPECT_TRUE(problems(c).empty());
  }
}

TEST(Validate, UpdateSettings) {
  struct Case {
    std::string manifest;
    std::vector<std::string> want;
  };
  auto unreadable = [](std::string v) { return "update.manifest_url (" + Quote(v) + "): adres olarak okunamadı"; };
  auto notHttps = [](std::string v) {
    return "update.manifest_url (" + Quote(v) +
           "): https:// olmalı — imzalı da olsa güncelleme açık kanaldan indirilmez";
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"https://example.com/m.json", {}},
      {"HTTPS://example.com/m.json", {}},
      {" https://example.com:8443/m.json ", {}},
      {"http://localhost/m.json", {}},
      {"http://LOCALHOST:8080/m.json", {}},
      {"http://127.0.0.2/m.json", {}},
      {"http://[::1]:8080/m.json", {}},
      {"http://10.0.0.5/m.json", {notHttps("http://10.0.0.5/m.json")}},
      {"http://127.example.com/m.json", {notHttps("http://127.example.com/m.json")}},
      // Only a whole loopback literal counts, never a name that begins like one.
      {"http://127.0.0.1.attacker.example/m.json", {notHttps("http://127.0.0.1.attacker.example/m.json")}},
      {"http://127.0.0.2.evil.com:8080/m.json", {notHttps("http://127.0.0.2.evil.com:8080/m.json")}},
      {"http://127.0.0.1x/m.json", {notHttps("http://127.0.0.1x/m.json")}},
      {"http://0177.0.0.1/m.json", {notHttps("http://0177.0.0.1/m.json")}},
      {"http://u@127.0.0.1.attacker.example/m.json", {notHttps("http://xxxxx@127.0.0.1.attacker.example/m.json")}},
      // A password in the address never reaches a message.
      {"http://kim:gizli@10.0.0.5/m.json", {notHttps("http://kim:xxxxx@10.0.0.5/m.json")}},
      {"http://127.0.0.1.attacker.example", {notHttps("http://127.0.0.1.attacker.example")}},
      {"https://127.0.0.1.example.com/m.json", {}},
      {"http://127.0.0.1:8080", {}},
      {"ftp://example.com/m.json", {notHttps("ftp://example.com/m.json")}},
      {"/releases/m.json", {unreadable("/releases/m.json")}},
      {"example.com/m.json", {unreadable("example.com/m.json")}},
      {"https:///m.json", {unreadable("https:///m.json")}},
      {"https://exa mple.com/", {unreadable("https://exa mple.com/")}},
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.Update.ManifestURL = tc.manifest;
    EXPECT_EQ(c.updateProblems(), tc.want) << tc.manifest;
    c.Update.Enabled = false;
    c.Update.Interval = "x";
    c.Update.Channel = "";
    EXPECT_TRUE(c.updateProblems().empty());
  }
  Config c = validConfig();
  c.Update.Interval = " 5m ";
  EXPECT_TRUE(c.updateProblems().empty());
  c.Update.Interval = "beş dakika";
  EXPECT_EQ(c.updateProblems(),
            std::vector<std::string>{"update.interval (\"beş dakika\"): süre olarak okunamadı (örnek: \"6h\")"});
}

TEST(Validate, PreviewFolderStaysApartFromTheArchive) {
  const std::string same = "thumbs_dir ({}): \"{}\" arşiv köküyle aynı klasör olamaz — üretilen dosyalar arşive karışır";
  struct Case {
    std::string thumbs;
    std::vector<Root> roots;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/srv/thumbs", {{"a", "", "/srv/a"}, {"b", "", "/srv/thumbsx"}}, {}},
      {"/srv/a/", {{"a", "", "/srv/a"}},
       {"thumbs_dir (/srv/a/): \"a\" arşiv köküyle aynı klasör olamaz — üretilen dosyalar arşive karışır"}},
      {"/srv/x/../a/.t", {{"a", "", "/srv//a"}},
       {"thumbs_dir (/srv/x/../a/.t): \"a\" arşiv kökünün içinde olamaz — önizleme klasörü arşivin dışında durmalı"}},
      {"/srv", {{"a", "", "/srv/a"}, {"b", "", "/srv/b/c"}},
       {"roots[\"a\"].path (/srv/a): thumbs_dir'in içinde olamaz — arşiv, önizleme klasörünün altında durmamalı",
        "roots[\"b\"].path (/srv/b/c): thumbs_dir'in içinde olamaz — arşiv, önizleme klasörünün altında durmamalı"}},
      {"/SRV/A", {{"a", "", "/srv/a"}}, {}},  // letter case counts
      {"/thumbs", {{"kok", "", "/"}},
       {"thumbs_dir (/thumbs): \"kok\" arşiv kökünün içinde olamaz — önizleme klasörü arşivin dışında durmalı"}},
      {"/srv/t", {{"a", "", " "}}, {}},  // blank root paths are left to the root rules
  };
  for (const Case& tc : cases) {
    Config c = validConfig();
    c.ThumbsDir = tc.thumbs;
    c.Roots = tc.roots;
    EXPECT_EQ(c.overlapProblems(), tc.want) << tc.thumbs;
  }

  // Relative spellings are taken against the working directory.
  auto wd = platform::WorkingDir();
  ASSERT_TRUE(wd);
  Config c = validConfig();
  c.ThumbsDir = "onizleme";
  c.Roots = {{"a", "", *wd}};
  EXPECT_EQ(c.overlapProblems(),
            std::vector<std::string>{"thumbs_dir (onizleme): \"a\" arşiv kökünün içinde olamaz — önizleme klasörü "
                                     "arşivin dışında durmalı"});
}

TEST(Helpers, UnderAndPresent) {
  EXPECT_TRUE(under("/a/b", "/a"));
  EXPECT_TRUE(under("/a/b/c", "/a"));
  EXPECT_TRUE(under("/a", "/"));
  EXPECT_FALSE(under("/a", "/a"));
  EXPECT_FALSE(under("/ab", "/a"));
  EXPECT_FALSE(under("/A/b", "/a"));
  EXPECT_FALSE(under("/a", "/a/b"));
  EXPECT_TRUE(present(" x "));
  EXPECT_FALSE(present(" \t\n"));
  EXPECT_FALSE(present(""));
}

TEST(Durations, FallBackWhenUnreadableOrNotPositive) {
  using std::chrono::hours;
  using std::chrono::minutes;
  EXPECT_EQ(parseDurationOr(" 90s ", "6h"), std::chrono::seconds(90));
  EXPECT_EQ(parseDurationOr("1.5h", "6h"), minutes(90));
  EXPECT_EQ(parseDurationOr("x", "6h"), hours(6));
  EXPECT_EQ(parseDurationOr("0", "24h"), hours(24));
  EXPECT_EQ(parseDurationOr("-1m", "24h"), hours(24));

  Config c = Defaults();
  EXPECT_EQ(c.CleanupInterval(), hours(6));
  EXPECT_EQ(c.CleanupMinAge(), hours(24));
  EXPECT_EQ(c.UpdateInterval(), hours(6));
  c.Cleanup = {true, "30m", "bad"};
  c.Update.Interval = "12h";
  EXPECT_EQ(c.CleanupInterval(), minutes(30));
  EXPECT_EQ(c.CleanupMinAge(), hours(24));
  EXPECT_EQ(c.UpdateInterval(), hours(12));
}

TEST(LogSummary, SaysOnlyWhetherASecretIsSet) {
  Config c = validConfig();
  c.Tunnel = {true, "wss://r/agent", "jeton-degeri-0123456"};
  EXPECT_EQ(c.LogSummary(),
            "kökler=[foto,video] listen=127.0.0.1:7788 db=/var/zv/zv.db onizleme=/var/zv/thumbs tunel=true "
            "api_anahtari=var");
  c.APISecret.clear();
  c.Tunnel.Enabled = false;
  c.Roots.clear();
  EXPECT_EQ(c.LogSummary(),
            "kökler=[] listen=127.0.0.1:7788 db=/var/zv/zv.db onizleme=/var/zv/thumbs tunel=false api_anahtari=yok");
}

TEST(CheckRoots, ReportsEveryUnusableRoot) {
  TempTree dir;
  dir.Dir("foto");
  std::string file = dir.File("dosya.txt", "x");
  Config c = validConfig();
  c.Roots = {{"foto", "", dir.Path("foto")}, {"yok", "", dir.Path("yok")}, {"dosya", "", file}, {"yok2", "", dir.Path("a/b")}};
  Error err = c.CheckRoots();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "arşiv kökleri kullanılamıyor:\n"
                        "  - \"yok\" kökü açılamadı (" + (dir.Path("yok")) + "): No such file or directory\n"
                        "  - \"dosya\" kökü bir klasör değil: " + file + "\n"
                        "  - \"yok2\" kökü açılamadı (" + (dir.Path("a/b")) + "): No such file or directory");

  c.Roots.resize(1);
  EXPECT_FALSE(c.CheckRoots());
}

TEST(Load, ReadsParsesAppliesTheEnvironmentAndValidates) {
  TempTree dir;
  std::string path = dir.File("zelvora.yaml",
                               "roots:\n"
                               "  - {id: foto, path: /srv/foto}\n"
                               "thumbs_dir: /var/zv/thumbs\n"
                               "db_path: /var/zv/zv.db\n"
                               "api_secret: kısa\n");
  auto c = Load(path, envOf({{"ZELVORA_API_SECRET", "ortamdan-gelen-sır-0123"}}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->APISecret, "ortamdan-gelen-sır-0123");

  auto bad = Load(path, envOf({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), path + ": yapılandırma hatalı:\n  - api_secret: en az 16 karakter olmalı");
}

TEST(Load, FailuresNameTheFile) {
  TempTree dir;
  struct Case {
    std::string path;
    std::string error;
  };
  const std::string comments = dir.File("yorum.yaml", "# yalnızca yorum\n");
  const std::string unknown = dir.File("bilinmeyen.yaml", "listen: \":1\"\nscan:\n  threads: 2\n");
  const std::string broken = dir.File("bozuk.yaml", "roots: [\n");
  const Case cases[] = {
      {dir.Path("yok.yaml"), "yapılandırma dosyası bulunamadı: " + (dir.Path("yok.yaml")) + " (örnek için zelvora.example.yaml)"},
      {dir.path(), "yapılandırma dosyası okunamadı (" + dir.path() + "): Is a directory"},
      {comments, comments + ": yapılandırma dosyası boş"},
      {unknown, unknown + ": yapılandırma okunamadı: satır 3: bilinmeyen anahtar \"threads\" (scan içinde)"},
      {broken, broken + ": yapılandırma okunamadı: satır 2, sütun 1: YAML sözdizimi hatası: did not find expected node "
                "content (while parsing a flow node)"},
  };
  for (const Case& tc : cases) {
    auto c = Load(tc.path, envOf({}));
    ASSERT_FALSE(c) << tc.path;
    EXPECT_EQ(c.error().text(), tc.error);
  }
  EXPECT_TRUE(Is(Load(comments, envOf({})).error(), ErrEmpty));
}

}  // namespace
}  // namespace zelvora::config
