/* The least that any not-due call must do, in plain C: read the clock, turn it into local
   time, read the control file and convert one time back. The benchmark runs it beside
   quorvin to show how much of a call's cost is the job itself. */
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  time_t now = time(0);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[8192];
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  }
  local.tm_isdst = -1;
  return mktime(&local) == (time_t)-1 ? 2 : 1;
}
