// Allocation helpers. The accounting allocation hooks live here too.
#include "orvane_malloc.h"

#include <cstdlib>
#include <cstring>

extern "C" char *orvane_strdup(const char *str) {
  size_t sz = strlen(str) + 1;
  char *p = static_cast<char *>(malloc(sz));
  memcpy(p, str, sz);
  return p;
}
