#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvane_env.h"
#include "orvane_imp.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in its own process, in a fresh temporary working folder.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    orvane_env_init();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string &path, const std::string &text) {
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : dir_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  orvane_config load(const std::string &text) {
    write("main.lua", text);
    orvane_config c{};
    orvane_load_config("main.lua", &c);
    return c;
  }
  static std::string env(const char *key) {
    const char *v = orvane_getenv(key);
    return v ? v : "<none>";
  }

  fs::path dir_;
};

TEST_F(Config, ValuesLandInTheRecordAndTheEnvironment) {
  orvane_config c = load("thread = 4\nharbor = 0\nratio = 1.5\nflag = true\nname = 'x y'\n");
  EXPECT_EQ(4, c.thread);
  EXPECT_EQ(0, c.harbor);
  EXPECT_EQ("4", env("thread"));
  EXPECT_EQ("0", env("harbor"));
  EXPECT_EQ("1.5", env("ratio"));
  EXPECT_EQ("true", env("flag"));
  EXPECT_EQ("x y", env("name"));  // keys the node never reads are kept too
  EXPECT_EQ("<none>", env("include"));
}

TEST_F(Config, DefaultsAreStoredBackExceptForNone) {
  orvane_config c = load("");
  EXPECT_EQ(8, c.thread);
  EXPECT_EQ(1, c.harbor);
  EXPECT_EQ(1, c.profile);
  EXPECT_STREQ("./cservice/?.so", c.module_path);
  EXPECT_STREQ("orlua bootstrap", c.bootstrap);
  EXPECT_STREQ("logger", c.logservice);
  EXPECT_EQ(nullptr, c.daemon);
  EXPECT_EQ(nullptr, c.logger);
  EXPECT_EQ("8", env("thread"));
  EXPECT_EQ("1", env("harbor"));
  EXPECT_EQ("./cservice/?.so", env("cpath"));
  EXPECT_EQ("orlua bootstrap", env("bootstrap"));
  EXPECT_EQ("logger", env("logservice"));
  EXPECT_EQ("true", env("profile"));
  EXPECT_EQ("<none>", env("daemon"));
  EXPECT_EQ("<none>", env("logger"));
}

TEST_F(Config, ProfileIsOnOnlyForTheTextTrue) {
  struct Case {
    const char *line;
    int profile;
    const char *stored;
  };
  for (Case c : {Case{"profile = false", 0, "false"}, Case{"profile = 'yes'", 0, "yes"},
                 Case{"profile = 'TRUE'", 0, "TRUE"}, Case{"profile = true", 1, "true"}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(
        {
          orvane_config r = load(c.line);
          exit(r.profile == c.profile && env("profile") == c.stored ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Config, NumbersConvertLikeStrtol) {
  orvane_config c = load("thread = ' 12abc'\nharbor = 'x'\n");
  EXPECT_EQ(12, c.thread);
  EXPECT_EQ(0, c.harbor);
}

TEST_F(Config, IncludeResolvesAgainstTheIncludingFilesFolder) {
  fs::path abs = dir_ / "abs" / "x.lua";
  write("conf/common.lua", "common = 'c'\n");
  write("conf/second.lua", "second = 's'\n");
  write(abs.string(), "absolute = 'a'\n");
  write("conf/main.lua",
        "include 'common.lua'\ninclude '" + abs.string() + "'\ninclude 'second.lua'\nown = common\n");
  orvane_config c{};
  orvane_load_config("conf/main.lua", &c);
  EXPECT_EQ("c", env("common"));
  EXPECT_EQ("a", env("absolute"));
  EXPECT_EQ("s", env("second"));
  EXPECT_EQ("c", env("own"));  // earlier assignments can be read back
}

TEST_F(Config, DollarNamesComeFromTheProcessEnvironment) {
  setenv("ORVANE_TEST_PORT", "8888", 1);
  load("port = $ORVANE_TEST_PORT\n");
  EXPECT_EQ("8888", env("port"));
}

TEST_F(Config, ErrorsPrintTheirTextAndExitWithStatusOne) {
  struct Case {
    const char *text;
    const char *message;
  };
  unsetenv("ORVANE_TEST_UNSET");
  for (Case c : {Case{"port = $ORVANE_TEST_UNSET\n", "^os.getenv\\(\\) failed: ORVANE_TEST_UNSET\n$"},
                 Case{"t = {}\n", "^Invalid config table key = t\n$"},
                 Case{"f = function() end\n", "^Invalid config table key = f\n$"},
                 Case{"_ENV[1] = 2\n", "^Invalid config table\n$"},
                 Case{"x = os.time()\n", "main.lua:1: attempt to index a nil value \\(global 'os'\\)\n$"},
                 Case{"x = \n", "main.lua:2: unexpected symbol near <eof>\n$"},
                 Case{"include 'missing.lua'\n", "missing.lua: No such file or directory\n$"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(load(c.text), ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(Config, KeysAreWrittenOnce) {
  EXPECT_EQ(0, orvane_setenv("k", "first"));
  const char *stored = orvane_getenv("k");
  EXPECT_EQ(-1, orvane_setenv("k", "second"));
  EXPECT_STREQ("first", orvane_getenv("k"));
  EXPECT_EQ(stored, orvane_getenv("k"));
}

TEST(Main, WithoutArgumentPrintsUsageAndFails) {
  FILE *p = popen(ORVANE_BUILD_DIR "/orvane 2>&1", "r");
  ASSERT_NE(nullptr, p);
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  EXPECT_EQ(1, WEXITSTATUS(status));
  EXPECT_EQ(0u, out.find("Need a config file. Please read orvane wiki : "));
  EXPECT_NE(std::string::npos, out.find("\nusage: orvane configfilename\n"));
}

}  // namespace
