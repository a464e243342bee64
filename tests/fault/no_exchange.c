// Makes the program's file systems unable to exchange two files in one step, as NFS and SMB are: loaded into
// the server with LD_PRELOAD, renameat2 with RENAME_EXCHANGE fails with EINVAL, as the kernel answers for a
// file system without it; every other rename goes through. Build: cc -shared -fPIC -o no_exchange.so
// tests/fault/no_exchange.c -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
  if (flags & RENAME_EXCHANGE) {
    errno = EINVAL;
    return -1;
  }
  if (!real_renameat2)
    real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}
