// The batch each worker takes from a queue in one turn, by its weight.
#include <gtest/gtest.h>

#include "core_fixture.h"
#include "orvane_start.h"

namespace {

// With 9 messages queued, one turn delivers 1 (weight -1), else the length
// after the first pop (8) shifted right by the weight, but at least 1.
TEST(Start, OneTurnDeliversTheBatchOfTheWorkersWeight) {
  struct row {
    int worker, delivered;
  };
  const row table[] = {{0, 1}, {3, 1}, {4, 8}, {7, 8}, {8, 4}, {15, 4},
                       {16, 2}, {23, 2}, {24, 1}, {31, 1}, {32, 8}, {39, 8}};
  start_core(1);
  orvane_watchdog *sm = orvane_watchdog_new();
  for (const row &r : table) {
    SCOPED_TRACE(r.worker);
    Inbox inbox;
    orvane_context *ctx = recorder(&inbox);
    ASSERT_NE(ctx, nullptr);
    for (int i = 0; i < 9; i++) {
      orvane_message m{1, i, nullptr, orvane_message_pack(0, 20)};
      ASSERT_EQ(orvane_context_push(orvane_context_handle(ctx), &m), 0);
    }
    // The new service's queue is the only one scheduled: the turn takes it.
    message_queue *q = orvane_context_message_dispatch(sm, nullptr, orvane_worker_weight(r.worker));
    EXPECT_EQ(static_cast<int>(inbox.got.size()), r.delivered);
    // Retire the service and let the kept queue's next turn free it.
    orvane_handle_retire(orvane_context_handle(ctx));
    while (q) q = orvane_context_message_dispatch(sm, q, 0);
  }
  orvane_watchdog_delete(sm);
}

}  // namespace
