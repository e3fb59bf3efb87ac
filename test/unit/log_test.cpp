/*
 * Tests the per-service log files. orvane_log_open names a file after a handle under the "logpath"
 * setting and writes an "open time" header. orvane_log_output writes one line per message with the
 * source, type, session, a numeric stamp and the payload in hex, or a readable form for socket
 * events. Closing through orvane_log_close or orvane_log_off adds a "close time" trailer. The
 * fixture gives each test a fresh scratch directory and a recording logger, so the "Open/Close log
 * file" reports can be checked next to the file contents. Each test sets logpath itself, since
 * without it logging stays off.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "orvane.h"
#include "orvane_env.h"
#include "orvane_log.h"

namespace fs = std::filesystem;

namespace {

// The socket bridge's payload record, as services see it.
struct socket_record {
  // Field order and types must match the bridge's record, because the tests copy this struct byte
  // for byte to the head of a socket payload.
  int type;
  int id;
  int ud;
  char *buffer;
};

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    orvane_env_init();
    start_core(1);
    logger(&logged_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Points logpath at the scratch directory. Tests that never call this check that logging stays
  // off.
  void use_logpath() { ASSERT_EQ(0, orvane_setenv("logpath", dir_.c_str())); }

  std::vector<std::string> lines(uint32_t handle) {
    char name[16];
    // The file is named by the handle in eight lower-case hex digits plus ".log", so 0x1a becomes
    // 0000001a.log. A missing file yields an empty vector.
    snprintf(name, sizeof(name), "%08x.log", handle);
    std::ifstream in(dir_ / name, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The text of a message line after its time stamp; checks what comes
  // before it.
  static std::string after_time(const std::string &line, const std::string &head) {
    EXPECT_EQ(head, line.substr(0, head.size())) << line;
    // The stamp runs from the end of head to the next space. For example, ":0000000a 0 -3 57
    // 00ab10" with head ":0000000a 0 -3 " gives stamp "57" and returns "00ab10". A line for an
    // empty payload ends in a space after the stamp and returns "".
    size_t space = line.find(' ', head.size());
    EXPECT_NE(std::string::npos, space) << line;
    std::string stamp = line.substr(head.size(), space - head.size());
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(std::string::npos, stamp.find_first_not_of("0123456789")) << line;
    return line.substr(space + 1);
  }

  // Logs one message to a fresh log of handle 1 and returns its line.
  std::string one_line(uint32_t source, int type, int session, void *data, size_t sz) {
    use_logpath();
    FILE *f = orvane_log_open(nullptr, 1);
    EXPECT_NE(nullptr, f);
    orvane_log_output(f, source, type, session, data, sz);
    fclose(f);
    std::vector<std::string> l = lines(1);
    EXPECT_EQ(2u, l.size());
    return l.size() == 2 ? l[1] : "";
  }

  // A socket payload: the record followed by `tail`, in a block of exactly
  // that size so that reading past it is caught by the address sanitizer.
  static void *socket_payload(socket_record r, const std::string &tail, size_t *sz) {
    *sz = sizeof(r) + tail.size();
    // The tail is copied with no terminator, so text that holds no NUL can only be bounded by the
    // size that is passed along.
    char *p = static_cast<char *>(malloc(*sz));
    memcpy(p, &r, sizeof(r));
    memcpy(p + sizeof(r), tail.data(), tail.size());
    return p;
  }

  std::vector<std::string> reports() { return ::reports(&logged_); }
  // Builds the same file name as lines(), to match the paths in the "Open log file" reports.
  std::string path(uint32_t handle) {
    char name[16];
    snprintf(name, sizeof(name), "%08x.log", handle);
    return (dir_ / name).string();
  }

  fs::path dir_;
  Inbox logged_;
};

TEST_F(Log, FileIsNamedByTheHandleInEightLowerCaseDigitsAndStartsWithAHeader) {
  use_logpath();
  FILE *f = orvane_log_open(nullptr, 0x1a);
  ASSERT_NE(nullptr, f);
  fclose(f);
  ASSERT_TRUE(fs::exists(dir_ / "0000001a.log"));
  f = orvane_log_open(nullptr, 0xABCDEF12u);
  ASSERT_NE(nullptr, f);
  fclose(f);
  ASSERT_TRUE(fs::exists(dir_ / "abcdef12.log"));
  EXPECT_EQ(std::vector<std::string>({"Open log file " + path(0x1a), "Open log file " + path(0xabcdef12)}),
            reports());

  std::vector<std::string> l = lines(0x1a);
  ASSERT_EQ(1u, l.size());
  unsigned now = 0;
  int used = 0;
  // The header is "open time: ", then the node's time in hundredths of a second, then a date. %n
  // records where the date begins.
  ASSERT_EQ(1, sscanf(l[0].c_str(), "open time: %u %n", &now, &used));
  // The wall-clock date of that moment of the node, as ctime gives it.
  time_t t = static_cast<time_t>(orvane_starttime() + now / 100);
  char date[64];
  ASSERT_NE(nullptr, ctime_r(&t, date));
  // ctime_r ends its text with a newline that getline stripped, so one is added back before
  // comparing. For example, now = 250 gives the node's start time plus 2 seconds.
  EXPECT_EQ(std::string(date), l[0].substr(used) + "\n");
}

TEST_F(Log, NoLogpathOrNoDirectoryLeavesTheLogOff) {
  Inbox inbox;
  orvane_context *commander = recorder(&inbox);
  reports();  // its launch
  // The commander context is passed so that the failure report below carries its handle as the
  // source.
  EXPECT_EQ(nullptr, orvane_log_open(commander, 1));
  EXPECT_TRUE(reports().empty());  // silently off without "logpath"
  std::string missing = (dir_ / "missing").string();
  ASSERT_EQ(0, orvane_setenv("logpath", missing.c_str()));
  // The missing directory makes the open fail; the failure is reported but the directory is not
  // made.
  EXPECT_EQ(nullptr, orvane_log_open(commander, 1));  // directories are not created
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Delivers the queued report to the logger before its inbox is read.
  drain();
  ASSERT_EQ(1u, logged_.got.size());
  EXPECT_EQ("Open log file " + missing + "/00000001.log fail", logged_.got[0].data);
  EXPECT_EQ(orvane_context_handle(commander), logged_.got[0].source);
}

TEST_F(Log, MessageLinesCarrySourceTypeSessionTimeAndPayloadInHex) {
  struct Case {
    uint32_t source;
    int type;
    int session;
    std::string payload;
    std::string head;
    std::string hex;
  } cases[] = {
      {0x01000002, 1, 7, "", ":01000002 1 7 ", ""},
      {0xa, 0, -3, std::string("\x00\xAB\x10", 3), ":0000000a 0 -3 ", "00ab10"},
      {0, 255, 0, "Hi", ":00000000 255 0 ", "4869"},
      {0xa, 6, 0, "short", ":0000000a 6 0 ", "73686f7274"},  // too short for a socket record
  };
  use_logpath();
  FILE *f = orvane_log_open(nullptr, 1);
  ASSERT_NE(nullptr, f);
  for (Case &c : cases) {
    orvane_log_output(f, c.source, c.type, c.session, c.payload.data(), c.payload.size());
  }
  // A null payload of size 0 gives the same empty hex field as an empty string.
  orvane_log_output(f, 2, 0, 0, nullptr, 0);  // no payload at all
  fclose(f);
  std::vector<std::string> l = lines(1);
  // The two extra lines are the header and the line for the null payload. There is no trailer,
  // because the file is closed with plain fclose.
  ASSERT_EQ(2 + std::size(cases), l.size());
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].hex, after_time(l[i + 1], cases[i].head)) << i;
  }
  EXPECT_EQ("", after_time(l.back(), ":00000002 0 0 "));
}

// The dispatcher writes each delivered message to an open log before the
// service's callback runs; a service freed with its log open closes it.
TEST_F(Log, DeliveredMessagesOfALoggedServiceAreWritten) {
  use_logpath();
  Inbox inbox;
  orvane_context *svc = recorder(&inbox);
  uint32_t h = orvane_context_handle(svc);
  // Opens the log named for h and stores the stream in the service's own logfile slot, which the
  // dispatcher reads on delivery.
  orvane_log_on(nullptr, h, svc->logfile);
  char bytes[3] = {0x00, static_cast<char>(0xAB), 0x10};
  // The second argument, 0x01000077, is the source that the log line shows.
  orvane_send(nullptr, 0x01000077, h, 9, 5, bytes, 3);
  orvane_send(nullptr, 0x01000077, h, 12, 6, nullptr, 0);
  drain();
  EXPECT_EQ(2u, inbox.got.size());  // the callbacks still ran
  // The file is read only after the service is freed, so any buffered lines have reached it first.
  orvane_handle_retire(h);
  std::vector<std::string> l = lines(h);
  ASSERT_EQ(3u, l.size());  // no trailer: freed, not LOGOFF
  EXPECT_EQ("00ab10", after_time(l[1], ":01000077 9 5 "));
  EXPECT_EQ("", after_time(l[2], ":01000077 12 6 "));
}

TEST_F(Log, SocketEventsShowTypeIdUdAndTheirDataOrText) {
  // The embedded NUL shows that data is printed by count, not as a string: ud 3 gives 61 00 63 and
  // leaves out 'z'. With ud -1 nothing follows the three numbers. With a null buffer, the tail is
  // printed in brackets up to its first NUL or the end of the payload.
  char data[] = {'a', '\0', 'c', 'z'};
  struct Case {
    socket_record record;
    std::string tail;
    std::string line;
  } cases[] = {
      {{1, 5, 3, data}, "", "[socket] 1 5 3 610063"},  // data: ud bytes of the buffer
      {{4, 5, 9, nullptr}, std::string("1.2.3.4:80\0junk", 15), "[socket] 4 5 9 [1.2.3.4:80]"},
      {{2, 7, 0, nullptr}, "start", "[socket] 2 7 0 [start]"},  // no NUL: up to the end
      {{3, 7, 0, nullptr}, "", "[socket] 3 7 0 []"},
      {{1, 5, -1, data}, "", "[socket] 1 5 -1 "},
  };
  use_logpath();
  FILE *f = orvane_log_open(nullptr, 1);
  ASSERT_NE(nullptr, f);
  for (Case &c : cases) {
    size_t sz;
    void *p = socket_payload(c.record, c.tail, &sz);
    // A socket line has no source, session or stamp head; it starts with "[socket]", which is why
    // the lines are compared whole.
    orvane_log_output(f, 0, MTYPE_SOCKET, 0, p, sz);
    free(p);
  }
  fclose(f);
  std::vector<std::string> l = lines(1);
  // Only the header precedes the cases; plain fclose writes no trailer.
  ASSERT_EQ(1 + std::size(cases), l.size());
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].line, l[i + 1]);
}

TEST_F(Log, ReopeningAppendsASecondHeaderAndCloseWritesTheTrailer) {
  use_logpath();
  FILE *f = orvane_log_open(nullptr, 9);
  ASSERT_NE(nullptr, f);
  orvane_log_output(f, 1, 0, 0, nullptr, 0);
  // Writes the trailer and a "Close log file" report. Reopening then appends rather than
  // truncating, so the file holds header, message, trailer, header.
  orvane_log_close(nullptr, f, 9);
  f = orvane_log_open(nullptr, 9);
  ASSERT_NE(nullptr, f);
  fclose(f);
  std::vector<std::string> l = lines(9);
  ASSERT_EQ(4u, l.size());
  EXPECT_EQ(0u, l[0].rfind("open time: ", 0));
  EXPECT_EQ(0u, l[1].rfind(":00000001 0 0 ", 0));
  unsigned t;
  char end;
  // The %c must fail to match, so sscanf returns 1 only if the trailer ends right after its
  // number.
  EXPECT_EQ(1, sscanf(l[2].c_str(), "close time: %u%c", &t, &end)) << l[2];
  EXPECT_EQ(0u, l[3].rfind("open time: ", 0));
  EXPECT_EQ(std::vector<std::string>({"Open log file " + path(9), "Close log file :00000009",
                                      "Open log file " + path(9)}),
            reports());
}

TEST_F(Log, LogOnTwiceOpensOnceAndLogOffClosesWithATrailer) {
  use_logpath();
  std::atomic<FILE *> logfile{nullptr};
  orvane_log_on(nullptr, 5, logfile);
  FILE *first = logfile.load();
  ASSERT_NE(nullptr, first);
  // The slot already holds a stream, so this call keeps it and opens no second file, which is why
  // the reports show one Open.
  orvane_log_on(nullptr, 5, logfile);
  EXPECT_EQ(first, logfile.load());
  orvane_log_output(logfile.load(), 2, 0, 0, nullptr, 0);
  orvane_log_off(nullptr, 5, logfile);
  EXPECT_EQ(nullptr, logfile.load());
  // The slot is already null, so this call writes no second trailer and no second Close report.
  orvane_log_off(nullptr, 5, logfile);  // nothing left to close
  std::vector<std::string> l = lines(5);
  ASSERT_EQ(3u, l.size());
  EXPECT_EQ(0u, l[0].rfind("open time: ", 0));
  EXPECT_EQ(0u, l[1].rfind(":00000002 0 0 ", 0));
  EXPECT_EQ(0u, l[2].rfind("close time: ", 0));
  EXPECT_EQ(std::vector<std::string>({"Open log file " + path(5), "Close log file :00000005"}),
            reports());
}

TEST_F(Log, WithoutLogpathLogOnInstallsNothing) {
  std::atomic<FILE *> logfile{nullptr};
  orvane_log_on(nullptr, 5, logfile);
  // Without logpath the slot stays null, so the dispatcher has nothing to write to.
  EXPECT_EQ(nullptr, logfile.load());
}

// Racing LOGON and LOGOFF never leak or close a stream twice (the address
// and thread sanitizer builds check both); every trailer follows a header.
TEST_F(Log, RacingLogOnAndLogOffHandTheStreamOverSafely) {
  use_logpath();
  std::atomic<FILE *> logfile{nullptr};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&logfile, t] {
      for (int i = 0; i < 200; i++) {
        // Threads 0 and 2 start with off and threads 1 and 3 with on, so the calls interleave on
        // the same slot.
        if ((i + t) % 2) {
          orvane_log_on(nullptr, 6, logfile);
        } else {
          orvane_log_off(nullptr, 6, logfile);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  // Closes whatever stream is left after the threads finish, so the slot ends null.
  orvane_log_off(nullptr, 6, logfile);
  EXPECT_EQ(nullptr, logfile.load());
  int opens = 0, closes = 0;
  for (const std::string &line : lines(6)) {
    if (line.rfind("open time: ", 0) == 0) opens++;
    if (line.rfind("close time: ", 0) == 0) closes++;
  }
  EXPECT_GE(closes, 1);
  // Each trailer must follow a header, so there can never be more closes than opens.
  EXPECT_GE(opens, closes);
}

}  // namespace
