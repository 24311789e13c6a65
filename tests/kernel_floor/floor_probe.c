/* floor_probe: makes the named system calls with harmless arguments and prints, one line each,
 * "NAME ok", "NAME ENOSYS" or "NAME errno N". The floor test runs it under floor_exec and reads
 * which calls the kernel refused as unknown.
 *
 *     floor_probe getpid finit_module getrandom ...
 *
 * Names: getpid finit_module sched_setattr sched_getattr renameat2 getrandom memfd_create statx
 * clone3, sock_diag and route_netlink (a netlink socket of that family, closed again), and on
 * x86_64 x32_getpid (getpid through the x32 number space) and i386_getpid (getpid
 * through int 0x80, which a foreign-architecture filter kills).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_clone3
#define SYS_clone3 435
#endif
#ifndef SYS_statx
#if defined(__x86_64__)
#define SYS_statx 332
#elif defined(__aarch64__)
#define SYS_statx 291
#endif
#endif

static long call(const char* name) {
  static char buf[256];
  if (strcmp(name, "getpid") == 0) return syscall(SYS_getpid);
  if (strcmp(name, "finit_module") == 0) return syscall(SYS_finit_module, -1, "", 0);
  if (strcmp(name, "sched_setattr") == 0) return syscall(SYS_sched_setattr, 0, NULL, 0);
  if (strcmp(name, "sched_getattr") == 0) return syscall(SYS_sched_getattr, 0, NULL, 0, 0);
  if (strcmp(name, "renameat2") == 0) {
    return syscall(SYS_renameat2, AT_FDCWD, "", AT_FDCWD, "", 0);
  }
  if (strcmp(name, "getrandom") == 0) return syscall(SYS_getrandom, buf, 8, 0x1 /* NONBLOCK */);
  if (strcmp(name, "memfd_create") == 0) {
    long fd = syscall(SYS_memfd_create, "floor-probe", 0x1 /* CLOEXEC */);
    if (fd >= 0) close((int)fd);
    return fd;
  }
  if (strcmp(name, "statx") == 0) {
    return syscall(SYS_statx, AT_FDCWD, "/", 0, 0x7ff /* BASIC_STATS */, buf);
  }
  if (strcmp(name, "clone3") == 0) return syscall(SYS_clone3, NULL, 0);
  if (strcmp(name, "sock_diag") == 0 || strcmp(name, "route_netlink") == 0) {
    int family = strcmp(name, "sock_diag") == 0 ? NETLINK_SOCK_DIAG : NETLINK_ROUTE;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, family);
    if (fd >= 0) close(fd);
    return fd;
  }
#if defined(__x86_64__)
  if (strcmp(name, "x32_getpid") == 0) return syscall(0x40000000 | SYS_getpid);
  if (strcmp(name, "i386_getpid") == 0) {
    long ret = 20; /* getpid in the i386 table */
    __asm__ volatile("int $0x80" : "+a"(ret) : : "memory");
    if (ret < 0 && ret > -4096) {
      errno = (int)-ret;
      return -1;
    }
    return ret;
  }
#endif
  fprintf(stderr, "floor_probe: %s: unknown call\n", name);
  errno = EINVAL;
  return -2;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    errno = 0;
    long ret = call(argv[i]);
    if (ret == -2) return 2;
    if (ret >= 0) {
      printf("%s ok\n", argv[i]);
    } else if (errno == ENOSYS) {
      printf("%s ENOSYS\n", argv[i]);
    } else {
      printf("%s errno %d\n", argv[i], errno);
    }
    fflush(stdout);
  }
  return 0;
}
