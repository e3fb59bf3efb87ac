// Per-service message log: file name, header, one line per delivered
// message (written by the dispatcher before the callback), trailer.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core_fixture.h"
#include "orvane_env.h"
#include "orvane_log.h"

namespace {

struct LogFile : LoggedNode {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-log-XXXXXX";
    dir = mkdtemp(tmpl);
    orvane_env_init();
    LoggedNode::SetUp();
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string read(uint32_t handle) {
    char name[16];
    snprintf(name, sizeof(name), "/%08x.log", handle);
    std::ifstream in(dir + name);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

TEST_F(LogFile, WithoutLogpathNothingOpens) {
  EXPECT_EQ(nullptr, orvane_log_open(ctx, orvane_context_handle(ctx)));
  EXPECT_TRUE(reports(&log).empty());
}

TEST_F(LogFile, DeliveredMessagesAreWrittenBeforeTheCallback) {
  ASSERT_EQ(0, orvane_setenv("logpath", dir.c_str()));
  uint32_t h = orvane_context_handle(ctx);
  FILE *f = orvane_log_open(ctx, h);
  ASSERT_NE(nullptr, f);
  ctx->logfile.store(f);
  char bytes[3] = {0x00, static_cast<char>(0xAB), 0x10};
  orvane_send(nullptr, 0x01000077, h, 9, 5, bytes, 3);
  orvane_send(nullptr, 0x01000077, h, 12, 6, nullptr, 0);
  drain();
  ctx->logfile.store(nullptr);
  orvane_log_close(ctx, f, h);

  char path[32];
  snprintf(path, sizeof(path), "/%08x.log", h);
  char closing[32];
  snprintf(closing, sizeof(closing), "Close log file :%08x", h);
  EXPECT_EQ(std::vector<std::string>({"Open log file " + dir + path, closing}), reports(&log));

  std::string now = std::to_string(unsigned(orvane_now()));
  std::string got = read(h);
  std::string header = "open time: " + now + " ";
  ASSERT_EQ(header, got.substr(0, header.size())) << got;
  size_t body = got.find('\n') + 1;  // the header ends with ctime's own line end
  EXPECT_EQ(":01000077 9 5 " + now + " 00ab10\n" +  //
                ":01000077 12 6 " + now + " \n" +  // an empty payload
                "close time: " + now + "\n",
            got.substr(body));
  EXPECT_EQ(2u, in.got.size());  // the callback still ran
}

TEST_F(LogFile, ReopeningAppends) {
  ASSERT_EQ(0, orvane_setenv("logpath", dir.c_str()));
  uint32_t h = orvane_context_handle(ctx);
  for (int i = 0; i < 2; i++) orvane_log_close(ctx, orvane_log_open(ctx, h), h);
  std::string got = read(h);
  size_t opens = 0;
  for (size_t at = 0; (at = got.find("open time: ", at)) != std::string::npos; at++) opens++;
  EXPECT_EQ(2u, opens);
}

TEST_F(LogFile, UnwritableFolderIsReported) {
  ASSERT_EQ(0, orvane_setenv("logpath", (dir + "/missing").c_str()));
  uint32_t h = orvane_context_handle(ctx);
  EXPECT_EQ(nullptr, orvane_log_open(ctx, h));
  char path[32];
  snprintf(path, sizeof(path), "/missing/%08x.log", h);
  EXPECT_EQ(std::vector<std::string>{"Open log file " + dir + path + " fail"}, reports(&log));
}

}  // namespace
