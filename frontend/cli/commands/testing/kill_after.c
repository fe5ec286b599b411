// Preloaded into the executable by tests that stop a command at an exact
// moment: after the N-th call of ORVIK_KILL_AFTER_CALL ("renameat2" or
// "unlinkat") whose path arguments hold ORVIK_KILL_AFTER_PATH, the process
// kills itself with SIGKILL, as a user's kill at that moment would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int matches(const char* call, const char* a, const char* b) {
  const char* wanted = getenv("ORVIK_KILL_AFTER_CALL");
  const char* part = getenv("ORVIK_KILL_AFTER_PATH");
  if (!wanted || !part || strcmp(wanted, call) != 0) return 0;
  if (!((a && strstr(a, part)) || (b && strstr(b, part)))) return 0;
  static int seen = 0;
  const char* count = getenv("ORVIK_KILL_AFTER_COUNT");
  return ++seen == (count ? atoi(count) : 1);
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  const int result = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (result == 0 && matches("renameat2", oldpath, newpath)) raise(SIGKILL);
  return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
  int (*real)(int, const char*, int) = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
  const int result = real(dirfd, path, flags);
  if (result == 0 && matches("unlinkat", path, NULL)) raise(SIGKILL);
  return result;
}
