/*
 * Checks orvane_load_config, which runs a Lua configuration file, stores every key as text in the
 * write-once store read by orvane_getenv, and fills the orvane_config record with defaults for
 * what is missing. The fixture gives each test a fresh temporary folder as its working directory,
 * so relative names such as 'main.lua' resolve there. A bad value ends the process with status 1
 * and one line on standard error. Those cases, and any case that needs its own store, run in
 * EXPECT_EXIT children, which report a match with exit 0 and a mismatch with 2. The last test runs
 * the built orvane binary for its usage, help and version output.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "orvane_env.h"
#include "orvane_home.h"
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
    // Relative paths go under dir_, and missing parent folders are created, so 'conf/common.lua'
    // can be written directly. Absolute paths are used as given.
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : dir_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  orvane_config load(const std::string &text) {
    write("main.lua", text);
    // Zero-initialized, so fields the loader does not set read as 0 or null.
    orvane_config c{};
    orvane_load_config("main.lua", &c);
    return c;
  }
  // What f wrote to standard error.
  std::string stderr_of(const std::function<void()> &f) {
    // Flushing first keeps earlier buffered output out of the capture. dup keeps the real
    // descriptor 2, and dup2 points 2 at the file. The file's own descriptor can then be closed,
    // since 2 now holds it.
    fflush(stderr);
    int saved = dup(2);
    int file = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 2);
    close(file);
    f();
    // Flushed again so that everything f printed is in the file before descriptor 2 is restored
    // and the file is read.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(dir_ / "stderr");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string env(const char *key) {
    const char *v = orvane_getenv(key);
    return v ? v : "<none>";
  }

  fs::path dir_;
};

TEST_F(Config, ValuesLandInTheRecordAndTheEnvironment) {
  // Lua values are stored as their text: the number 1.5 as '1.5' and the boolean as 'true'.
  // Nothing is ever stored under 'include'.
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
  // An empty file leaves every default: 8 threads, harbor 1, profiling on, and the module path
  // under the home's modules folder. Defaults are written back into the store, the module path
  // under the key 'cpath'. daemon and logger have no default, so they stay null and absent.
  orvane_config c = load("");
  EXPECT_EQ(8, c.thread);
  EXPECT_EQ(1, c.harbor);
  EXPECT_EQ(1, c.profile);
  EXPECT_EQ(orvane_home_find().modules + "/?.so", c.module_path);
  EXPECT_STREQ("orlua bootstrap", c.bootstrap);
  EXPECT_STREQ("logger", c.logservice);
  EXPECT_EQ(nullptr, c.daemon);
  EXPECT_EQ(nullptr, c.logger);
  EXPECT_EQ("8", env("thread"));
  EXPECT_EQ("1", env("harbor"));
  EXPECT_EQ(c.module_path, env("cpath"));
  EXPECT_EQ("orlua bootstrap", env("bootstrap"));
  EXPECT_EQ("logger", env("logservice"));
  EXPECT_EQ("true", env("profile"));
  EXPECT_EQ("<none>", env("daemon"));
  EXPECT_EQ("<none>", env("logger"));
}

// The search paths default to the node's own files; ";;" in a configured
// path stands for that default, so a configuration can add to it.
TEST_F(Config, SearchPathsDefaultToTheNodesFilesAndExtendWithDoubleSemicolon) {
  orvane_home home = orvane_home_find();
  // Only ';;' is replaced by the default, wherever it stands; lua_cpath has none and is kept as
  // written. lualoader is absent here, so it takes its default under lualib.
  load("luaservice = '/app/?.lua;;'\nlua_path = ';;/app/lib/?.lua'\nlua_cpath = '/only/?.so'\n");
  EXPECT_EQ("/app/?.lua;" + home.services + "/?.lua", env("luaservice"));
  EXPECT_EQ(home.lualib + "/?.lua;/app/lib/?.lua", env("lua_path"));
  EXPECT_EQ("/only/?.so", env("lua_cpath"));
  EXPECT_EQ(home.lualib + "/loader.lua", env("lualoader"));
}

TEST_F(Config, ProfileIsOnOnlyForTheTextTrue) {
  struct Case {
    const char *line;
    int profile;
    const char *stored;
  };
  // Each case loads in a forked child, since the store is write-once and a second load in one
  // process could not store 'profile' again. Only the boolean true turns profiling on. Text such
  // as 'TRUE' or 'yes' leaves it off but is stored as given.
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

TEST_F(Config, NumericKeysTakeIntegersWithinTheirRange) {
  struct Case {
    const char *line;
    int thread, harbor;
  };
  // Bounds are inclusive, and a string of digits counts as an integer. lua_memlimit accepts 1 <<
  // 40, beyond 32 bits.
  for (Case c : {Case{"thread = 1\nharbor = 255\nlua_memlimit = 0", 1, 255},
                 Case{"thread = '1024'\nharbor = '0'\nlua_memlimit = 1 << 40", 1024, 0}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(
        {
          orvane_config r = load(c.line);
          exit(r.thread == c.thread && r.harbor == c.harbor ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Config, ANumericKeyOutOfRangeOrNotAnIntegerStopsTheStart) {
  struct Case {
    const char *line;
    const char *message;
  };
  // Each pattern is a regex with its parentheses escaped; %s is filled with the value as stored.
  const char *thread = "thread: \"%s\" \\(expected an integer from 1 to 1024\\)";
  const char *harbor = "harbor: \"%s\" \\(expected an integer from 0 to 255\\)";
  const char *memlimit = "lua_memlimit: \"%s\" \\(expected an integer of 0 or more\\)";
  // Rejected are words, out-of-range values, fractions (even 4.0), numbers with blanks or letters
  // around them, booleans and empty text.
  for (Case c : {Case{"thread = 'four'", thread}, Case{"thread = 99999999999", thread},
                 Case{"thread = 0", thread}, Case{"thread = -2", thread},
                 Case{"thread = 1025", thread}, Case{"thread = 4.5", thread},
                 Case{"thread = 4.0", thread}, Case{"thread = ' 12abc'", thread},
                 Case{"thread = true", thread}, Case{"thread = ''", thread},
                 Case{"harbor = 256", harbor}, Case{"harbor = -1", harbor},
                 Case{"harbor = 'x'", harbor}, Case{"harbor = '1 '", harbor},
                 Case{"lua_memlimit = '64M'", memlimit}, Case{"lua_memlimit = -1", memlimit},
                 Case{"console_timeout = 'ten'",
                      "console_timeout: \"%s\" \\(expected an integer of 0 or more\\)"}}) {
    SCOPED_TRACE(c.line);
    // The message names the key and shows the value as the node stored it.
    std::string value = std::string(c.line).substr(std::string(c.line).find('=') + 2);
    if (value[0] == '\'') value = value.substr(1, value.size() - 2);
    for (size_t at = 0; (at = value.find('.', at)) != std::string::npos; at += 2) value.insert(at, "\\");
    char want[256];
    snprintf(want, sizeof want, c.message, value.c_str());
    // The anchors ^ and \n$ require standard error to hold exactly the one message line.
    EXPECT_EXIT(load(c.line), ::testing::ExitedWithCode(1),
                std::string("^Invalid config value for ") + want + "\n$");
  }
}

// A module path template without "?" could never name a module: the start
// stops there, not at the first service a worker creates.
TEST_F(Config, AModulePathTemplateWithoutAQuestionMarkStopsTheStart) {
  // Templates are separated by ';', and each non-empty one must contain '?'. One good template
  // before a bad one does not help.
  for (const char *line : {"cpath = '/a/?.so;/fixed.so'", "cpath = 'fixed.so'"}) {
    SCOPED_TRACE(line);
    EXPECT_EXIT(load(line), ::testing::ExitedWithCode(1), "^Invalid C service path\n$");
  }
  EXPECT_EXIT(
      {
        // Empty templates, and ";;" for the default, are no error.
        orvane_config r = load("cpath = ';/a/?.so;;'");
        exit(std::string(r.module_path).find("/a/?.so") != std::string::npos ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Config, AKeyCloseToOneTheNodeReadsIsWarnedAbout) {
  struct Case {
    const char *line;
    const char *meant;  // null: no warning
  };
  // Misspellings, a plural, a different case and a missing underscore of keys the node reads draw
  // one warning naming the likely key. Unrelated keys, including short ones such as 'path', draw
  // nothing.
  for (Case c : {Case{"thraed = 4", "thread"}, Case{"threads = 4", "thread"},
                 Case{"Harbor = 2", "harbor"}, Case{"luapath = 'x'", "lua_path"},
                 Case{"luaservcie = 'x'", "luaservice"}, Case{"lua_memlimt = 1", "lua_memlimit"},
                 Case{"deamon = 'x'", "daemon"}, Case{"cpaht = 'x'", "cpath"},
                 Case{"thread = 4", nullptr}, Case{"lua_cpath = 'x'", nullptr},
                 Case{"port = 80", nullptr}, Case{"path = 'x'", nullptr},
                 Case{"tests = 'x'", nullptr}, Case{"e2e_log = 'x'", nullptr},
                 Case{"echo_address = 'x'", nullptr}, Case{"consul = 'x'", nullptr}}) {
    SCOPED_TRACE(c.line);
    // The key is the line's first word.
    std::string key = std::string(c.line).substr(0, std::string(c.line).find(' '));
    std::string want = c.meant ? "Warning: config key " + key +
                                     " is not one the node reads; did you mean " + c.meant + "?\n"
                               : "";
    // Each case runs in a child, as the store is write-once and descriptor 2 is swapped. The
    // captured text must equal the expected warning exactly, or be empty.
    EXPECT_EXIT(
        {
          std::string err = stderr_of([&] { load(c.line); });
          fputs(err.c_str(), stderr);  // shown when the case fails
          exit(err == want ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(Config, IncludeResolvesAgainstTheIncludingFilesFolder) {
  fs::path abs = dir_ / "abs" / "x.lua";
  write("conf/common.lua", "common = 'c'\n");
  write("conf/second.lua", "second = 's'\n");
  write(abs.string(), "absolute = 'a'\n");
  // include resolves a relative name against conf/, the folder of main.lua, not the working
  // directory; an absolute name is used as given. The files run in order, so each sees what the
  // earlier ones assigned.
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
  // $NAME is replaced by the process environment variable's value, which is stored as text.
  load("port = $ORVANE_TEST_PORT\n");
  EXPECT_EQ("8888", env("port"));
}

TEST_F(Config, ErrorsPrintTheirTextAndExitWithStatusOne) {
  struct Case {
    const char *text;
    const char *message;
  };
  unsetenv("ORVANE_TEST_UNSET");
  // An unset variable, a table or function value, a non-string key, use of the absent os library,
  // a syntax error and a missing include each end with status 1. Patterns anchored only at $ allow
  // a chunk name or path before the message.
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
  // orvane_setenv returns 0 on the first write and -1 once the key exists. The stored text and its
  // pointer stay as first written.
  EXPECT_EQ(0, orvane_setenv("k", "first"));
  const char *stored = orvane_getenv("k");
  EXPECT_EQ(-1, orvane_setenv("k", "second"));
  EXPECT_STREQ("first", orvane_getenv("k"));
  EXPECT_EQ(stored, orvane_getenv("k"));
}

// Runs build/orvane with `args`: its exit status and its standard output
// and error, each captured alone.
struct run_result {
  // -1 when the process did not exit normally.
  int status;
  std::string out, err;
};

run_result run_orvane(const std::string &args) {
  char tmpl[] = "/tmp/orvane-main-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // The shell runs the binary with args pasted in unquoted and sends standard output and error to
  // separate files in a fresh folder, which is removed once both are read.
  std::string cmd = std::string(ORVANE_BUILD_DIR "/orvane ") + args + " >" + (dir / "out").string() +
                    " 2>" + (dir / "err").string();
  int status = system(cmd.c_str());
  auto slurp = [](const fs::path &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // system returns a wait status, and only a normal exit yields a code.
  run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "out"), slurp(dir / "err")};
  fs::remove_all(dir);
  return r;
}

TEST(Main, UsageHelpAndVersion) {
  // The version is the first line of VERSION at the source root.
  std::ifstream version_file(ORVANE_SOURCE_DIR "/VERSION");
  std::string version;
  std::getline(version_file, version);
  ASSERT_FALSE(version.empty());
  const std::string usage =
      "usage: orvane CONFIGFILE\n"
      "       orvane --help | --version\n";
  // The node in build/ names the checkout's documentation.
  const std::string docs = fs::canonical(ORVANE_SOURCE_DIR "/docs").string();
  const std::string help = "orvane " + version +
                           ": runs a node of services described by CONFIGFILE.\n" + usage +
                           "The documentation is in " + docs +
                           ": the configuration keys in config.md,\n"
                           "running a node in production in operations.md.\n";
  struct Case {
    const char *args;
    int status;
    std::string out, err;
  };
  // No argument, or an unknown option, fails with status 1 and the usage on standard error.
  // --help, -h and --version succeed, with output only on standard output.
  for (const Case &c : {
           Case{"", 1, "", "Need a config file. Its keys are described in " + docs + "/config.md.\n" + usage},
           Case{"--help", 0, help, ""},
           Case{"-h", 0, help, ""},
           Case{"--version", 0, "orvane " + version + "\n", ""},
           Case{"--verbose", 1, "", "orvane: unknown option --verbose\n" + usage},
       }) {
    SCOPED_TRACE(c.args);
    run_result r = run_orvane(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, r.err);
  }
}

}  // namespace
