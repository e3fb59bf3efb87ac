// Send queues and the write path: payloads handed to the server, the two
// queues of a slot, the socket thread's flush, and the direct write on the
// caller's thread.
#ifndef ORVANE_SOCKET_SEND_H
#define ORVANE_SOCKET_SEND_H

#include "socket_control.h"
#include "socket_slot.h"

int send_flush(socket_server *ss, struct socket_slot *s, struct slot_hold *l, socket_message *result);
void sending_lower(socket_server *ss, int id, int counted);
int handle_send(socket_server *ss, request_send *request, socket_message *result, int priority,
                const uint8_t *udp_address);
int handle_flush_request(socket_server *ss, request_send *request, socket_message *result);

#endif
