/* Test module that lacks its init entry point and must be refused. */
#include <stdlib.h>

void *noinit_create(void) { return malloc(1); }
