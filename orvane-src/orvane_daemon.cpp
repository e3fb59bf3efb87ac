// Daemon mode. The PID file stays open and flock-ed for the whole life of
// the process, so the kernel drops the lock whenever the node ends, however
// it ends; a leftover file without a lock holder never blocks a start.
#include "orvane_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The id of a live process other than us named by pidfile, or 0.
int check_pid(const char *pidfile) {
  FILE *f = fopen(pidfile, "r");
  if (f == nullptr) return 0;
  int pid = 0;
  int n = fscanf(f, "%d", &pid);
  fclose(f);
  if (n != 1 || pid == 0 || pid == getpid()) return 0;
  if (kill(pid, 0) != 0 && errno == ESRCH) return 0;
  return pid;
}

int write_pid(const char *pidfile) {
  // Not truncated on open: until we hold the lock the text may be another
  // node's, and the refusal below quotes it.
  int fd = open(pidfile, O_RDWR | O_CREAT, 0644);
  if (fd == -1) {
    fprintf(stderr, "Can't create pidfile [%s].\n", pidfile);
    return 0;
  }
  FILE *f = fdopen(fd, "w+");
  if (f == nullptr) {
    fprintf(stderr, "Can't open pidfile [%s].\n", pidfile);
    close(fd);
    return 0;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    int pid = 0;
    int n = fscanf(f, "%d", &pid);
    fclose(f);
    if (n == 1) {
      fprintf(stderr, "Can't lock pidfile, lock is held by pid %d.\n", pid);
    } else {
      fprintf(stderr, "Can't lock and read pidfile.\n");
    }
    return 0;
  }
  // Ours now: drop what an earlier, longer id left behind, so the file
  // names this process and nothing else.
  int pid = getpid();
  if (ftruncate(fd, 0) == -1 || fprintf(f, "%d\n", pid) <= 0) {
    fprintf(stderr, "Can't write pid.\n");
    fclose(f);
    return 0;
  }
  fflush(f);
  return pid;  // f stays open: closing it would release the lock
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
  int pid = check_pid(pidfile);
  if (pid) {
    fprintf(stderr, "Orvane is already running, pid = %d.\n", pid);
    return 1;
  }
  if (daemon(1, 1)) {
    fprintf(stderr, "Can't daemonize.\n");
    return 1;
  }
  if (write_pid(pidfile) == 0) return 1;
  if (redirect_fds()) return 1;
  return 0;
}

int daemon_exit(const char *pidfile) { return unlink(pidfile); }
