// Send queues and the write path: payloads handed to the server, the two
// queues of a slot, the socket thread's flush, and the direct write on the
// caller's thread.
#ifndef ORVANE_SOCKET_SEND_H
#define ORVANE_SOCKET_SEND_H

#include "socket_control.h"
#include "socket_slot.h"

void release_object(socket_server *ss, const void *buffer, bool userobject);
void free_wb_list(socket_server *ss, wb_list *list);
int send_buffer(socket_server *ss, struct socket *s, struct socket_lock *l, socket_message *result);
void dec_sending_ref(socket_server *ss, int id, int counted);
int send_socket(socket_server *ss, request_send *request, socket_message *result, int priority,
                const uint8_t *udp_address);
int trigger_write(socket_server *ss, request_send *request, socket_message *result);

#endif
