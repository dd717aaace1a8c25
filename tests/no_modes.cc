// Preloaded into the binary under test: fchmod fails with EPERM, as it does on a FAT or
// exFAT file system for any mode other than the one the mount gives every file.
#include <errno.h>
#include <sys/stat.h>

extern "C" int fchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}
