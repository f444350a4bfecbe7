/*
 * Checks that withDefaults fills the three names when they are empty or white space and leaves
 * other values as they are.
 */
#include "service/host.h"

#include <gtest/gtest.h>

namespace zelvora::service {
namespace {

TEST(Config, BlankFieldsGetTheDefaults) {
  const Config d = withDefaults(Config{" \t", "", "\n", {}});
  EXPECT_EQ(d.Name, "Zelvora");
  EXPECT_EQ(d.DisplayName, "Zelvora Servisi");
  EXPECT_EQ(d.Description,
            "Tarnel Basın arşiv indeksleme ve API servisi. Dışarıdan bağlantı kabul etmez; kendisi dışa doğru "
            "bağlanır.");
  EXPECT_TRUE(d.Args.empty());

  // Text with outer spaces is not blank and is kept untrimmed; an empty argument stays too.
  const Config kept = withDefaults(Config{" Başka ", "Görünen", "Açıklama", {"-config", ""}});
  EXPECT_EQ(kept.Name, " Başka ");
  EXPECT_EQ(kept.DisplayName, "Görünen");
  EXPECT_EQ(kept.Description, "Açıklama");
  EXPECT_EQ(kept.Args, (std::vector<std::string>{"-config", ""}));
}

}  // namespace
}  // namespace zelvora::service
