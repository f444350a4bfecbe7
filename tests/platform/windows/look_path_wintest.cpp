#include "platform/look_path.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/quote.h"
#include "platform/windows/win_temp.h"
#include "platform/windows/win_util.h"

namespace zelvora::platform {
namespace {

// Sets (or, for nullopt, removes) an environment variable of the process for
// the scope of a test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, std::optional<std::string> value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      std::wstring buf(n, L'\0');
      buf.resize(GetEnvironmentVariableW(name, buf.data(), n));
      old_ = buf;
    }
    SetEnvironmentVariableW(name, value ? Widen(*value).c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(LookPathWin, PathAndPathextButNeverTheCurrentFolder) {
  testing::WinTemp tmp;
  tmp.Dir("bin");
  tmp.Dir("sonra");
  tmp.Dir("bin\\klasor.exe");
  const std::string exe = tmp.File("bin\\aracim.exe");
  const std::string later = tmp.File("sonra\\aracim.exe");
  tmp.File("bin\\betik.CMD");
  tmp.File("bin\\duz");
  const std::string bin = tmp.Path("bin");
  wchar_t saved_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(Widen(tmp.path()).c_str()));

  const std::optional<std::string> kDefault;  // PATHEXT unset
  const struct {
    std::string path_var;
    std::optional<std::string> pathext;
    std::string name;
    std::string want;  // "" when nothing qualifies
  } cases[] = {
      {"C:\\yok;" + bin + ";" + tmp.Path("sonra"), kDefault, "aracim", exe},
      {tmp.Path("sonra") + ";" + bin, kDefault, "aracim", later},  // the first folder wins
      {"\"" + bin + "\"", kDefault, "aracim", exe},                // a quoted entry
      {bin, kDefault, "aracim.exe", exe},
      {bin, kDefault, "ARACIM.EXE", bin + "\\ARACIM.EXE"},  // the extension without regard to case
      {bin, kDefault, "betik", bin + "\\betik.cmd"},
      {bin, std::string(".EXE"), "betik", ""},
      {bin, std::string("exe; ;.Cmd"), "betik", bin + "\\betik.cmd"},  // dots added, blanks skipped
      {bin, kDefault, "duz", ""},     // no executable extension
      {bin, kDefault, "klasor", ""},  // a folder is no program
      {bin, kDefault, "", ""},
      {"", kDefault, "aracim", ""},
      // Empty, "." and relative entries would find it in the current folder.
      {";.;bin;.\\bin", kDefault, "aracim", ""},
      // A name with a folder part names that file, made absolute and cleaned.
      {"", kDefault, bin + "\\aracim", exe},
      {"", kDefault, tmp.path() + "/bin/aracim.exe", exe},
      {"", kDefault, "bin\\aracim", exe},
      {"", kDefault, "bin\\duz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path_var + " PATHEXT=" + c.pathext.value_or("(yok)") + " name=" + c.name);
    ScopedEnv path(L"PATH", c.path_var);
    ScopedEnv pathext(L"PATHEXT", c.pathext);
    auto found = LookPath(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value()) << *found;
      EXPECT_TRUE(Is(found.error(), ErrExecutableNotFound));
      EXPECT_EQ(found.error().text(), Quote(c.name) + " çalıştırılabilir değil");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_EQ(*found, c.want);
    }
  }
  SetCurrentDirectoryW(saved_cwd);
}

}  // namespace
}  // namespace zelvora::platform
