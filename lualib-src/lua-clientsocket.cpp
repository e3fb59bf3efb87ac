// client.socket: blocking TCP client calls for Lua test clients and tools,
// and lines from standard input read by a background thread, so that a Lua
// loop can poll both the connection and the keyboard without blocking.
#include <atomic>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client_api.h"

// ---- sockets --------------------------------------------------------------------

static int lconnect(lua_State *L) {
  const char *addr = luaL_checkstring(L, 1);
  lua_Integer port = luaL_checkinteger(L, 2);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in my_addr;
  memset(&my_addr, 0, sizeof my_addr);
  my_addr.sin_family = AF_INET;
  my_addr.sin_port = htons((uint16_t)port);
  my_addr.sin_addr.s_addr = inet_addr(addr);
  if (connect(fd, (struct sockaddr *)&my_addr, sizeof my_addr) != 0) {
    if (fd >= 0) close(fd);  // a failed attempt leaves no descriptor behind
    luaL_error(L, "Connect %s %I failed", addr, port);
  }
  int flag = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flag | O_NONBLOCK);
  lua_pushinteger(L, fd);
  return 1;
}

static int lclose(lua_State *L) {
  int fd = (int)luaL_checkinteger(L, 1);
  close(fd);
  return 0;
}

// MSG_NOSIGNAL: a peer that has gone away shows as the Lua error "socket
// error: Broken pipe" rather than a SIGPIPE that ends the whole program.
// The socket is non-blocking: when its buffer is full, wait in poll for
// room rather than retrying at once, which would spin a core for as long as
// the peer does not read. A failed connection wakes poll too, and the next
// send reports it.
static void block_send(lua_State *L, int fd, const char *buffer, size_t sz) {
  while (sz > 0) {
    ssize_t r = send(fd, buffer, sz, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
          luaL_error(L, "socket error: %s", strerror(errno));
        }
        continue;
      }
      luaL_error(L, "socket error: %s", strerror(errno));
    }
    buffer += r;
    sz -= (size_t)r;
  }
}

static int lsend(lua_State *L) {
  size_t sz = 0;
  int fd = (int)luaL_checkinteger(L, 1);
  const char *msg = luaL_checklstring(L, 2, &sz);
  block_send(L, fd, msg, sz);
  return 0;
}

constexpr size_t CACHE_SIZE = 0x1000;

static int lrecv(lua_State *L) {
  int fd = (int)luaL_checkinteger(L, 1);
  char buffer[CACHE_SIZE];
  ssize_t r = recv(fd, buffer, CACHE_SIZE, 0);
  if (r == 0) {
    lua_pushliteral(L, "");  // the peer closed the connection
    return 1;
  }
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    luaL_error(L, "socket error: %s", strerror(errno));
  }
  lua_pushlstring(L, buffer, (size_t)r);
  return 1;
}

// The time is truncated toward zero to a 32-bit count. A negative (or NaN)
// time sleeps not at all rather than wrapping to some 71 minutes, and a
// time beyond the 32-bit range sleeps for the largest one.
static int lusleep(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  int32_t us;
  if (!(n > 0)) us = 0;
  else if (n >= 2147483647.0) us = INT32_MAX;
  else us = (int32_t)n;
  usleep((useconds_t)us);
  return 0;
}

// ---- console reader -----------------------------------------------------------

// One slot always stays free, so at most 1,023 lines wait.
constexpr int QUEUE_SIZE = 1024;

// The reader never ends the process: it runs on a thread of its own, where
// exit would cut the program short without its Lua code having a say. When
// input ends or fails it records why and stops; readstdin tells the program
// once the lines before it are taken.
struct queue {
  pthread_mutex_t lock;
  pthread_cond_t room;  // signalled when readstdin takes a line off a full queue
  int32_t head;
  int32_t tail;
  bool ended;           // the reader has stopped: no line will be added
  int error;            // why: 0 at the end of input, else the errno of the failure
  char *queue[QUEUE_SIZE];
  struct queue *next;  // the queue made before this one
};

// Every queue ever made: they live as long as the process (their readers are
// never stopped), and this list is what keeps them reachable.
static std::atomic<struct queue *> all_queues{nullptr};

static void keep_queue(struct queue *q) {
  q->next = all_queues.load(std::memory_order_relaxed);
  // release: a later reader of the list sees the queue's initialised fields.
  while (!all_queues.compare_exchange_weak(q->next, q, std::memory_order_release,
                                           std::memory_order_relaxed)) {
  }
}

