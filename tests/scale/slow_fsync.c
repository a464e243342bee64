// Holds each fsync of the program for 50 ms before doing it, as a slow shared file system's commit to its
// server would: loaded into the scale test's instances with LD_PRELOAD. An upload then holds its file for
// about 0.3 s, so that the two uploads of a pair overlap even when a busy machine holds up one of them for a
// tenth of a second, and a kill finds uploads in the middle of writing more often.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const struct timespec commit_round_trip = {0, 50 * 1000 * 1000};
  nanosleep(&commit_round_trip, NULL);
  return real_fsync(fd);
}
