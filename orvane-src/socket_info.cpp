// Socket statistics: a snapshot of the open sockets, taken on the calling
// thread while the socket thread goes on.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "socket_address.h"
#include "socket_slot.h"

namespace {

// --- statistics --------------------------------------------------------------------

bool describe_slot(struct socket_slot *s, socket_info *si) {
  // Fills si for bound, listening and connected sockets only; any other type returns false and
  // gives no entry.
  sockaddr_any u;
  socklen_t slen = sizeof(u);
  switch (s->type.load()) {
    case SLOT_BOUND:
      si->type = SOCKINFO_BIND;
      si->name[0] = '\0';
      break;
    case SLOT_LISTENING:
      si->type = SOCKINFO_LISTEN;
      // A listening socket is named by its local address, a TCP connection by its peer's.
      if (getsockname(s->fd.load(), &u.s, &slen) == 0) address_text(&u.s, true, si->name, sizeof(si->name));
      break;
    case SLOT_CONNECTED:
      if (s->protocol.load() == PROTO_TCP) {
        si->type = SOCKINFO_TCP;
        if (getpeername(s->fd.load(), &u.s, &slen) == 0) address_text(&u.s, true, si->name, sizeof(si->name));
      } else {
        si->type = SOCKINFO_UDP;
        uint8_t address[UDP_ADDRESS_SIZE];
        struct slot_hold l;
        slot_hold_init(s, &l);
        slot_lock(&l);  // the destination may be changing
        memcpy(address, s->p.udp_address, sizeof(address));
        slot_unlock(&l);
        // The destination is copied under the lock and decoded after, so the lock is not held
        // while the text is formed; the name stays empty if it cannot be decoded.
        if (udp_address_decode(address, s->protocol.load(), &u)) address_text(&u.s, true, si->name, sizeof(si->name));
      }
      break;
    default:
      return false;
  }
  si->id = s->id.load();
  si->opaque = slot_owner(s);
  // Each counter is loaded on its own, so together they need not form one consistent moment.
  si->read = s->stat.read.load(std::memory_order_relaxed);
  si->write = s->stat.write.load(std::memory_order_relaxed);
  si->rtime = s->stat.rtime.load(std::memory_order_relaxed);
  si->wtime = s->stat.wtime.load(std::memory_order_relaxed);
  si->wbuffer = s->wb_size.load(std::memory_order_relaxed);
  si->reading = s->reading.load(std::memory_order_relaxed);
  si->writing = s->writing.load(std::memory_order_relaxed);
  return true;
}

}  // namespace

struct socket_info *socket_info_create(struct socket_info *last) {
  socket_info *si = (socket_info *)calloc(1, sizeof(socket_info));
  // New entries go at the front of the list.
  si->next = last;
  return si;
}

// Frees the whole chain from si onward.
void socket_info_release(struct socket_info *si) {
  while (si) {
    socket_info *temp = si;
    si = si->next;
    free(temp);
  }
}

struct socket_info *socket_server_info(struct socket_server *ss) {
  socket_info *si = nullptr;
  for (int i = 0; i < MAX_SOCKET; i++) {
    struct socket_slot *s = &ss->slot[i];
    int id = s->id.load();
    socket_info temp;
    memset(&temp, 0, sizeof(temp));
    // The id is read before and after describing the slot; if it changed, the slot was reused
    // meanwhile and the entry is dropped.
    if (describe_slot(s, &temp) && s->id.load() == id) {
      si = socket_info_create(si);
      // *si = temp would overwrite the link, so temp takes the chain first; the list ends up in
      // reverse slot order.
      temp.next = si->next;
      *si = temp;
    }
  }
  return si;
}

int socket_server_local_address(struct socket_server *ss, int id, char *text, size_t size) {
  struct socket_slot *s = slot_of(ss, id);
  if (s == nullptr) return -1;
  // Under the slot lock the descriptor cannot be closed (and its number
  // reused) while it is asked.
  struct slot_hold l;
  slot_hold_init(s, &l);
  slot_lock(&l);
  int port = -1;
  sockaddr_any u;
  socklen_t len = sizeof(u);
  // The id is checked again under the lock, because the slot may have been closed between slot_of
  // and slot_lock.
  if (!slot_invalid(s, id) && s->fd.load() >= 0 && getsockname(s->fd.load(), &u.s, &len) == 0) {
    port = address_port(&u.s);
    if (port >= 0 && text != nullptr) address_text(&u.s, true, text, size);
  }
  slot_unlock(&l);
  return port;
}
