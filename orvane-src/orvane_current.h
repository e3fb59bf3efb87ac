// The service each thread works for: while a worker delivers a message, the
// handle of the receiving service; otherwise the thread's role marker. The
// allocation hooks read it on every allocation (the block is charged to
// it), so it sits below everything else of the node.
#ifndef ORVANE_CURRENT_H
#define ORVANE_CURRENT_H

#include <cstdint>

// Marks the calling thread as main; until the first call every thread
// reads the main thread's marker. Once, at start-up.
void orvane_current_init(void);
// The calling thread now works for handle.
void orvane_current_set(uint32_t handle);
// Marks the calling thread with role m (THREAD_WORKER, THREAD_MAIN, ...).
extern "C" void orvane_initthread(int m);

#endif
