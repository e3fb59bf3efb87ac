// Daemon mode. The starting process locks the PID file (flock) before it
// detaches; the detached node inherits the open file and with it the lock,
// which the kernel drops whenever the node ends, however it ends. So the
// lock alone says whether a node runs: a leftover file never blocks a
// start, whatever process its number names now.
//
// The starting process does not leave at once: it waits until the node has
// started (daemon_started) and otherwise exits with the node's own status
// and removes the PID file, so a failed start is never reported as success
// and its reason reaches the terminal.
#include "orvane_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The write end of the pipe the starting process waits on; -1 once the
// node has said it started (or outside daemon mode).
int STARTED_FD = -1;

// Reports who holds the lock on the PID file fd, as far as the file says.
void report_lock_holder(int fd) {
  char text[32] = {};
  int pid = 0;
  if (pread(fd, text, sizeof(text) - 1, 0) > 0 && sscanf(text, "%d", &pid) == 1 && pid > 0) {
    fprintf(stderr, "Orvane is already running, pid = %d.\n", pid);
  } else {
    fprintf(stderr, "Can't lock and read pidfile.\n");
  }
}

// The starting process, after the fork: waits for the node's word that it
// has started and leaves with 0; when the node ends first, leaves with its
// status (at least 1) and removes the PID file, which is still ours: our
// copy of the descriptor holds the lock.
[[noreturn]] void wait_for_start(int started, pid_t node, const char *pidfile) {
  char byte;
  ssize_t n;
  while ((n = read(started, &byte, 1)) == -1 && errno == EINTR) {
  }
  if (n == 1) _exit(0);
  int status = 0;
  while (waitpid(node, &status, 0) == -1 && errno == EINTR) {
  }
  unlink(pidfile);
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "The node ended by signal %d while starting.\n", WTERMSIG(status));
    _exit(1);
  }
  _exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

// Writes this process's id as the file's whole text.
bool write_pid(int fd) {
  char text[32];
  int len = snprintf(text, sizeof(text), "%d\n", getpid());
  return ftruncate(fd, 0) == 0 && pwrite(fd, text, len, 0) == len;
}

int redirect_fds() {
  int nfd = open("/dev/null", O_RDWR);
  if (nfd == -1) {
    perror("Unable to open /dev/null: ");
    return -1;
  }
  static const char *const what[] = {"Unable to dup2 stdin(0): ", "Unable to dup2 stdout(1): ",
                                     "Unable to dup2 stderr(2): "};
  for (int fd = 0; fd < 3; fd++) {
    if (dup2(nfd, fd) < 0) {
      perror(what[fd]);
      return -1;
    }
  }
  close(nfd);
  return 0;
}

}  // namespace

int daemon_init(const char *pidfile) {
  // Close-on-exec: a program the node runs must not inherit the lock and
  // keep it after the node has gone.
  int fd = open(pidfile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) {
    fprintf(stderr, "Can't create pidfile [%s].\n", pidfile);
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    if (errno == EWOULDBLOCK) {
      report_lock_holder(fd);
    } else {
      fprintf(stderr, "Can't lock pidfile [%s].\n", pidfile);
    }
    close(fd);
    return 1;
  }
  int started[2];
  if (pipe2(started, O_CLOEXEC) == -1) {
    fprintf(stderr, "Can't daemonize.\n");
    close(fd);
    return 1;
  }
  pid_t node = fork();
  if (node == -1) {
    fprintf(stderr, "Can't daemonize.\n");
    close(started[0]);
    close(started[1]);
    close(fd);
    return 1;
  }
  if (node != 0) {
    close(started[1]);
    wait_for_start(started[0], node, pidfile);
  }
  close(started[0]);
  STARTED_FD = started[1];
  if (setsid() == -1) {
    fprintf(stderr, "Can't daemonize.\n");
    return 1;
  }
  if (!write_pid(fd)) {
    fprintf(stderr, "Can't write pid.\n");
    return 1;
  }
  return 0;  // fd stays open: closing it would release the lock
}

int daemon_started(void) {
  if (STARTED_FD == -1) return 0;
  if (redirect_fds()) return 1;
  char byte = 1;
  while (write(STARTED_FD, &byte, 1) == -1 && errno == EINTR) {
  }
  close(STARTED_FD);
  STARTED_FD = -1;
  return 0;
}

int daemon_exit(const char *pidfile) { return unlink(pidfile); }
