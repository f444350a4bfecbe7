/*
 * Checks the text and parsing helpers behind the Windows service support: the Turkish names for
 * numeric service states and start types, the defaults put into a blank configuration, and which
 * argument lists count as a service command. The tests feed literal values straight to the
 * functions and compare the results, and they share no state.
 */
#include "winsvc/winsvc.h"

#include <gtest/gtest.h>

#include "platform/service.h"

namespace zelvora::winsvc {
namespace {

TEST(Names, StatesAndStartTypes) {
  // Codes 1 to 7 have names. 0 and 8 lie just outside that range and must give the unknown text
  // with the number in it.
  const std::pair<uint32_t, const char*> states[] = {
      {1, "durdu"},          {2, "başlatılıyor"},     {3, "durduruluyor"}, {4, "çalışıyor"},
      {5, "devam ettiriliyor"}, {6, "duraklatılıyor"}, {7, "duraklatıldı"},  {0, "bilinmeyen (0)"},
      {8, "bilinmeyen (8)"},
  };
  for (const auto& [state, name] : states) EXPECT_EQ(stateName(state), name) << state;

  struct StartCase {
    uint32_t type;
    bool delayed;
    const char* name;
  };
  // The delayed flag matters for type 2 only: type 3 with it set is still "el ile".
  const StartCase starts[] = {
      {2, true, "otomatik (gecikmeli)"}, {2, false, "otomatik"},   {3, false, "el ile"},
      {3, true, "el ile"},               {4, false, "devre dışı"}, {0, false, "bilinmeyen (0)"},
      {1, true, "bilinmeyen (1)"},
  };
  for (const StartCase& tc : starts) EXPECT_EQ(startTypeName(tc.type, tc.delayed), tc.name) << tc.type;
}

TEST(Config, BlankFieldsGetTheDefaults) {
  const Config d = withDefaults(Config{" \t", "", "\n", {}});
  EXPECT_EQ(d.Name, "Zelvora");
  EXPECT_EQ(d.DisplayName, "Zelvora Servisi");
  EXPECT_EQ(d.Description,
            "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
            "bağlanır.");
  EXPECT_TRUE(d.Args.empty());

  // A field that is not blank is kept untrimmed, and an empty argument survives.
  const Config kept = withDefaults(Config{" Başka ", "Görünen", "Açıklama", {"-config", ""}});
  EXPECT_EQ(kept.Name, " Başka ");
  EXPECT_EQ(kept.DisplayName, "Görünen");
  EXPECT_EQ(kept.Description, "Açıklama");
  EXPECT_EQ(kept.Args, (std::vector<std::string>{"-config", ""}));
}

TEST(Commands, OnlyAnExactFirstWordIsACommand) {
  for (const char* w : {"install", "uninstall", "start", "stop", "status"}) {
    auto c = ParseCommand({w, "-config", "x.yaml"});
    ASSERT_TRUE(c) << w;
    EXPECT_EQ(c->word, w);
    EXPECT_EQ(c->args, (std::vector<std::string>{"-config", "x.yaml"}));
  }
  // Wrong case, a trailing space, a longer word and a command in a later position must all be
  // refused.
  const std::vector<std::vector<std::string>> not_commands = {
      {}, {"Install"}, {"install "}, {"installx"}, {"-install"}, {"update"}, {"-config", "x.yaml", "install"}, {""},
  };
  for (const auto& args : not_commands) EXPECT_FALSE(ParseCommand(args)) << (args.empty() ? "" : args[0]);
  EXPECT_EQ(ParseCommand({"stop"})->args, std::vector<std::string>{});
}

}  // namespace
}  // namespace zelvora::winsvc
