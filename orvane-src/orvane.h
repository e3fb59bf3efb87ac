/*
 * orvane.h: the node's exported C interface for native service modules.
 * A module includes this header (and, for sockets and memory statistics,
 * orvane_socket.h and orvane_malloc.h) and links against nothing of the
 * node: every function below is resolved from the node process at load time.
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
#define MTYPE_EXIT 3   /* exit notice to the exit monitor */
#define MTYPE_SYSTEM 4 /* hang-up notice to the logger; remote message to the harbor */
#define MTYPE_HARBOR 5
#define MTYPE_SOCKET 6 /* socket event */
#define MTYPE_ERROR 7  /* the receiver of a message you sent died before reading it */

/* Flags OR-ed into the type argument of the send operations. */
#define MTAG_DONTCOPY 0x10000     /* hand the payload over instead of copying it */
#define MTAG_ALLOCSESSION 0x20000 /* allocate a fresh session for this send */

#ifdef __cplusplus
}
#endif

#endif
