// Module table: the search pattern walk, the entry-point naming rule, the
// 32-module limit and the instance wrappers, against the modules built in
// build/test-modules. Every test runs in its own process, so each one
// initialises the table with its own pattern.
#include "orvane_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const std::string kModules = std::string(ORVANE_BUILD_DIR) + "/test-modules/";

// A scratch folder whose subfolders hold links to the built test modules
// under the names a test needs.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/orvane-module-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
  void link(const std::string &module, const std::string &as) {
    std::string path = dir + "/" + as;
    std::string folder = path.substr(0, path.rfind('/'));
    mkdir(folder.c_str(), 0755);
    ASSERT_EQ(0, symlink((kModules + module).c_str(), path.c_str())) << path;
  }
};

struct WalkCase {
  const char *name;
  const char *pattern;  // "@" stands for the scratch folder
  const char *file;     // where bare.so is linked, inside the scratch folder
  const char *module;   // the module name queried
};

std::string expand(const char *pattern, const std::string &dir) {
  std::string s(pattern);
  for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, dir);
  return s;
}

class PatternWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(PatternWalk, FindsTheLibrary) {
  Scratch s;
  const WalkCase &c = GetParam();
  s.link("bare.so", c.file);
  orvane_module_init(expand(c.pattern, s.dir).c_str());
  testing::internal::CaptureStderr();
  orvane_module *m = orvane_module_query(c.module);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // failed attempts are silent
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ(c.module, m->name);
  EXPECT_NE(c.module, m->name);  // the table keeps its own copy
  EXPECT_EQ(m, orvane_module_query(c.module));
}

INSTANTIATE_TEST_SUITE_P(
    Templates, PatternWalk,
    testing::Values(WalkCase{"Single", "@/?.so", "bare.so", "bare"},
                    WalkCase{"EmptyTemplates", ";;@/a/?.so;;@/b/?.so", "b/bare.so", "bare"},
                    WalkCase{"SecondMarkKept", "@/lib/?_?.so", "lib/bare_?.so", "bare"},
                    WalkCase{"PrefixAndTrailingSemicolon", "@/x/?;@/y/lib?.so;", "y/libbare.so",
                             "bare"},
                    WalkCase{"DottedFileName", "@/?.so", "q.bare.so", "q.bare"}),
    [](const testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

TEST(ModuleTable, MissingLibraryIsReportedOnce) {
  Scratch s;
  orvane_module_init(expand("@/a/?.so;@/b/?.so", s.dir).c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, orvane_module_query("nothere"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, err.find("try open nothere failed : ")) << err;
  EXPECT_NE(std::string::npos, err.find("/b/nothere.so")) << err;  // the last loader error
  EXPECT_EQ(err.size() - 1, err.find('\n'));
}

TEST(ModuleTable, PatternWithoutTemplates) {
  orvane_module_init(";;");
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, orvane_module_query("bare"));
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find("try open bare failed : "));
}

// The configuration refuses such a template; one given directly names no
// library and is passed over.
TEST(ModuleTable, TemplateWithoutQuestionMarkIsPassedOver) {
  Scratch s;
  s.link("bare.so", "bare.so");
  std::string pattern = expand("@/bare.so;@/?.so", s.dir);
  orvane_module_init(pattern.c_str());
  orvane_module *m = orvane_module_query("bare");
  ASSERT_NE(nullptr, m);
  EXPECT_STREQ("bare", m->name);
}

TEST(ModuleTable, LibraryWithoutInitIsRefusedAndTakesNoEntry) {
  Scratch s;
  s.link("noinit.so", "noinit.so");
  for (int i = 0; i < 33; i++) s.link("bare.so", "m" + std::to_string(i) + ".bare.so");
  orvane_module_init((s.dir + "/?.so").c_str());

  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, orvane_module_query("noinit"));
  EXPECT_EQ(nullptr, orvane_module_query("noinit"));  // tried again, refused again
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  orvane_module *loaded[MAX_MODULE_TYPE];
  for (int i = 0; i < MAX_MODULE_TYPE; i++) {
    std::string name = "m" + std::to_string(i) + ".bare";
    loaded[i] = orvane_module_query(name.c_str());
    ASSERT_NE(nullptr, loaded[i]) << name;  // the refused module used up no entry
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, orvane_module_query("m32.bare"));
  EXPECT_EQ(nullptr, orvane_module_query("noinit"));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());  // a full table says nothing
  for (int i = 0; i < MAX_MODULE_TYPE; i++) {
    EXPECT_EQ(loaded[i], orvane_module_query(("m" + std::to_string(i) + ".bare").c_str()));
  }
}

TEST(ModuleTable, DottedNameUsesTheBaseNameForEntryPoints) {
  orvane_module_init((kModules + "?.so").c_str());
  orvane_module *m = orvane_module_query("pkg.dotted");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(dlsym(m->module, "dotted_create"), reinterpret_cast<void *>(m->create));
  EXPECT_EQ(dlsym(m->module, "dotted_init"), reinterpret_cast<void *>(m->init));
  EXPECT_EQ(dlsym(m->module, "dotted_release"), reinterpret_cast<void *>(m->release));
  EXPECT_EQ(dlsym(m->module, "dotted_signal"), reinterpret_cast<void *>(m->signal));

  int *calls = static_cast<int *>(dlsym(m->module, "dotted_calls"));
  ASSERT_NE(nullptr, calls);
  void *inst = orvane_module_instance_create(m);
  EXPECT_EQ(0, orvane_module_instance_init(m, inst, nullptr, "arg"));
  orvane_module_instance_signal(m, inst, 9);
  orvane_module_instance_release(m, inst);
  EXPECT_EQ(15, *calls);
}

TEST(ModuleTable, OptionalEntryPointsMayBeMissing) {
  orvane_module_init((kModules + "?.so").c_str());
  orvane_module *m = orvane_module_query("bare");
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(nullptr, m->create);
  EXPECT_EQ(nullptr, m->release);
  EXPECT_EQ(nullptr, m->signal);
  void *inst = orvane_module_instance_create(m);
  EXPECT_EQ(reinterpret_cast<void *>(~uintptr_t(0)), inst);
  EXPECT_EQ(0, orvane_module_instance_init(m, inst, nullptr, nullptr));
  orvane_module_instance_signal(m, inst, 1);  // nothing to call
  orvane_module_instance_release(m, inst);
}

TEST(ModuleTable, InsertRefusesDuplicatesAndKeepsTheLoadedEntry) {
  orvane_module_init((kModules + "?.so").c_str());
  orvane_module *bare = orvane_module_query("bare");
  ASSERT_NE(nullptr, bare);
  orvane_module dup = *bare;
  dup.module = nullptr;
  testing::internal::CaptureStderr();
  orvane_module_insert(&dup);
  EXPECT_NE("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(bare, orvane_module_query("bare"));

  orvane_module own = *bare;
  own.name = "builtin";
  orvane_module_insert(&own);
  orvane_module *found = orvane_module_query("builtin");
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(bare->init, found->init);
}

}  // namespace