// Standard input as the console readers see it. The readers do not use the
// C library's stdin stream: a reader blocks inside its read, and a stream
// lock held that long would stall every other thread that flushes all
// streams (io.popen does, for one). One buffer is shared by all readers so
// that each line goes whole to whichever reader reads it.
struct console_input {
  pthread_mutex_t lock;  // held by one reader for a whole piece, as a stream lock would be
  bool eof;              // end of input seen: sticky, like a stream's indicator
  int error;             // errno of a failed read: sticky too, every reader stops on it
  size_t start, end;     // unread bytes of buf
  char buf[4096];
};

static console_input console = {PTHREAD_MUTEX_INITIALIZER, false, 0, 0, 0, {}};

// Reads the next piece of input into out as fgets would: through the next
// line feed, or size - 1 bytes of a longer line, or what is left before the
// end of input. Returns its length; 0 at the end of input or on a read error,
// which then stays recorded in console.
static size_t read_piece(char *out, size_t size) {
  size_t n = 0;
  while (n < size - 1 && !console.eof && console.error == 0) {
    if (console.start == console.end) {
      ssize_t got = read(STDIN_FILENO, console.buf, sizeof console.buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        console.error = errno;
        break;
      }
      if (got == 0) {
        console.eof = true;
        break;
      }
      console.start = 0;
      console.end = (size_t)got;
    }
    char c = console.buf[console.start++];
    out[n++] = c;
    if (c == '\n') break;
  }
  return n;
}

static void stop_reader(struct queue *q, int error) {
  pthread_mutex_lock(&q->lock);
  q->ended = true;
  q->error = error;
  pthread_mutex_unlock(&q->lock);
}

static void *readline_stdin(void *arg) {
  struct queue *q = (struct queue *)arg;
  char tmp[1024];
  for (;;) {
    pthread_mutex_lock(&console.lock);
    size_t n = read_piece(tmp, sizeof tmp);
    int error = console.error;
    pthread_mutex_unlock(&console.lock);
    if (n == 0) {
      stop_reader(q, error);
      return nullptr;
    }

    n = strnlen(tmp, n);  // a line is text: it ends at a NUL byte
    if (n > 0 && tmp[n - 1] == '\n') n--;
    char *str = (char *)malloc(n + 1);
    if (str == nullptr) {
      stop_reader(q, ENOMEM);
      return nullptr;
    }
    memcpy(str, tmp, n);
    str[n] = '\0';

    pthread_mutex_lock(&q->lock);
    // A full queue holds the reader back (and so the writer of our input)
    // until the program takes a line.
    while ((q->tail + 1) % QUEUE_SIZE == q->head) pthread_cond_wait(&q->room, &q->lock);
    q->queue[q->tail] = str;
    if (++q->tail >= QUEUE_SIZE) q->tail = 0;
    pthread_mutex_unlock(&q->lock);
  }
}

// The oldest waiting line; nothing while none waits and input goes on; once
// the reader has stopped and its lines are taken, nil and why ("end of
// input", or the text of the read error).
static int lreadstdin(lua_State *L) {
  struct queue *q = (struct queue *)lua_touserdata(L, lua_upvalueindex(1));
  pthread_mutex_lock(&q->lock);
  if (q->head == q->tail) {
    bool ended = q->ended;
    int error = q->error;
    pthread_mutex_unlock(&q->lock);
    if (!ended) return 0;
    lua_pushnil(L);
    if (error == 0) lua_pushliteral(L, "end of input");
    else lua_pushstring(L, strerror(error));
    return 2;
  }
  char *str = q->queue[q->head];
  if (++q->head >= QUEUE_SIZE) q->head = 0;
  pthread_cond_signal(&q->room);
  pthread_mutex_unlock(&q->lock);
  lua_pushstring(L, str);
  free(str);
  return 1;
}

CLIENT_API int luaopen_client_socket(lua_State *L) {
  luaL_checkversion(L);
  static const luaL_Reg l[] = {
      {"connect", lconnect}, {"recv", lrecv}, {"send", lsend},
      {"close", lclose},     {"usleep", lusleep}, {nullptr, nullptr},
  };
  luaL_newlib(L, l);

  // The reader thread is never stopped, so its queue lives outside any Lua
  // state, for the life of the process (the library is linked so that it is
  // never unloaded either). The closure reaches it through a light userdata.
  struct queue *q = (struct queue *)calloc(1, sizeof *q);
  if (q == nullptr) luaL_error(L, "client.socket: out of memory");
  pthread_mutex_init(&q->lock, nullptr);
  pthread_cond_init(&q->room, nullptr);
  keep_queue(q);
  lua_pushlightuserdata(L, q);
  lua_pushcclosure(L, lreadstdin, 1);
  lua_setfield(L, -2, "readstdin");

  pthread_t pid;
  int err = pthread_create(&pid, nullptr, readline_stdin, q);
  if (err == 0) pthread_detach(pid);
  else stop_reader(q, err);  // no reader: readstdin says why at once
  return 1;
}
