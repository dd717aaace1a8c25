/* The least that any not-due call must do, in plain C, with exactly the reads quorvin makes:
   the clock; the zone file, opened, looked at and read in one read; with a directory given,
   one look at it (it must be the user's and closed to others); the control file, read the
   same way; then the offset of now in the zone's table and the recorded "#h:mm;d/m/y"
   time converted back. Exit status 1 when that time is still to come, 0 when it has come,
   2 when something cannot be read. The benchmark runs it beside quorvin to show how much
   of a call's cost is the job itself.
     not_due_floor <control file> [directory of control files] */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "civil.h"

/* A whole small regular file in one read of one byte more than its size. */
static long read_whole(const char* path, char* buffer, long room) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info;
  long got = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size < room) {
    got = read(fd, buffer, (size_t)info.st_size + 1);
  }
  close(fd);
  return got;
}

static int64_t big_endian(const unsigned char* p, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return bytes == 4 ? (int64_t)(int32_t)value : (int64_t)value;
}

/* The UTC offset at `now` from the 64-bit table of a TZif file; 0 when there is none. */
static long offset_at(const unsigned char* zone, long size, int64_t now) {
  if (size < 44 || zone[0] != 'T' || zone[1] != 'Z' || zone[4] < '2') return 0;
  /* The counts: UT/local, standard/wall, leap, transitions, types, abbreviation bytes. */
  int64_t n[6];
  for (int i = 0; i < 6; ++i) n[i] = big_endian(zone + 20 + 4 * i, 4);
  const long skip = 44 + n[3] * 5 + n[4] * 6 + n[5] + n[2] * 8 + n[1] + n[0];
  if (skip + 44 > size) return 0;
  const unsigned char* h = zone + skip;
  for (int i = 0; i < 6; ++i) n[i] = big_endian(h + 20 + 4 * i, 4);
  const unsigned char* times = h + 44;
  const unsigned char* indexes = times + n[3] * 8;
  const unsigned char* types = indexes + n[3];
  if (types + n[4] * 6 > zone + size || n[4] == 0) return 0;
  long type = 0;
  for (int64_t i = 0; i < n[3] && big_endian(times + 8 * i, 8) <= now; ++i) type = indexes[i];
  if (type >= n[4]) return 0;
  return (long)big_endian(types + 6 * type, 4);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const time_t now = time(0);
  static unsigned char zone[1 << 16];
  const char* tz = getenv("TZ");
  const long zone_size = read_whole(tz != 0 && tz[0] == '/' ? tz : "/etc/localtime",
                                    (char*)zone, sizeof zone);
  if (argc > 2) {
    struct stat directory;
    if (stat(argv[2], &directory) != 0 || !S_ISDIR(directory.st_mode) ||
        directory.st_uid != geteuid() || (directory.st_mode & 022) != 0) {
      return 2;
    }
  }
  char record[65537];
  const long size = read_whole(argv[1], record, sizeof record - 1);
  if (size < 0) return 2;
  record[size] = '\0';
  int hour, minute, day, month;
  long long year;
  for (const char* line = record; line != 0 && *line != '\0';) {
    if (*line == '#' &&
        sscanf(line, "#%d:%d;%d/%d/%lld", &hour, &minute, &day, &month, &year) == 5) {
      const int64_t wall =
          days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
      const int64_t at = wall - offset_at(zone, zone_size, wall);
      return now < at ? 1 : 0;
    }
    line = strchr(line, '\n');
    if (line != 0) ++line;
  }
  return 0;
}
