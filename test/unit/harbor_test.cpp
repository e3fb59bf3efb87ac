#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "orvane.h"
#include "orvane_harbor.h"

namespace {

TEST(Harbor, HandlesWithOtherHarborBitsAreRemote) {
  struct Case {
    int harbor;
    uint32_t handle;
    int remote;
  } cases[] = {
      {1, 0x01000005, 0}, {1, 0x02000005, 1}, {1, 0x00000005, 0}, {1, 0xFF000001, 1},
      {0, 0x00000005, 0}, {0, 0x01000005, 1}, {0, 0x80000000, 1}, {255, 0xFF000005, 0},
      {256, 0x00000005, 0}, {256, 0x01000005, 1},  // only the low 8 bits of the id count
  };
  for (const Case &c : cases) {
    orvane_harbor_init(c.harbor);
    EXPECT_EQ(c.remote, orvane_harbor_message_isremote(c.handle))
        << "harbor " << c.harbor << " handle " << std::hex << c.handle;
  }
}

TEST(Harbor, RemoteTestBeforeInitStops) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  EXPECT_DEATH(orvane_harbor_message_isremote(0x02000001), "");
#endif
}

remote_message *make_remote(uint32_t handle, const char *name, int type, size_t sz) {
  remote_message *r = static_cast<remote_message *>(malloc(sizeof(remote_message)));
  memset(&r->destination, 0, sizeof(r->destination));
  r->destination.handle = handle;
  if (name) memcpy(r->destination.name, name, std::min(strlen(name), sizeof(r->destination.name)));
  r->message = sz ? malloc(sz) : nullptr;
  r->sz = sz;
  r->type = type;
  return r;
}

// Without a harbor service a remote message is dropped whole: the record and
// its payload are freed (the address sanitizer build checks for leaks) and
// the process goes on.
TEST(Harbor, WithoutAHarborServiceARemoteMessageIsFreed) {
  orvane_harbor_init(1);
  orvane_harbor_send(make_remote(0x02000001, nullptr, 0, 10), 0x01000001, 3);
  orvane_harbor_send(make_remote(0, "a-very-long-global-name", 1, 1), 0x01000001, 0);
  orvane_harbor_send(make_remote(0x02000001, nullptr, MTYPE_SYSTEM, 0), 0x01000001, 0);
  orvane_harbor_send(make_remote(0x02000001, nullptr, MTYPE_HARBOR, 4), 0x01000001, 0);
  orvane_harbor_exit();  // nothing registered: nothing to release
  SUCCEED();
}

}  // namespace
