/* Library for the allocation-hook tests, loaded with dlopen: allocates and
 * frees through whatever malloc the process resolves for it, and keeps a
 * thread-local buffer that the dynamic linker allocates for each thread on
 * its first use. */
#include <stdlib.h>

static __thread char allocx_tls[4000];

void *allocx_malloc(size_t n) { return malloc(n); }

void allocx_free(void *p) { free(p); }

char *allocx_touch_tls(void) {
  allocx_tls[0]++;
  return allocx_tls;
}
