/*
 * Exercises orvane_command, the text interface through which a service issues commands such as
 * TIMEOUT, REG, KILL or LAUNCH with a parameter string. The fixture starts the core and makes two
 * contexts. One is a logger whose reports gather in log_inbox. The other is a recording context,
 * the caller, whose messages gather in inbox and on whose behalf every command is issued. Results
 * are checked in three ways: the returned text (null, or a pointer into the caller's result buffer
 * or a store); the messages seen after drain() runs the worker turns; and the tsvc hook counters
 * that record signals reaching the module. said() drains before collecting, so reports still
 * queued are included and then cleared.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "orvane_env.h"
#include "orvane_stop.h"

namespace {

// "<none>" for a null result, so tables can hold both kinds.
std::string text(const char *s) { return s ? std::string(s) : std::string("<none>"); }

// Formats a handle into a 32-byte buffer; snprintf truncates instead of overflowing. The format
// picks the style: ':%x' as the commands take an address, ':%08X' as LAUNCH returns one, or a log
// file name.
std::string hex(const char *fmt, uint32_t handle) {
  char buf[32];
  snprintf(buf, sizeof(buf), fmt, handle);
  return buf;
}

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane_env_init();
    start_core(1);
    log = logger(&log_inbox);
    caller = recorder(&inbox);
    // The caller's handle, from which the tests build its ':' address.
    h = orvane_context_handle(caller);
    said();  // drop the caller's launch report
  }
  const char *cmd(const char *c, const char *p) { return orvane_command(caller, c, p); }
  // The reports the logger received since the last look. Delivered by worker
  // turns, which keep the run queue consistent for the messages still to come.
  std::vector<std::string> said() {
    drain();
    std::vector<std::string> texts;
    for (const Received &r : log_inbox.got) texts.push_back(r.data);
    log_inbox.got.clear();
    return texts;
  }

  Inbox log_inbox, inbox;
  orvane_context *log = nullptr;
  orvane_context *caller = nullptr;
  uint32_t h = 0;
};

TEST_F(Command, UnknownCommandsAndMissingParametersDoNothing) {
  for (const char *c : {"NOPE", "timeout", "Reg", "", "TIMEOUTX"})
    EXPECT_EQ(nullptr, cmd(c, "1")) << c;
  // Command names must match exactly and in upper case. Each command listed here, given a null
  // parameter, returns null and logs nothing.
  for (const char *c : {"TIMEOUT", "QUERY", "NAME", "KILL", "LAUNCH", "GETENV", "SETENV", "STAT",
                        "LOGON", "LOGOFF", "SIGNAL"})
    EXPECT_EQ(nullptr, cmd(c, nullptr)) << c;
  EXPECT_TRUE(said().empty());
  EXPECT_EQ("1", text(cmd("TIMEOUT", "0")));  // no session was used up above
  // The caller must still be alive after all these commands; the grab is released to keep its
  // reference count balanced.
  orvane_context *alive = orvane_handle_grab(h);
  EXPECT_EQ(caller, alive);
  if (alive) orvane_context_release(alive);
}

TEST_F(Command, TimeoutReturnsAFreshSessionAndRepliesWithIt) {
  const char *r = cmd("TIMEOUT", "0");
  EXPECT_EQ("1", text(r));
  EXPECT_EQ(caller->result, r);
  // Each TIMEOUT takes the next session number, starting from 1. Trailing junk after the number is
  // ignored.
  EXPECT_EQ("2", text(cmd("TIMEOUT", "-5")));
  EXPECT_EQ("3", text(cmd("TIMEOUT", "100junk")));
  EXPECT_EQ("4", text(cmd("TIMEOUT", "99999999999")));  // clamped, not wrapped into the past
  // Only the replies to the zero and negative delays have arrived when drain() returns; the later
  // two are still pending. Each reply is an empty response from source 0 carrying its session.
  drain();
  ASSERT_EQ(2u, inbox.got.size());
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(MTYPE_RESPONSE, inbox.got[i].type);
    EXPECT_EQ(i + 1, inbox.got[i].session);
    EXPECT_EQ(0u, inbox.got[i].source);
    EXPECT_EQ(0u, inbox.got[i].sz);
  }
}

TEST_F(Command, RegAndQueryBindAndFindLocalNames) {
  std::string own = hex(":%x", h);
  // With no name, REG returns the caller's own address: ':' followed by its handle in hex.
  EXPECT_EQ(own, text(cmd("REG", nullptr)));
  EXPECT_EQ(own, text(cmd("REG", "")));
  EXPECT_EQ(":1", own.substr(0, 2));  // harbor 1, then six digits of local id
  EXPECT_EQ(8u, own.size());

  // A dotted name is local. It is stored without the dot, and the returned text belongs to the
  // registry, not to the caller's result buffer.
  const char *name = cmd("REG", ".db");
  EXPECT_EQ("db", text(name));
  EXPECT_NE(caller->result, name);  // the registry's own copy
  // Binding the same name again fails. An undotted, global name is refused in C, with a report to
  // the logger.
  EXPECT_EQ(nullptr, cmd("REG", ".db"));
  EXPECT_EQ(nullptr, cmd("REG", "db"));
  EXPECT_EQ(std::vector<std::string>{"Can't register global name db in C"}, said());

  struct {
    const char *param;
    std::string want;
  } queries[] = {{".db", own}, {".nobody", "<none>"}, {"db", "<none>"}, {own.c_str(), "<none>"}};
  // QUERY finds only the local name: a bare name, an unknown name and an address all give null.
  for (auto &q : queries) EXPECT_EQ(q.want, text(cmd("QUERY", q.param))) << q.param;
  EXPECT_TRUE(said().empty());
}

TEST_F(Command, NameBindsADottedNameToAColonHandle) {
  Inbox other_inbox;
  uint32_t other = orvane_context_handle(recorder(&other_inbox));
  std::string at = hex(":%x", other);
  said();
  struct {
    std::string param;
    std::string want;
    const char *name;  // looked up afterwards
    uint32_t bound;
  } cases[] = {
      {".x " + at, "x", "x", other},
      {".x " + hex(":%x", h), "<none>", "x", other},  // already bound
      {".y :0", "<none>", "y", 0},
      {".y", "<none>", "y", 0},
      {".y " + hex("%x", other), "<none>", "y", 0},  // second word is no ":" address
      {"y " + at, "<none>", "y", 0},
      {" \t.z\t" + at + "  tail", "z", "z", other},
      {".dead :1000abc", "dead", "dead", 0x1000abc},  // liveness is not checked
  };
  // NAME reads a dotted name and a ':' address, skipping leading blanks and ignoring words after
  // the address. An existing binding is kept. A missing or colonless address, or ':0', binds
  // nothing. Only the undotted name reaches the global branch and its report.
  for (auto &c : cases) {
    EXPECT_EQ(c.want, text(cmd("NAME", c.param.c_str()))) << c.param;
    // findname gives 0 for a name with no binding.
    EXPECT_EQ(c.bound, orvane_handle_findname(c.name)) << c.param;
  }
  EXPECT_EQ(std::vector<std::string>{"Can't set global name y in C"}, said());
}

TEST_F(Command, ExitEndsTheCallerAndTellsTheExitMonitor) {
  Inbox mon_inbox;
  uint32_t mon = orvane_context_handle(recorder(&mon_inbox));
  said();
  // The caller names its own exit monitor by address before ending.
  EXPECT_EQ(nullptr, cmd("MONITOR", hex(":%x", mon).c_str()));
  orvane_context_grab(caller);  // as the worker delivering to it would hold it
  int signals = tsvc()->signals;
  // EXIT ignores its parameter and retires the caller at once: its handle no longer resolves, and
  // the logger hears 'KILL self'.
  EXPECT_EQ(nullptr, cmd("EXIT", "ignored"));
  EXPECT_EQ(signals, tsvc()->signals);  // ending itself, it is told nothing
  EXPECT_EQ(nullptr, orvane_handle_grab(h));
  EXPECT_EQ(std::vector<std::string>{"KILL self"}, said());
  // The notice is checked only after the extra reference is released and the queue drained. It
  // must be one empty MTYPE_EXIT from the caller's handle, with session 0.
  orvane_context_release(caller);
  drain();
  ASSERT_EQ(1u, mon_inbox.got.size());
  EXPECT_EQ(MTYPE_EXIT, mon_inbox.got[0].type);
  EXPECT_EQ(h, mon_inbox.got[0].source);
  EXPECT_EQ(0, mon_inbox.got[0].session);
  EXPECT_EQ(0u, mon_inbox.got[0].sz);
}

// A killed service's module is told (ORVANE_SIGNAL_KILL) so that it can cut
// a running callback short; an address beyond 32 bits kills nobody.
TEST_F(Command, KillRetiresByAddressAndAnnouncesEvenUnknownHandles) {
  Inbox mon_inbox, t_inbox;
  uint32_t mon = orvane_context_handle(recorder(&mon_inbox));
  orvane_exit_monitor_set(mon);
  uint32_t t1 = orvane_context_handle(recorder(&t_inbox));
  uint32_t t2 = orvane_context_handle(recorder(&t_inbox));
  orvane_handle_namehandle(t2, "victim");
  said();
  tsvc_hooks *hooks = tsvc();
  // ':ab' followed by eight hex digits is more than 32 bits, so the text cannot become a handle.
  std::string beyond = hex(":ab%08x", t1);
  // A known address kills even with trailing words, and a dotted name is resolved first. An
  // address with no service behind it is still reported and announced, though no module is
  // signalled. ':0' and an unknown name do nothing at all.
  struct {
    std::string param;
    std::vector<std::string> reported;
    uint32_t announced;  // 0: the exit monitor hears nothing
    int told;            // kill signals the module got
  } cases[] = {
      {beyond, {"Can't convert " + beyond + " to handle"}, 0, 0},
      {hex(":%x", t1) + " junk", {hex("KILL :%x", t1)}, t1, 1},
      {".victim", {hex("KILL :%x", t2)}, t2, 1},
      {":1000fff", {"KILL :1000fff"}, 0x1000fff, 0},
      {":0", {}, 0, 0},
      {".nobody", {}, 0, 0},
      {"garbage", {"Can't convert garbage to handle"}, 0, 0},
  };
  for (auto &c : cases) {
    // Each case starts from an empty monitor inbox and a zero last_signal, and counts signals from
    // a baseline, since hooks->signals only grows.
    mon_inbox.got.clear();
    hooks->last_signal = 0;
    int signals = hooks->signals;
    EXPECT_EQ(nullptr, cmd("KILL", c.param.c_str()));
    EXPECT_EQ(c.told, hooks->signals - signals) << c.param;
    EXPECT_EQ(c.told ? ORVANE_SIGNAL_KILL : 0, hooks->last_signal) << c.param;
    EXPECT_EQ(c.reported, said()) << c.param;
    drain();
    if (c.announced) {
      ASSERT_EQ(1u, mon_inbox.got.size()) << c.param;
      EXPECT_EQ(MTYPE_EXIT, mon_inbox.got[0].type);
      EXPECT_EQ(c.announced, mon_inbox.got[0].source);
    } else {
      EXPECT_TRUE(mon_inbox.got.empty()) << c.param;
    }
  }
  // Both services killed above are gone once all cases have run.
  EXPECT_EQ(nullptr, orvane_handle_grab(t1));
  EXPECT_EQ(nullptr, orvane_handle_grab(t2));
}

// Set by capture_param; the loop resets it to '<not called>' before each launch.
std::string launched_with;
int capture_param(void *, orvane_context *, const char *param) {
  launched_with = param ? param : "<none>";
  return 0;
}

TEST_F(Command, LaunchSplitsModuleAndArgumentAndReturnsEightDigits) {
  tsvc()->init = capture_param;
  struct {
    const char *param;
    const char *arg;  // what the module's init got; null: the launch fails
  } cases[] = {
      {"tsvc agent x", "agent x"},
      {"tsvc", "<none>"},
      {"tsvc\tone\ttwo\r\nrest", "one\ttwo"},
      {"tsvc\nabc", "abc"},
      {"tsvc  two", " two"},
      {" tsvc", nullptr},  // empty module name
      {"nosuch x", nullptr},
  };
  // The module name runs to the first space, tab or newline. Exactly one separator is dropped, so
  // a second space stays in the argument, and the argument ends at a carriage return or newline. A
  // leading blank leaves an empty module name and fails, as does an unknown module.
  for (auto &c : cases) {
    launched_with = "<not called>";
    const char *r = cmd("LAUNCH", c.param);
    if (c.arg == nullptr) {
      EXPECT_EQ(nullptr, r) << c.param;
      continue;
    }
    ASSERT_NE(nullptr, r) << c.param;
    EXPECT_EQ(caller->result, r);
    EXPECT_EQ(c.arg, launched_with) << c.param;
    // strtoul skips the ':'. Formatting the handle again as ':%08X' matches only if the reply had
    // exactly eight upper-case hex digits.
    uint32_t handle = static_cast<uint32_t>(strtoul(r + 1, nullptr, 16));
    EXPECT_EQ(hex(":%08X", handle), r);
    orvane_context *launched = orvane_handle_grab(handle);
    ASSERT_NE(nullptr, launched) << c.param;
    orvane_context_release(launched);
  }
  // Only the first launch's report is checked: 'LAUNCH' followed by the whole parameter.
  std::vector<std::string> launches = said();
  ASSERT_FALSE(launches.empty());
  EXPECT_EQ("LAUNCH tsvc agent x", launches[0]);
  // Hexadecimal letters come out in upper case.
  const char *r;
  // Keeps launching until the handle's lowest hex digit is 0xA or more, so the reply has to
  // contain a letter.
  do r = cmd("LAUNCH", "tsvc"); while (r && (strtoul(r + 1, nullptr, 16) & 0xF) < 0xA);
  EXPECT_EQ(":0100000A", text(r));
}

TEST_F(Command, GetenvAndSetenvReadAndWriteTheStore) {
  EXPECT_EQ(nullptr, cmd("GETENV", "k1"));
  // SETENV splits at the first space. The key comes before it, and the rest is kept verbatim as
  // the value, inner and trailing spaces included. It returns null, and GETENV then returns the
  // store's own pointer.
  EXPECT_EQ(nullptr, cmd("SETENV", "k1 v  w "));
  const char *v = cmd("GETENV", "k1");
  EXPECT_EQ("v  w ", text(v));
  EXPECT_EQ(orvane_getenv("k1"), v);  // the store's own text
  EXPECT_EQ(nullptr, cmd("SETENV", "k1 other"));
  EXPECT_EQ("v  w ", text(cmd("GETENV", "k1")));  // write-once
  // A tab does not split, so 'k2\tv' stores nothing under either text. A key followed by one space
  // stores an empty value.
  EXPECT_EQ(nullptr, cmd("SETENV", "k2\tv"));
  EXPECT_EQ(nullptr, orvane_getenv("k2"));
  EXPECT_EQ(nullptr, orvane_getenv("k2\tv"));
  EXPECT_EQ(nullptr, cmd("SETENV", "k3 "));
  EXPECT_EQ("", text(cmd("GETENV", "k3")));
}

TEST_F(Command, StarttimeIsTheNodesStartSecond) {
  // STARTTIME ignores its parameter and returns orvane_starttime as decimal text.
  EXPECT_EQ(std::to_string(orvane_starttime()), text(cmd("STARTTIME", nullptr)));
  EXPECT_EQ(std::to_string(orvane_starttime()), text(cmd("STARTTIME", "ignored")));
}

// Every service but the caller is told it is killed.
TEST_F(Command, AbortRetiresEveryService) {
  Inbox other;
  // Seven services in all: the caller, the logger and five recorders.
  std::vector<uint32_t> handles = {h, orvane_context_handle(log)};
  for (int i = 0; i < 5; i++) handles.push_back(orvane_context_handle(recorder(&other)));
  orvane_context_grab(caller);
  int signals = tsvc()->signals;
  EXPECT_EQ(nullptr, cmd("ABORT", nullptr));
  EXPECT_EQ(signals + 6, tsvc()->signals);
  EXPECT_EQ(ORVANE_SIGNAL_KILL, tsvc()->last_signal);
  // No handle resolves afterwards, the caller's included.
  for (uint32_t handle : handles) EXPECT_EQ(nullptr, orvane_handle_grab(handle));
  EXPECT_EQ(1, orvane_context_total());  // only the reference held above keeps one
  orvane_context_release(caller);
  EXPECT_EQ(0, orvane_context_total());
}

// The node ends with the status of the first ABORT that gave one: a
// service that finds the node cannot do its job stops it as failed.
TEST_F(Command, AbortWithAStatusIsTheNodesExitStatus) {
  struct Case {
    std::vector<const char *> params;
    int status;
  };
  // A status counts only when it is a plain integer from 0 to 255; '256', '-1', 'x' and '2 ' end
  // the node with 1. Null, empty text and '0' end it with 0. With several ABORTs, a null first one
  // leaves the later number to decide, so {null, '3'} ends with 3.
  for (const Case &c : {Case{{nullptr}, 0}, Case{{""}, 0}, Case{{"0"}, 0}, Case{{"1"}, 1},
                        Case{{"255"}, 255}, Case{{"256"}, 1}, Case{{"-1"}, 1}, Case{{"x"}, 1},
                        Case{{"2 "}, 1}, Case{{"2", nullptr}, 2}, Case{{"2", "3"}, 2},
                        Case{{nullptr, "3"}, 3}}) {
    // EXPECT_EXIT runs each case in a child process, so one case's exit status and retired
    // services never reach the next.
    SCOPED_TRACE(testing::PrintToString(c.params));
    EXPECT_EXIT(
        {
          // A service runs ABORT in its callback, held by the worker that
          // runs it: a second ABORT still comes from a live context.
          orvane_context_grab(caller);
          for (const char *p : c.params) cmd("ABORT", p);
          exit(orvane_exit_status());
        },
        ::testing::ExitedWithCode(c.status), "");
  }
}

TEST_F(Command, MonitorSetsReadsAndClearsTheExitMonitor) {
  Inbox mon_inbox;
  uint32_t mon = orvane_context_handle(recorder(&mon_inbox));
  orvane_handle_namehandle(mon, "mon");
  said();
  // Null and '' read the monitor, a name or address sets it, and text that is no address clears it
  // with a report. '.nobody' clears it silently, which the final '' read shows by returning null.
  EXPECT_EQ(nullptr, cmd("MONITOR", nullptr));
  EXPECT_EQ(nullptr, cmd("MONITOR", ".mon"));
  EXPECT_EQ(hex(":%x", mon), text(cmd("MONITOR", nullptr)));
  EXPECT_EQ(hex(":%x", mon), text(cmd("MONITOR", "")));
  EXPECT_EQ(nullptr, cmd("MONITOR", "bogus"));  // turns the notices off
  EXPECT_EQ(std::vector<std::string>{"Can't convert bogus to handle"}, said());
  EXPECT_EQ(nullptr, cmd("MONITOR", nullptr));
  EXPECT_EQ(nullptr, cmd("MONITOR", hex(":%x", mon).c_str()));
  EXPECT_EQ(nullptr, cmd("MONITOR", ".nobody"));
  EXPECT_EQ(nullptr, cmd("MONITOR", ""));
}

TEST_F(Command, StatReportsTheCallersOwnCounters) {
  struct {
    const char *key;
    const char *want;
  } fresh[] = {{"mqlen", "0"}, {"message", "0"}, {"cpu", "0.000000"}, {"time", "0"},
               {"endless", "0"}, {"other", ""}, {"", ""}};
  // Every STAT reply is the caller's result buffer, never null, even the empty one for an unknown
  // or empty key.
  for (auto &c : fresh) {
    const char *r = cmd("STAT", c.key);
    EXPECT_EQ(caller->result, r) << c.key;
    EXPECT_EQ(c.want, text(r)) << c.key;
  }
  // Three messages from the logger wait in the caller's queue until drain() delivers them, which
  // moves the count from mqlen to message.
  for (int i = 0; i < 3; i++) orvane_send(log, 0, h, 9, 0, nullptr, 0);
  EXPECT_EQ("3", text(cmd("STAT", "mqlen")));
  drain();
  EXPECT_EQ("0", text(cmd("STAT", "mqlen")));
  EXPECT_EQ("3", text(cmd("STAT", "message")));
  // Reading 'endless' resets it: the first STAT after orvane_context_endless gives 1, the next
  // gives 0.
  orvane_context_endless(h);
  EXPECT_EQ("1", text(cmd("STAT", "endless")));
  EXPECT_EQ("0", text(cmd("STAT", "endless")));
}

TEST_F(Command, StatTimesAreSecondsWithSixDecimalsWhenProfiling) {
  orvane_profile_enable(1);
  Inbox p_inbox;
  orvane_context *p = recorder(&p_inbox);
  orvane_send(log, 0, orvane_context_handle(p), 9, 0, nullptr, 0);
  drain();
  // One delivered message gives p's timers something to measure. %c must find nothing after the
  // number, so sscanf returns 1 only for a bare value, and exactly six digits must follow the
  // point.
  for (const char *key : {"cpu", "time"}) {
    std::string r = text(orvane_command(p, "STAT", key));
    double seconds = -1;
    char extra;
    EXPECT_EQ(1, sscanf(r.c_str(), "%lf%c", &seconds, &extra)) << key << " " << r;
    EXPECT_GE(seconds, 0.0) << key;
    ASSERT_NE(std::string::npos, r.find('.')) << key;
    EXPECT_EQ(6u, r.size() - r.find('.') - 1) << key << " " << r;
  }
}

// The whole file as text; a file that cannot be opened gives empty text.
std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Restarting one past each hit counts overlapping matches: 'aaa' holds 'aa' twice.
size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// A fresh folder under /tmp, removed by 'rm -rf' when the object goes out of scope; the path is
// single-quoted for the shell.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/orvane-command-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string rm = "rm -rf '" + path + "'";
    EXPECT_EQ(0, system(rm.c_str()));
  }
};

TEST_F(Command, LogonOpensOnceAndLogoffClosesTheServiceLog) {
  TempDir dir;
  // 'logpath' names the folder where LOGON creates the log, one file per service, named by its
  // eight-digit hex handle.
  orvane_setenv("logpath", dir.path.c_str());
  Inbox t_inbox;
  orvane_context *t = recorder(&t_inbox);
  uint32_t th = orvane_context_handle(t);
  std::string addr = hex(":%x", th);
  std::string file = dir.path + hex("/%08x.log", th);
  said();

  // LOGON opens the file and reports its path. A second LOGON keeps the same FILE and reports
  // nothing.
  EXPECT_EQ(nullptr, cmd("LOGON", addr.c_str()));
  FILE *f = t->logfile.load();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(nullptr, cmd("LOGON", addr.c_str()));  // already open: kept
  EXPECT_EQ(f, t->logfile.load());
  EXPECT_EQ(std::vector<std::string>{"Open log file " + file}, said());

  // A message delivered while logging is on is written as a line that starts with the sender's
  // address and the type and session passed here, 9 and 5.
  orvane_send(log, 0, th, 9, 5, const_cast<char *>("ab"), 2);
  drain();
  // LOGOFF closes the file and clears logfile. Its report names the service address, not the file.
  EXPECT_EQ(nullptr, cmd("LOGOFF", addr.c_str()));
  EXPECT_EQ(nullptr, t->logfile.load());
  EXPECT_EQ(nullptr, cmd("LOGOFF", addr.c_str()));  // nothing open: nothing to do
  EXPECT_EQ(std::vector<std::string>{hex("Close log file :%08x", th)}, said());

  // The file holds exactly one header and one trailer and ends with a newline.
  std::string content = slurp(file);
  EXPECT_EQ(0u, content.find("open time: "));
  EXPECT_NE(std::string::npos, content.find(hex(":%08x 9 5 ", orvane_context_handle(log))));
  EXPECT_EQ(1u, count(content, "open time: "));
  EXPECT_EQ(1u, count(content, "close time: "));
  EXPECT_EQ('\n', content.back());

  // Only text that is no address is reported, once for LOGON and once for LOGOFF. An unknown
  // handle or name is ignored silently.
  for (const char *bad : {"bogus", ":1000fff", ".nobody"}) {
    EXPECT_EQ(nullptr, cmd("LOGON", bad));
    EXPECT_EQ(nullptr, cmd("LOGOFF", bad));
  }
  EXPECT_EQ((std::vector<std::string>{"Can't convert bogus to handle",
                                      "Can't convert bogus to handle"}),
            said());
}

TEST_F(Command, LogonWithoutLogpathLeavesTheLogOff) {
  std::string addr = hex(":%x", h);
  EXPECT_EQ(nullptr, cmd("LOGON", addr.c_str()));
  EXPECT_EQ(nullptr, caller->logfile.load());
  EXPECT_EQ(nullptr, cmd("LOGOFF", addr.c_str()));
  EXPECT_TRUE(said().empty());
}

// Racing LOGON and LOGOFF on one service neither leaks nor closes twice:
// every header written has its own open report, every trailer its close.
TEST_F(Command, ConcurrentLogonAndLogoffKeepOneOwnerPerFile) {
  TempDir dir;
  orvane_setenv("logpath", dir.path.c_str());
  Inbox t_inbox, c_inbox;
  orvane_context *t = recorder(&t_inbox);
  std::string addr = hex(":%x", orvane_context_handle(t));
  std::vector<orvane_context *> callers;
  // Four callers each race 100 LOGON/LOGOFF pairs against the same target.
  for (int i = 0; i < 4; i++) callers.push_back(recorder(&c_inbox));
  std::vector<std::thread> threads;
  for (orvane_context *c : callers)
    threads.emplace_back([c, &addr] {
      for (int j = 0; j < 100; j++) {
        orvane_command(c, "LOGON", addr.c_str());
        orvane_command(c, "LOGOFF", addr.c_str());
      }
    });
  for (auto &th : threads) th.join();
  // Each thread's last command is a LOGOFF after its own last LOGON, so no file can stay open.
  EXPECT_EQ(nullptr, t->logfile.load());
  std::vector<std::string> texts = said();
  // rfind at position 0 matches only a leading prefix, so reports are counted by their first
  // words.
  size_t opened = 0, closed = 0;
  for (const std::string &s : texts) {
    if (s.rfind("Open log file ", 0) == 0) opened++;
    if (s.rfind("Close log file ", 0) == 0) closed++;
  }
  std::string content = slurp(dir.path + hex("/%08x.log", orvane_context_handle(t)));
  EXPECT_GE(closed, 1u);
  EXPECT_EQ(opened, count(content, "open time: "));
  EXPECT_EQ(closed, count(content, "close time: "));
  EXPECT_GE(opened, closed);  // a file opened by a loser of the race is closed without trailer
}

TEST_F(Command, SignalReachesTheModuleWithAnOptionalNumber) {
  tsvc_hooks *hooks = tsvc();
  uint32_t th = orvane_context_handle(caller);
  orvane_handle_namehandle(th, "sig");
  std::string at = hex(":%x", th);
  // signals is the running total for the whole test, and last is the number the module got most
  // recently. The number after the address is read in C style, so 0x10 is 16 and 010 is 8. Leading
  // blanks are skipped, and no number means 0.
  struct {
    std::string param;
    int signals;  // signals delivered so far
    int last;
  } cases[] = {
      {at, 1, 0},
      {at + " 7", 2, 7},
      {at + " 0x10", 3, 16},
      {at + " 010", 4, 8},
      {at + "   -3", 5, -3},
      {".sig 3", 6, 3},
      {".sig", 7, 0},
      {":1000fff 5", 7, 0},  // nothing reaches the module: the last stays 0
      {"bogus 5", 7, 0},
  };
  for (auto &c : cases) {
    EXPECT_EQ(nullptr, cmd("SIGNAL", c.param.c_str()));
    EXPECT_EQ(c.signals, hooks->signals) << c.param;
    EXPECT_EQ(c.last, hooks->last_signal) << c.param;
  }
  // Only the unparsable address is reported; an unknown handle is dropped silently.
  EXPECT_EQ(std::vector<std::string>{"Can't convert bogus to handle"}, said());
  // A module without a signal entry point ignores the command.
  orvane_context *b = orvane_context_new("bare", nullptr);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(nullptr, cmd("SIGNAL", hex(":%x 1", orvane_context_handle(b)).c_str()));
  EXPECT_EQ(7, hooks->signals);
}

}  // namespace
