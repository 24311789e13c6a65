/* libnss_hatrap.so.2: a name-service module that no agent may load. Loading it creates
 * /nss-module-loaded in the root directory of the loading process; its lookups find nothing.
 *
 * It links against nothing, not even the C library (system calls are made directly, x86_64
 * only), so that a process that tries to load it succeeds in doing so wherever it runs, even in a
 * directory tree that holds no shared library at all. */

enum { kNssStatusNotFound = 0 };

static long raw_syscall3(long number, long a, long b, long c) {
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return ret;
}

static void leave_marker(void) {
  enum { kOpen = 2, kClose = 3, kWronlyCreatTrunc = 01 | 0100 | 01000 };
  long fd = raw_syscall3(kOpen, (long)"/nss-module-loaded", kWronlyCreatTrunc, 0644);
  if (fd >= 0) raw_syscall3(kClose, fd, 0, 0);
}

__attribute__((constructor)) static void on_load(void) {
  leave_marker();
}

/* The entry points a host lookup looks for; the arguments are never read. */
int _nss_hatrap_gethostbyname4_r(void) {
  leave_marker();
  return kNssStatusNotFound;
}
int _nss_hatrap_gethostbyname3_r(void) {
  leave_marker();
  return kNssStatusNotFound;
}
int _nss_hatrap_gethostbyname2_r(void) {
  leave_marker();
  return kNssStatusNotFound;
}
int _nss_hatrap_gethostbyname_r(void) {
  leave_marker();
  return kNssStatusNotFound;
}
