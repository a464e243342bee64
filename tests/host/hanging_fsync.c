// A disk that hangs: while the file that HANGING_FSYNC_WHILE names exists, every fsync of the program waits
// HANGING_FSYNC_SECONDS (20 unless given) before it is done, as on a file system whose server stopped
// answering. Loaded into the real program with LD_PRELOAD by the tests of its stop.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void HangWhileAsked(void) {
  const char* flag = getenv("HANGING_FSYNC_WHILE");
  if (!flag || access(flag, F_OK) != 0) return;
  const char* seconds = getenv("HANGING_FSYNC_SECONDS");
  const struct timespec hang = {seconds ? atoi(seconds) : 20, 0};
  nanosleep(&hang, NULL);
}

typedef int (*SyncFunction)(int);

// The next definition of `name`, the C library's.
static SyncFunction Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  SyncFunction function;
  memcpy(&function, &symbol, sizeof function);
  return function;
}

int fsync(int fd) {
  static SyncFunction real_fsync;
  if (!real_fsync) real_fsync = Next("fsync");
  HangWhileAsked();
  return real_fsync(fd);
}

int fdatasync(int fd) {
  static SyncFunction real_fdatasync;
  if (!real_fdatasync) real_fdatasync = Next("fdatasync");
  HangWhileAsked();
  return real_fdatasync(fd);
}
