/*
 * Runs the update command through runWith and checks three results: the returned error, the log
 * text and the printed output. The refusals covered are bad arguments, which end with the usage
 * text, a disabled updater, which prints its settings before the reason, and a configuration that
 * does not load, which ends with its error alone. The fixture writes the configuration files into
 * a temporary folder.
 */
#include "app/update.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/run.h"
#include "app/run_outcome.h"
#include "testing/temp_tree.h"

namespace zelvora::app {
namespace {

// Built at run time because the default shown for -config comes from defaultConfigPath().
std::string expectedUsage() {
  return "Güncelleme komutları:\n"
         "  zelvora.exe update --check [-config <yol>]   yeni sürüm var mı, bak (dosya değiştirmez)\n"
         "  zelvora.exe update --now   [-config <yol>]   yeni sürümü indir, doğrula, kur ve hizmeti yeniden başlat\n"
         "\n"
         "Seçenekler:\n"
         "  -check\n"
         "    \tyalnızca denetle, dosya değiştirme\n"
         "  -config string\n"
         "    \tyapılandırma dosyası (zelvora.yaml) (default \"" +
         defaultConfigPath() +
         "\")\n"
         "  -debug\n"
         "    \tayrıntılı log\n"
         "  -now\n"
         "    \tyeni sürüm varsa indir, doğrula ve kur\n";
}

class UpdateCommand : public ::testing::Test {
 protected:
  // A configuration whose root does not exist: the command does not check roots.
  std::string Config(const std::string& update_section) {
    // update_section goes last and unindented, so it must bring its own top-level key; an empty
    // one leaves the update defaults in force. Each call writes the same file name, so run the
    // command before calling again.
    return dir_.File("zelvora.yaml", fmt::format("roots:\n  - id: arsiv\n    label: Arşiv\n    path: {}\n"
                                                 "thumbs_dir: {}\ndb_path: {}\napi_secret: 0123456789abcdef0123\n{}",
                                                 dir_.Path("yok"), dir_.Path("onizleme"), dir_.Path("katalog/z.db"),
                                                 update_section));
  }
  testing::TempTree dir_;
};

TEST_F(UpdateCommand, NeedsExactlyOneOfCheckAndNow) {
  // Covers neither flag, both flags, and neither with a configuration path; x.yaml is not created
  // here, so the flags are judged before the file is read.
  for (const auto& args : std::vector<std::vector<std::string>>{{"update"},
                                                                {"update", "--check", "-now"},
                                                                {"update", "-config", "x.yaml"}}) {
    Outcome o = runWith(args);
    EXPECT_EQ(o.err.text(), "--check ya da --now seçeneklerinden birini verin");
    EXPECT_EQ(o.log, expectedUsage());
    EXPECT_EQ(o.out, "");
  }
  // The flag is reported with one dash even when typed with two.
  Outcome o = runWith({"update", "--sonra"});
  EXPECT_EQ(o.err.text(), "flag provided but not defined: -sonra");
  EXPECT_EQ(o.log, "flag provided but not defined: -sonra\n" + expectedUsage());
  // Only the first word is the command.
  o = runWith({"-check", "update"});
  EXPECT_NE(o.err.text(), "--check ya da --now seçeneklerinden birini verin");
}

// The first reason that applies wins: the first file lacks an address too but reports the switch,
// and the second reports the missing address although the build has no key either.
TEST_F(UpdateCommand, ADisabledUpdaterPrintsTheSettingsAndWhy) {
  const std::string cfg = Config("update:\n  enabled: false\n  channel: beta\n");
  Outcome o = runWith({"update", "--check", "-config", cfg});
  EXPECT_EQ(o.out, "Çalışan sürüm: " ZELVORA_VERSION "\nKanal: beta\nBildirim adresi: (tanımlı değil)\n");
  EXPECT_EQ(o.err.text(), "güncelleme kapalı: yapılandırmada kapalı (update.enabled: false)");

  const std::string no_url = Config("");
  o = runWith({"update", "--now", "-config", no_url});
  EXPECT_EQ(o.out, "Çalışan sürüm: " ZELVORA_VERSION "\nKanal: stable\nBildirim adresi: (tanımlı değil)\n");
  EXPECT_EQ(o.err.text(), "güncelleme kapalı: update.manifest_url boş — sürüm bildirimi adresi tanımlı değil");
  // A refused update still leaves the catalog file behind.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path("katalog/z.db")));

  // This test build carries no signing key.
  o = runWith({"update", "--now", "-config", Config("update:\n  manifest_url: https://example.com/m.json\n")});
  EXPECT_EQ(o.out, "Çalışan sürüm: " ZELVORA_VERSION "\nKanal: stable\nBildirim adresi: https://example.com/m.json\n");
  EXPECT_EQ(o.err.text(), "güncelleme kapalı: genel anahtar ikiliye gömülü değil — imzasız güncelleme yapılmaz");
}

TEST_F(UpdateCommand, AConfigurationThatDoesNotLoadIsTheError) {
  Outcome o = runWith({"update", "--check", "-config", dir_.Path("yok.yaml")});
  EXPECT_EQ(o.err.text(), "yapılandırma dosyası bulunamadı: " + dir_.Path("yok.yaml") +
                              " (örnek için zelvora.example.yaml)");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.log, "");  // nothing is logged; the entry prints the error
}

}  // namespace
}  // namespace zelvora::app
