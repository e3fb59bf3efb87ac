// Allocation helpers exported to service modules.
#ifndef ORVANE_MALLOC_H
#define ORVANE_MALLOC_H

#ifdef __cplusplus
extern "C" {
#endif

// A copy of str in a block of the node's allocator; the caller frees it.
char *orvane_strdup(const char *str);

#ifdef __cplusplus
}
#endif

#endif
