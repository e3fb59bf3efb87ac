// Declarations of node functions whose modules have not landed on this
// branch yet; replaced by the owning modules' headers at integration.
#ifndef ORVANE_PENDING_H
#define ORVANE_PENDING_H

#include <cstdint>

#include "orvane.h"
#include "orvane_mq.h"

struct orvane_monitor;

extern "C" {
// message core: contexts, dispatch and the handle registry
void orvane_initthread(int m);
void orvane_profile_enable(int enable);
orvane_context *orvane_context_new(const char *name, const char *param);
int orvane_context_push(uint32_t handle, orvane_message *message);
int orvane_context_total(void);
void orvane_context_dispatchall(orvane_context *ctx);
message_queue *orvane_context_message_dispatch(orvane_monitor *sm, message_queue *q, int weight);
void orvane_context_endless(uint32_t handle);
void orvane_handle_init(int harbor);
uint32_t orvane_handle_findname(const char *name);
const char *orvane_handle_namehandle(uint32_t handle, const char *name);
// timer
void orvane_timer_init(void);
void orvane_updatetime(void);
// socket bridge
void orvane_socket_init(void);
void orvane_socket_updatetime(void);
void orvane_socket_exit(void);
void orvane_socket_free(void);
int orvane_socket_poll(void);
// harbor bridge and daemon mode
void orvane_harbor_init(int harbor);
void orvane_harbor_exit(void);
int daemon_init(const char *pidfile);
int daemon_exit(const char *pidfile);
// command interface
const char *orvane_command(orvane_context *context, const char *cmd, const char *param);
}

#endif
