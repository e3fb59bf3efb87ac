// A small example service module, "example", in three roles:
//
//   example main      the bootstrap: launches a pong and a ping, then exits
//   example pong      takes the name ".pong" and answers every "ping N" with "pong N"
//   example ping N    sends N pings to ".pong", half a second apart, then asks
//                     pong to leave and stops the node
//
// It shows the module entry points, sending by name and by handle, sessions,
// timeouts, the logger and the node stopping when its work is done.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orvane.h"

namespace {

// Our own message type for the texts the services exchange.
constexpr int PTYPE_EXAMPLE = 10;

enum example_role { MAIN, PING, PONG };

struct example {
  example_role role;
  int rounds;  // ping: how many round trips to make
  int round;   // ping: round trips done
  bool stopping;
};

bool is(const void *msg, size_t sz, const char *text) {
  return sz == strlen(text) && memcmp(msg, text, sz) == 0;
}

void reply(orvane_context *ctx, uint32_t to, int session, const char *text) {
  orvane_send(ctx, 0, to, PTYPE_EXAMPLE, session, const_cast<char *>(text), strlen(text));
}

int main_cb(orvane_context *ctx, int type) {
  if (type != MTYPE_RESPONSE) return 0;
  const char *pong = orvane_command(ctx, "LAUNCH", "example pong");
  orvane_error(ctx, "main: pong runs as %s", pong ? pong : "(failed)");
  const char *ping = orvane_command(ctx, "LAUNCH", "example ping 3");
  orvane_error(ctx, "main: ping runs as %s", ping ? ping : "(failed)");
  orvane_command(ctx, "EXIT", nullptr);
  return 0;
}

void send_ping(orvane_context *ctx, example *e) {
  char text[32];
  snprintf(text, sizeof(text), "ping %d", e->round + 1);
  int session = orvane_sendname(ctx, 0, ".pong", PTYPE_EXAMPLE | MTAG_ALLOCSESSION, 0, text,
                                strlen(text));
  orvane_error(ctx, "ping: sent '%s' to .pong (session %d)", text, session);
}

int ping_cb(orvane_context *ctx, example *e, int type, int session, const void *msg, size_t sz) {
  if (type == MTYPE_RESPONSE && e->stopping) {
    orvane_command(ctx, "ABORT", nullptr);  // retires every service: the node stops
  } else if (type == MTYPE_RESPONSE) {  // our timer: time for the next ping
    send_ping(ctx, e);
  } else if (type == PTYPE_EXAMPLE && is(msg, sz, "bye")) {
    orvane_error(ctx, "ping: pong has left after %d rounds; stopping the node", e->round);
    // ABORT retires the logger too, with whatever it has not written yet:
    // give it a moment to write the last lines first.
    e->stopping = true;
    orvane_command(ctx, "TIMEOUT", "20");
  } else if (type == PTYPE_EXAMPLE) {
    e->round++;
    orvane_error(ctx, "ping: got '%.*s' (session %d)", static_cast<int>(sz),
                 static_cast<const char *>(msg), session);
    if (e->round < e->rounds) {
      orvane_command(ctx, "TIMEOUT", "50");  // centiseconds
    } else {
      orvane_sendname(ctx, 0, ".pong", PTYPE_EXAMPLE, 0, const_cast<char *>("quit"), 4);
    }
  }
  return 0;
}

int pong_cb(orvane_context *ctx, int type, int session, uint32_t source, const void *msg,
            size_t sz) {
  if (type != PTYPE_EXAMPLE) return 0;
  if (is(msg, sz, "quit")) {
    orvane_error(ctx, "pong: asked to leave by :%08x", source);
    reply(ctx, source, 0, "bye");
    orvane_command(ctx, "EXIT", nullptr);
    return 0;
  }
  // "ping N" -> "pong N", same session so the sender can pair them.
  if (sz > 5 && memcmp(msg, "ping ", 5) == 0) {
    char text[64];
    snprintf(text, sizeof(text), "pong %.*s", static_cast<int>(sz - 5),
             static_cast<const char *>(msg) + 5);
    reply(ctx, source, session, text);
  }
  return 0;
}

int example_cb(orvane_context *ctx, void *ud, int type, int session, uint32_t source,
               const void *msg, size_t sz) {
  auto *e = static_cast<example *>(ud);
  switch (e->role) {
    case MAIN:
      return main_cb(ctx, type);
    case PING:
      return ping_cb(ctx, e, type, session, msg, sz);
    case PONG:
      return pong_cb(ctx, type, session, source, msg, sz);
  }
  return 0;
}

}  // namespace

extern "C" void *example_create(void) { return calloc(1, sizeof(example)); }

extern "C" void example_release(void *inst) { free(inst); }

extern "C" int example_init(void *inst, orvane_context *ctx, const char *parm) {
  auto *e = static_cast<example *>(inst);
  char word[16] = "";
  int n = 0;
  if (parm) sscanf(parm, "%15s %d", word, &n);
  if (strcmp(word, "main") == 0) {
    e->role = MAIN;
  } else if (strcmp(word, "ping") == 0) {
    e->role = PING;
    e->rounds = n > 0 ? n : 1;
  } else if (strcmp(word, "pong") == 0) {
    e->role = PONG;
    if (orvane_command(ctx, "REG", ".pong") == nullptr) return 1;
  } else {
    orvane_error(ctx, "example: unknown role '%s' (main, ping N or pong)", parm ? parm : "");
    return 1;
  }
  orvane_callback(ctx, e, example_cb);
  // Start work once the service is live, on a worker: a timeout of 0
  // delivers its response at once.
  if (e->role != PONG) orvane_command(ctx, "TIMEOUT", "0");
  return 0;
}
