#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelvora {
namespace {

// The entry's flag set: one text flag with a path default and three booleans.
struct EntryFlags {
  explicit EntryFlags(std::string config_default = "/opt/zelvora/zelvora.yaml") {
    fs.SetOutput(out);
    fs.SetUsage([this] { fs.Output() << "KULLANIM\n"; });
    check = fs.Bool("check", false, "yalnızca yapılandırmayı doğrula ve çık");
    config = fs.String("config", std::move(config_default), "yapılandırma dosyası (zelvora.yaml)");
    version = fs.Bool("version", false, "sürümü yaz ve çık");
    debug = fs.Bool("debug", false, "ayrıntılı log");
  }
  std::ostringstream out;
  FlagSet fs{"zelvora"};
  bool* check;
  std::string* config;
  bool* version;
  bool* debug;
};

TEST(FlagSet, ParsesFlagsAndLeavesTheRest) {
  using Args = std::vector<std::string>;
  const struct {
    Args args;
    std::string config;
    bool check, version, debug;
    Args rest;
  } cases[] = {
      {{}, "/opt/zelvora/zelvora.yaml", false, false, false, {}},
      {{"-config", "x.yaml", "install"}, "x.yaml", false, false, false, {"install"}},
      {{"--config", "x.yaml"}, "x.yaml", false, false, false, {}},
      {{"-config=a=b.yaml"}, "a=b.yaml", false, false, false, {}},
      {{"--config="}, "", false, false, false, {}},
      {{"-config", ""}, "", false, false, false, {}},
      {{"-config", "-check"}, "-check", false, false, false, {}},  // a text flag takes any next argument
      {{"-config", "a", "-config", "b"}, "b", false, false, false, {}},
      {{"--version"}, "/opt/zelvora/zelvora.yaml", false, true, false, {}},
      {{"install", "-version"}, "/opt/zelvora/zelvora.yaml", false, false, false, {"install", "-version"}},
      {{"-check", "false"}, "/opt/zelvora/zelvora.yaml", true, false, false, {"false"}},  // never the next arg
      {{"-check=false", "-debug=T"}, "/opt/zelvora/zelvora.yaml", false, false, true, {}},
      {{"-debug", "extra", "words"}, "/opt/zelvora/zelvora.yaml", false, false, true, {"extra", "words"}},
      {{"--", "-check"}, "/opt/zelvora/zelvora.yaml", false, false, false, {"-check"}},
      {{"-debug", "--", "--", "x"}, "/opt/zelvora/zelvora.yaml", false, false, true, {"--", "x"}},
      {{"-", "-check"}, "/opt/zelvora/zelvora.yaml", false, false, false, {"-", "-check"}},
  };
  for (const auto& c : cases) {
    EntryFlags f;
    Error err = f.fs.Parse(c.args);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(f.fs.Parsed());
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.check, c.check);
    EXPECT_EQ(*f.version, c.version);
    EXPECT_EQ(*f.debug, c.debug);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "") << "nothing is written on success";
  }
}

TEST(FlagSet, BooleanSpellings) {
  for (const char* v : {"1", "t", "T", "true", "TRUE", "True"}) {
    EntryFlags f;
    ASSERT_FALSE(f.fs.Parse({std::string("-check=") + v}));
    EXPECT_TRUE(*f.check) << v;
  }
  for (const char* v : {"0", "f", "F", "false", "FALSE", "False"}) {
    EntryFlags f;
    ASSERT_FALSE(f.fs.Parse({"-debug", std::string("--debug=") + v}));
    EXPECT_FALSE(*f.debug) << v;
  }
}

TEST(FlagSet, FailuresWriteTheMessageThenTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1", "-check"}, "flag provided but not defined: -nope"},
      {{"-Check"}, "flag provided but not defined: -Check"},
      {{"-check", "-config"}, "flag needs an argument: -config"},
      {{"-check=yes"}, R"(invalid boolean value "yes" for -check: parse error)"},
      {{"-check="}, R"(invalid boolean value "" for -check: parse error)"},
      {{"-version=evet\t"}, R"(invalid boolean value "evet\t" for -version: parse error)"},
      {{"---check"}, "bad flag syntax: ---check"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    EntryFlags f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.text(), c.message);
    EXPECT_FALSE(Is(err, ErrHelp));
    EXPECT_EQ(f.out.str(), c.message + "\nKULLANIM\n");
  }
}

TEST(FlagSet, HelpRequestWritesUsageAlone) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    EntryFlags f;
    Error err = f.fs.Parse({"-debug", arg, "-check"});
    EXPECT_TRUE(Is(err, ErrHelp)) << arg;
    EXPECT_EQ(err.text(), "flag: help requested");
    EXPECT_EQ(f.out.str(), "KULLANIM\n");
    EXPECT_TRUE(*f.debug);
    EXPECT_FALSE(*f.check) << "parsing stops at the help request";
  }
  // A set that defines -help uses it as an ordinary flag.
  FlagSet fs("x");
  std::ostringstream out;
  fs.SetOutput(out);
  bool* help = fs.Bool("help", false, "yardım");
  EXPECT_FALSE(fs.Parse({"--help"}));
  EXPECT_TRUE(*help);
}

TEST(FlagSet, IsSetTellsGivenFromDefault) {
  EntryFlags f;
  ASSERT_FALSE(f.fs.Parse({"-config", "/opt/zelvora/zelvora.yaml", "-check=false"}));
  EXPECT_TRUE(f.fs.IsSet("config"));
  EXPECT_TRUE(f.fs.IsSet("check"));
  EXPECT_FALSE(f.fs.IsSet("debug"));
}

TEST(FlagSet, FlagListLayout) {
  EntryFlags f("C:\\Program Files\\Zelvora\\\"zelvora\".yaml");
  EXPECT_EQ(f.fs.Defaults(),
            "  -check\n"
            "    \tyalnızca yapılandırmayı doğrula ve çık\n"
            "  -config string\n"
            "    \tyapılandırma dosyası (zelvora.yaml) "
            "(default \"C:\\\\Program Files\\\\Zelvora\\\\\\\"zelvora\\\".yaml\")\n"
            "  -debug\n"
            "    \tayrıntılı log\n"
            "  -version\n"
            "    \tsürümü yaz ve çık\n");
  f.fs.PrintDefaults();
  EXPECT_EQ(f.out.str(), f.fs.Defaults());

  // Byte order of names, one-letter booleans on one line, a true default,
  // a named value, an empty text default and a multi-line help.
  FlagSet fs("update");
  fs.Bool("v", false, "ayrıntılı");
  fs.Bool("now", true, "hemen");
  fs.String("Zone", "", "bölge");
  fs.String("çıktı", "a", "çıktı `dosya` adı");
  fs.String("x", "1", "iki\nsatır");
  EXPECT_EQ(fs.Defaults(),
            "  -Zone string\n"
            "    \tbölge\n"
            "  -now\n"
            "    \themen (default true)\n"
            "  -v\tayrıntılı\n"
            "  -x string\n"
            "    \tiki\n"
            "    \tsatır (default \"1\")\n"
            "  -çıktı dosya\n"
            "    \tçıktı dosya adı (default \"a\")\n");
}

TEST(FlagSet, DefaultUsageNamesTheSet) {
  FlagSet fs("update");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.Bool("now", false, "hemen");
  Error err = fs.Parse({"-later"});
  ASSERT_TRUE(err);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -later\n"
            "Usage of update:\n"
            "  -now\n"
            "    \themen\n");
}

}  // namespace
}  // namespace zelvora
