// orvane_error: reports reach the logger as MTYPE_TEXT messages, short ones
// from the 256-byte first try in an exact-size block, long ones in a block
// doubled from 256 until the text fits.
#include <malloc.h>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

TEST(Error, DroppedSilentlyUntilALoggerExists) {
  start_core(1);
  testing::internal::CaptureStderr();
  orvane_error(nullptr, "nobody listens %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Inbox inbox;
  inbox.check_zero = true;
  logger(&inbox);
  orvane_error(nullptr, "now %s", "heard");
  EXPECT_EQ(reports(&inbox), std::vector<std::string>{"now heard"});
}

TEST(Error, MessageCarriesSourceSessionTypeAndLength) {
  start_core(1);
  Inbox inbox;
  inbox.check_zero = true;
  logger(&inbox);
  Inbox other;
  orvane_context *svc = recorder(&other);
  reports(&inbox);  // the LAUNCH report of svc
  orvane_error(svc, "from a service");
  orvane_error(nullptr, "from the node");
  drain();
  ASSERT_EQ(inbox.got.size(), 2u);
  EXPECT_EQ(inbox.got[0].source, orvane_context_handle(svc));
  EXPECT_EQ(inbox.got[1].source, 0u);
  for (const Received &r : inbox.got) {
    EXPECT_EQ(r.type, MTYPE_TEXT);
    EXPECT_EQ(r.session, 0);
    EXPECT_EQ(r.sz, r.data.size());
    EXPECT_TRUE(r.zero_after);
  }
}

// The block size shows which try the text came from: the first try copies
// it into length + 1 bytes, the growth loop hands over its doubled block.
TEST(Error, BlockSizeFollowsTheTextLength) {
  struct row {
    size_t length;
    size_t block_min, block_below;  // expected usable size range of the payload
  };
  const row table[] = {
      {0, 1, 512},        {10, 11, 512},       {255, 256, 512},
      {256, 512, 1024},   {600, 1024, 2048},   {5000, 8192, 16384},
  };
  start_core(1);
  Inbox inbox;
  inbox.check_zero = true;
  logger(&inbox);
  inbox.keep = 1;  // keep the payloads so their blocks can be measured
  for (const row &r : table) {
    SCOPED_TRACE(r.length);
    std::string text(r.length, 'x');
    if (r.length) text[r.length - 1] = 'y';
    orvane_error(nullptr, "%s", text.c_str());
    drain();
    ASSERT_EQ(inbox.got.size(), 1u);
    const Received &got = inbox.got[0];
    EXPECT_EQ(got.data, text);
    EXPECT_EQ(got.sz, r.length);
    EXPECT_TRUE(got.zero_after);
    size_t block = malloc_usable_size(const_cast<void *>(got.ptr));
    EXPECT_GE(block, r.block_min);
    EXPECT_LT(block, r.block_below);
    free(const_cast<void *>(got.ptr));
    inbox.got.clear();
  }
}

TEST(Error, FormattingFailureIsReportedOnStandardErrorAndNothingIsSent) {
  start_core(1);
  Inbox inbox;
  inbox.check_zero = true;
  logger(&inbox);
  // In the C locale a wide character outside ASCII cannot be converted.
  testing::internal::CaptureStderr();
  orvane_error(nullptr, "%ls", L"\x1234");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("vsnprintf error :", 0), 0u) << err;
  EXPECT_TRUE(reports(&inbox).empty());
}

// Once the logger has gone (killed, say), nothing would ever read the
// reports: they go to standard error, one line each, with their source.
TEST(Error, ReportsGoToStandardErrorOnceTheLoggerHasGone) {
  start_core(1);
  Inbox inbox, other;
  orvane_context *log = logger(&inbox);
  orvane_context *svc = recorder(&other);
  orvane_error(nullptr, "cached");  // caches the logger's handle
  orvane_handle_retire(orvane_context_handle(log));
  std::string tail(300, 'z');
  testing::internal::CaptureStderr();
  // The failed push must not leak the block either (the address build checks).
  orvane_error(nullptr, "after the logger left: %s", tail.c_str());
  orvane_error(svc, "short one");
  std::string err = testing::internal::GetCapturedStderr();
  char source[16];
  snprintf(source, sizeof(source), ":%08x", orvane_context_handle(svc));
  EXPECT_EQ(":00000000 after the logger left: " + tail + "\n" + source + " short one\n", err);
  drain();
}

}  // namespace
