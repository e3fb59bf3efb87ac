/*
 * orvane.h: the node's exported C interface for native service modules.
 * A module includes this header (and, for sockets and memory statistics,
 * orvane_socket.h and orvane_malloc.h) and links against nothing of the
 * node: every function below is resolved from the node process at load time.
 * docs/modules.md is the guide to writing one.
 *
 * A module named "x" (or "pkg.x") exports these entry points, of which only
 * x_init is required:
 *   void *x_create(void);                          new instance (none: all-ones pointer)
 *   int   x_init(void *inst, orvane_context *ctx, const char *param);  0 = success
 *   void  x_release(void *inst);                   instance destroyed with its service
 *   void  x_signal(void *inst, int signal);        SIGNAL command delivered, or
 *                                                  ORVANE_SIGNAL_KILL
 * x_init usually installs the service callback with orvane_callback().
 *
 * Ownership of payloads: a payload handed to the node (MTAG_DONTCOPY) or
 * received by a callback that returns non-zero must be a block of the
 * node's allocator (malloc/free of the process) and is freed with free().
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message types the node itself uses; any other value 0..255 is carried
 * unchanged between services. */
#define MTYPE_TEXT 0     /* text report to the logger */
#define MTYPE_RESPONSE 1 /* timer expiry, or a reply */
#define MTYPE_EXIT 3   /* a service ended: to the exit monitor (session 0, no payload), or
                          to a watcher (the watch's session, the reason; see WATCH) */
#define MTYPE_SYSTEM 4 /* hang-up notice to the logger; remote message to the harbor */
#define MTYPE_HARBOR 5
#define MTYPE_SOCKET 6 /* socket event */
#define MTYPE_ERROR 7  /* the receiver of a message you sent died before reading it, or a
                          failed call (session of the request) */
#define MTYPE_SHUTDOWN 8 /* the node is stopping in order (payload: why); see SHUTDOWN */

/* Flags OR-ed into the type argument of the send operations. */
#define MTAG_DONTCOPY 0x10000     /* hand the payload over instead of copying it */
#define MTAG_ALLOCSESSION 0x20000 /* allocate a fresh session for this send */

/* The signal the node delivers to a module when its service is killed by
 * another service (KILL) or the node is aborted (ABORT), just after the
 * handle is retired. It runs on the killer's thread, possibly while the
 * service's callback runs on a worker: a module whose callbacks can run for
 * long should cut the running one short, and may refuse the messages the
 * worker still delivers from its current batch. A service ending itself
 * (EXIT, or KILL of its own handle) is not told. */
#define ORVANE_SIGNAL_KILL (-1)

/* Results of the send operations besides a session. */
#define ORVANE_SEND_UNREACHABLE (-1) /* destination not live / name not bound / address 0 /
                                        another node's, with no harbor service to take it */
#define ORVANE_SEND_TOO_LARGE (-2)   /* payload length needs more than 56 bits */

/* Whether a message waits for an answer: a non-zero session on anything but
 * an answer (MTYPE_RESPONSE, MTYPE_ERROR) or a watch's notice (MTYPE_EXIT).
 * A request the node cannot deliver comes back to its source as MTYPE_ERROR
 * with the request's session, so that a caller waiting for that session is
 * woken. */
static inline int orvane_is_request(int type, int session) {
  return session != 0 && type != MTYPE_RESPONSE && type != MTYPE_ERROR && type != MTYPE_EXIT;
}

/* A service context. Opaque to modules; the node owns it. */
typedef struct orvane_context orvane_context;

/* Service callback. type 0..255, sz without the type bits. Return 0 and the
 * node frees msg after the call; non-zero and the callback owns msg. */
typedef int (*orvane_cb)(orvane_context *ctx, void *ud, int type, int session, uint32_t source,
                         const void *msg, size_t sz);

/* Entry-point types of a service module (see the top of this file). */
typedef void *(*orvane_dl_create)(void);
typedef int (*orvane_dl_init)(void *inst, orvane_context *ctx, const char *param);
typedef void (*orvane_dl_release)(void *inst);
typedef void (*orvane_dl_signal)(void *inst, int signal);

/* ---- services -------------------------------------------------------- */

/* Installs the callback of ctx (and the user pointer passed back to it).
 * Call from the module's init; the callback runs on one worker at a time. */
void orvane_callback(orvane_context *ctx, void *ud, orvane_cb cb);

/* The handle of ctx. ctx must be held (your own, or grabbed). */
uint32_t orvane_context_handle(orvane_context *ctx);

/* A fresh session of ctx: 1..2147483647, wrapping to 1. */
int orvane_context_newsession(orvane_context *ctx);

/* Stops ctx from keeping the node running (the node stops once every other
 * service has ended) and takes a reference on it that is never dropped, so
 * ctx stays valid. Call it once per service (the harbor service does). */
void orvane_context_reserve(orvane_context *ctx);

/* The handle of the service this thread is delivering to, or the thread's
 * role marker (0xFFFFFFFF main/before start-up, 0xFFFFFFFE socket,
 * 0xFFFFFFFD timer, 0xFFFFFFFC endless-loop watchdog, 0 worker before its first message). */
uint32_t orvane_current_handle(void);

/* ---- sending --------------------------------------------------------- */

/* Sends to a handle. type = message type (0..255) | MTAG_* flags.
 * source 0 means ctx's own handle. Without MTAG_DONTCOPY the payload is
 * copied (the copy gets one extra zero byte) and the caller keeps data; with
 * MTAG_DONTCOPY data is handed over whatever the outcome. Result: the session
 * (fresh with MTAG_ALLOCSESSION), -1 unreachable, -2 too large. Destination 0
 * without a payload sends nothing and returns the session. A destination on
 * another node goes to the harbor service; when none is running, or the
 * type is MTYPE_SYSTEM or MTYPE_HARBOR, the message is dropped and reported,
 * the result is -1, and a request (orvane_is_request) is also answered to
 * source with MTYPE_ERROR, its session and the reason as payload. */
int orvane_send(orvane_context *ctx, uint32_t source, uint32_t destination, int type, int session,
                void *data, size_t sz);

/* Sends to an address text: ":%x" handle, ".name" local name, anything else
 * a global name served by the harbor service (first 16 bytes). Same payload
 * rules and results as orvane_send (a global name fails as another node's
 * handle does); an unbound local name gives -1. */
int orvane_sendname(orvane_context *ctx, uint32_t source, const char *addr, int type, int session,
                    void *data, size_t sz);

/* ".name" → its handle, ":hex" → that handle, 0 when unbound. Other text is
 * reported (global names cannot be queried here) and gives 0. */
uint32_t orvane_queryname(orvane_context *ctx, const char *name);

/* The name of the module that runs the live service handle of this node
 * ("orlua", "logger", ...), or NULL when no live service has that handle.
 * The name stays valid for the life of the process. */
const char *orvane_module_name(uint32_t handle);

/* 1 when handle belongs to another node, else 0; stores the handle's
 * harbor id (top 8 bits) in *harbor when harbor is not null. */
int orvane_isremote(orvane_context *ctx, uint32_t handle, int *harbor);

/* ---- reporting -------------------------------------------------------- */

/* printf-style report to the service named "logger" as an MTYPE_TEXT
 * message with source = ctx's handle (0 for null ctx). Dropped silently
 * while no logger exists yet; once the logger has gone, written to standard
 * error as ":SOURCE text". Never blocks on the logger. */
void orvane_error(orvane_context *ctx, const char *msg, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* ---- clocks ---------------------------------------------------------- */

/* Node time in centiseconds since the epoch second orvane_starttime(). */
uint64_t orvane_now(void);
/* Wall-clock second (since the epoch) at which the node started. */
uint32_t orvane_starttime(void);
/* CPU time used by the calling thread, microseconds. */
uint64_t orvane_thread_time(void);
/* Sends handle an MTYPE_RESPONSE message with session after time
 * centiseconds (at once when time <= 0). Returns session, or -1 when time
 * <= 0 and handle names no live service. */
int orvane_timeout(uint32_t handle, int time, int session);

/* ---- commands -------------------------------------------------------- */

/* Runs command cmd with parameter text param for ctx (docs/commands.md).
 * Returns a text, or NULL; a text in ctx's result buffer stays valid until
 * ctx's next command. */
const char *orvane_command(orvane_context *ctx, const char *cmd, const char *param);

/* ---- environment ------------------------------------------------------ */

/* The value of key in the node's environment, or NULL. Values are written
 * once and stay valid, unchanged, for the life of the process. */
const char *orvane_getenv(const char *key);
/* Stores a copy of value under key. Returns 0, or -1 (and changes nothing)
 * when key is set already. */
int orvane_setenv(const char *key, const char *value);

/* ---- harbor service -------------------------------------------------- */

/* Where a remote message goes: a handle, or (handle 0) a global name of up
 * to 16 bytes, zero-padded, without terminator when 16 bytes long. */
struct remote_name {
  char name[16];
  uint32_t handle;
};

/* Payload of the MTYPE_SYSTEM message the harbor service receives for each
 * send to another node. The harbor service owns the record and message and
 * frees both with free(). */
struct remote_message {
  struct remote_name destination;
  void *message;
  size_t sz;
  int type;
};

/* Registers ctx as this node's harbor service. Takes a reference that does
 * not keep the node running; the node drops it when it stops. */
void orvane_harbor_start(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
