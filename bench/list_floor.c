/* A listing of a directory of control files in plain C, as --list makes it: the names in
   order (lock files and leftovers left out), each file read in one read, its interval,
   action and "#h:mm;d/m/y" time taken from its lines, and one table with a row per file:
   next run, time left, last written, interval, action and name, the columns as wide as
   their widest cell. The benchmark runs it beside quorvin --list.
     list_floor <directory> */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "civil.h"

enum { kColumns = 6, kCell = 128 };

struct row {
  char cell[kColumns][kCell];
};

static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

static int ends_with(const char* name, const char* end) {
  const size_t n = strlen(name), e = strlen(end);
  return n >= e && strcmp(name + n - e, end) == 0;
}

/* The text of the first line that begins with `mark`, without the mark, into `out`. */
static void entry(const char* record, char mark, char* out) {
  strcpy(out, "-");
  for (const char* line = record; line != NULL && *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t length = end != NULL ? (size_t)(end - line) : strlen(line);
    if (*line == mark && length < kCell) {
      memcpy(out, line + 1, length - 1);
      out[length - 1] = '\0';
      return;
    }
    line = end != NULL ? end + 1 : NULL;
  }
}

static void when(time_t t, char* out) {
  struct tm local;
  localtime_r(&t, &local);
  strftime(out, kCell, "%a %Y-%m-%d %H:%M", &local);
}

static void describe(const char* directory, const char* name, time_t now, struct row* row) {
  char path[4096], record[65537], time_line[kCell];
  snprintf(path, sizeof path, "%s/%s", directory, name);
  memset(row, 0, sizeof *row);
  snprintf(row->cell[5], kCell, "%.*s", kCell - 1, path);
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat info;
  long got = -1;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size < (off_t)sizeof record) {
    got = read(fd, record, (size_t)info.st_size + 1);
  }
  if (fd >= 0) close(fd);
  if (got < 0) {
    strcpy(row->cell[1], "unreadable");
    return;
  }
  record[got] = '\0';
  entry(record, '@', row->cell[3]);
  entry(record, '$', row->cell[4]);
  entry(record, '#', time_line);
  when(info.st_mtime, row->cell[2]);
  int hour, minute, day, month;
  long long year;
  if (sscanf(time_line, "%d:%d;%d/%d/%lld", &hour, &minute, &day, &month, &year) != 5) {
    strcpy(row->cell[0], "-");
    strcpy(row->cell[1], "due");
    return;
  }
  /* The wall time less the offset in force then, as the offset near it tells. */
  const time_t wall = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60;
  struct tm local;
  localtime_r(&wall, &local);
  time_t at = wall - local.tm_gmtoff;
  localtime_r(&at, &local);
  at = wall - local.tm_gmtoff;
  when(at, row->cell[0]);
  const long long left = (long long)at - (long long)now;
  if (left <= 0) {
    strcpy(row->cell[1], "due");
  } else if (left >= 86400) {
    snprintf(row->cell[1], kCell, "%lldd %02lldh", left / 86400, left % 86400 / 3600);
  } else {
    snprintf(row->cell[1], kCell, "%lldh %02lldm", left / 3600, left % 3600 / 60);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  DIR* directory = opendir(argv[1]);
  if (directory == NULL) return 2;
  size_t count = 0, room = 64;
  char** names = malloc(room * sizeof *names);
  for (struct dirent* found; (found = readdir(directory)) != NULL;) {
    const char* name = found->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || ends_with(name, ".lock") ||
        ends_with(name, ".new")) {
      continue;
    }
    if (count == room) names = realloc(names, (room *= 2) * sizeof *names);
    names[count++] = strdup(name);
  }
  closedir(directory);
  qsort(names, count, sizeof *names, by_name);
  const time_t now = time(NULL);
  struct row* rows = malloc((count + 1) * sizeof *rows);
  static const char* const heads[kColumns] = {"NEXT RUN", "LEFT",   "LAST RUN",
                                              "INTERVAL", "ACTION", "FILE"};
  for (int c = 0; c < kColumns; ++c) strcpy(rows[0].cell[c], heads[c]);
  for (size_t i = 0; i < count; ++i) describe(argv[1], names[i], now, &rows[i + 1]);
  size_t widths[kColumns] = {0};
  for (size_t i = 0; i <= count; ++i) {
    for (int c = 0; c < kColumns; ++c) {
      const size_t w = strlen(rows[i].cell[c]);
      if (w > widths[c]) widths[c] = w;
    }
  }
  for (size_t i = 0; i <= count; ++i) {
    for (int c = 0; c < kColumns; ++c) {
      if (c + 1 < kColumns) {
        printf("%-*s  ", (int)widths[c], rows[i].cell[c]);
      } else {
        printf("%s\n", rows[i].cell[c]);
      }
    }
  }
  return 0;
}
