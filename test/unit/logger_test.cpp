// The shipped logger service (build/cservice/logger.so) in a node without
// threads: reports are delivered by worker turns on the test's thread.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_fixture.h"

namespace fs = std::filesystem;

namespace {

struct LoggerService : testing::Test {
  fs::path dir;
  void SetUp() override {
    // kNodeModules is passed so that the logger module can be launched by name.
    start_core(1, kNodeModules);
    char tmpl[] = "/tmp/orvane-logger-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Launches the logger with arg and binds it to "logger", as start-up does.
  orvane_context *launch(const char *arg) {
    orvane_context *ctx = orvane_context_new("logger", arg);
    // Binding "logger" is what makes orvane_error reports reach this service. A failed launch
    // returns null and binds nothing.
    if (ctx) orvane_handle_namehandle(orvane_context_handle(ctx), "logger");
    return ctx;
  }

  static void hangup(orvane_context *log) {
    // An empty MTYPE_SYSTEM message with session 0 is the hangup, and the tests below show that it
    // makes the logger reopen its file.
    orvane_message m{0, 0, nullptr, orvane_message_pack(0, MTYPE_SYSTEM)};
    ASSERT_EQ(orvane_context_push(orvane_context_handle(log), &m), 0);
  }
};

std::vector<std::string> lines_of(const fs::path &p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// "YYYY-MM-DD HH:MM:SS.cc :xxxxxxxx " in front of the text; returns the text.
std::string text_of(const std::string &line) {
  int y, mo, d, h, mi, s, cs, used = -1;
  unsigned source;
  // The prefix must be exactly 33 characters: 22 for the date and time with hundredths, a space, a
  // colon, 8 hex digits and a space. Anything else returns a marker, so that the failing EXPECT
  // prints the line.
  if (sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%2d :%8x %n", &y, &mo, &d, &h, &mi, &s, &cs,
             &source, &used) != 8 || used != 33) {
    return "(not a log line: " + line + ")";
  }
  return line.substr(used);
}

TEST_F(LoggerService, WritesOneStampedLinePerReport) {
  std::string file = (dir / "node.log").string();
  orvane_context *log = launch(file.c_str());
  ASSERT_NE(log, nullptr);
  Inbox in;
  orvane_context *svc = recorder(&in);  // its LAUNCH report is the first line
  ASSERT_NE(svc, nullptr);
  orvane_error(nullptr, "hello %d\n", 1);  // a trailing line end is dropped
  orvane_error(svc, "two\nlines");          // inner ones are kept
  drain();
  std::vector<std::string> lines = lines_of(file);
  // Four lines are expected: the launch report, "hello 1", and "two\nlines" split in two, where
  // the second part has no prefix.
  ASSERT_EQ(lines.size(), 4u);
  char source[16];
  snprintf(source, sizeof(source), ":%08x ", orvane_context_handle(svc));
  EXPECT_NE(lines[0].find(std::string(source) + "LAUNCH tsvc "), std::string::npos) << lines[0];
  EXPECT_EQ(text_of(lines[1]), "hello 1");
  // A report with a null context shows source :00000000.
  EXPECT_NE(lines[1].find(" :00000000 hello 1"), std::string::npos) << lines[1];
  EXPECT_EQ(text_of(lines[2]), "two");
  EXPECT_EQ(lines[3], "lines");
}

TEST_F(LoggerService, HangupReopensTheFileByName) {
  fs::path file = dir / "node.log";
  orvane_context *log = launch(file.c_str());
  ASSERT_NE(log, nullptr);
  orvane_error(nullptr, "before");
  drain();
  // The logger's open stream follows the renamed file, so "still the old file" lands in node.log.1
  // until the hangup reopens node.log by name.
  fs::rename(file, dir / "node.log.1");
  orvane_error(nullptr, "still the old file");
  hangup(log);
  orvane_error(nullptr, "after");
  drain();
  std::vector<std::string> old = lines_of(dir / "node.log.1");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(text_of(old[0]), "before");
  EXPECT_EQ(text_of(old[1]), "still the old file");
  std::vector<std::string> fresh = lines_of(file);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(text_of(fresh[0]), "after");
}

// A full disk: the first lost line is reported, the following ones are not,
// until the file is reopened.
TEST_F(LoggerService, LostLinesAreReportedOncePerEpisode) {
  // /dev/full opens, but writes to it fail with "No space left on device". Three lost lines give
  // one notice, and the hangup starts a new episode, which gives one more.
  orvane_context *log = launch("/dev/full");
  ASSERT_NE(log, nullptr);
  const std::string notice =
      "logger: lines are being lost, cannot write /dev/full: No space left on device\n";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) orvane_error(nullptr, "line %d", i);
  drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), notice);
  testing::internal::CaptureStderr();
  hangup(log);
  for (int i = 0; i < 3; i++) orvane_error(nullptr, "line %d", i);
  drain();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), notice);
}

TEST_F(LoggerService, WithoutAFileWritesToStandardOutput) {
  // A null argument sends lines to standard output.
  ASSERT_NE(launch(nullptr), nullptr);
  testing::internal::CaptureStdout();
  orvane_error(nullptr, "to standard output");
  drain();
  std::string out = testing::internal::GetCapturedStdout();
  // The trailing newline is stripped before parsing and checked separately.
  EXPECT_EQ(text_of(out.substr(0, out.size() - 1)), "to standard output");
  EXPECT_EQ(out.back(), '\n');
}

TEST_F(LoggerService, UnopenableFileFailsItsInit) {
  testing::internal::CaptureStderr();
  std::string file = (dir / "no" / "such" / "dir.log").string();
  // The failed open fails the service's init, so orvane_context_new returns null and the reason
  // goes to standard error.
  EXPECT_EQ(launch(file.c_str()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "logger: cannot open " + file + ": No such file or directory\n");
}

}  // namespace
