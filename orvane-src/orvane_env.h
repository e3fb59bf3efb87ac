// The environment store: a process-wide, write-once map from text to text,
// kept as the globals of a private Lua state.
#ifndef ORVANE_ENV_H
#define ORVANE_ENV_H

#ifdef __cplusplus
extern "C" {
#endif

// Creates the store; called once by main before any other use.
void orvane_env_init(void);

// The value of `key`, or NULL. The text stays valid and unchanged for the
// life of the process (values are never replaced).
const char *orvane_getenv(const char *key);

// Stores a copy of `value` under `key`. Keys are written once: returns 0 on
// success, -1 (and leaves the stored value as it was) when `key` is set.
int orvane_setenv(const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif
