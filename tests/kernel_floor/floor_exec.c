/* floor_exec: runs a command as if on an older kernel, as far as system calls go.
 *
 *     floor_exec [--no-sock-diag] FLOOR COMMAND [ARG...]
 *
 * FLOOR is a kernel version (3.10, 3.16, 4.14: any from 3.8 to 4.17) or, without a dot, the
 * highest system call number to allow. The program installs a seccomp filter that makes every
 * system call numbered above the floor's last one fail with ENOSYS, as a kernel that never had
 * it would, then execs COMMAND in place (same pid, same argv, same environment). It prints
 * nothing once the command runs, so the command's standard error is its own.
 *
 * With --no-sock-diag the filter also refuses to make a netlink socket of the sock_diag family
 * (socket(AF_NETLINK, *, NETLINK_SOCK_DIAG)) with EPROTONOSUPPORT, as a kernel built without it
 * answers; other netlink families (the agent's address dump is NETLINK_ROUTE) stay allowed.
 *
 * On x86_64 the filter also refuses x32 calls (ENOSYS) and kills the process on a call from a
 * foreign architecture (an int 0x80 from 64-bit code). The filter goes in through prctl
 * (PR_SET_NO_NEW_PRIVS and PR_SET_SECCOMP, both 3.5), which every floor in the table has.
 *
 * Only numbers are emulated: flags, /proc files and behaviour of the host kernel stay as they
 * are. qemu-user does not apply a guest's seccomp filter to the calls it emulates, so an aarch64
 * run under qemu-user proves nothing; run the aarch64 build on an aarch64 kernel.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Where each architecture's system call table grew from 3.8 on, as upstream Linux numbers it
 * (x86_64: arch/x86/entry/syscalls/syscall_64.tbl; aarch64, merged in 3.7: the generic table,
 * include/uapi/asm-generic/unistd.h). Each row is a release and the first number it added;
 * every call from there up to the next row came in that release. The numbers agree with the
 * installed <asm/unistd_64.h> and <asm-generic/unistd.h>. 3.9 to 3.13 and 3.16 added no call on
 * either, so the 3.10 floor allows up to 313 (finit_module) on x86_64 and 273 on aarch64, 3.16
 * up to 316 and 276, 4.14 up to 332 and 291. Older rows, for the record: x86_64 307 sendmmsg and
 * 308 setns (3.0), 309 getcpu (3.1), 310-311 process_vm_readv/writev (3.2), 312 kcmp (3.5);
 * generic 268 setns, 269 sendmmsg (3.0), 270-271 process_vm_* (3.2), 272 kcmp (by 3.7). From 4.18
 * the x86_64 table jumps from 334 to 424, where both tables share the numbers of the calls
 * added since 5.1 (pidfd_*, io_uring_*, clone3 435, close_range 436, openat2 437, faccessat2
 * 439, epoll_pwait2 441, ...).
 */
struct growth {
  unsigned major, minor; /* the release */
  unsigned first;        /* the first call number it added */
};

#if defined(__x86_64__)
#define FLOOR_ARCH AUDIT_ARCH_X86_64
#define FLOOR_ARCH_NAME "x86_64"
#define FLOOR_X32_BIT 0x40000000u
static const struct growth kGrowth[] = {
    {3, 8, 313},  /* finit_module */
    {3, 14, 314}, /* sched_setattr 314, sched_getattr 315 */
    {3, 15, 316}, /* renameat2 */
    {3, 17, 317}, /* seccomp 317, getrandom 318, memfd_create 319, kexec_file_load 320 */
    {3, 18, 321}, /* bpf */
    {3, 19, 322}, /* execveat */
    {4, 3, 323},  /* userfaultfd 323, membarrier 324 */
    {4, 4, 325},  /* mlock2 */
    {4, 5, 326},  /* copy_file_range */
    {4, 6, 327},  /* preadv2 327, pwritev2 328 */
    {4, 9, 329},  /* pkey_mprotect 329, pkey_alloc 330, pkey_free 331 */
    {4, 11, 332}, /* statx */
    {4, 18, 333}, /* io_pgetevents 333, rseq 334 */
};
#elif defined(__aarch64__)
#define FLOOR_ARCH AUDIT_ARCH_AARCH64
#define FLOOR_ARCH_NAME "aarch64"
static const struct growth kGrowth[] = {
    {3, 8, 273},  /* finit_module */
    {3, 14, 274}, /* sched_setattr 274, sched_getattr 275 */
    {3, 15, 276}, /* renameat2 */
    {3, 17, 277}, /* seccomp 277, getrandom 278, memfd_create 279 */
    {3, 18, 280}, /* bpf */
    {3, 19, 281}, /* execveat */
    {4, 3, 282},  /* userfaultfd 282, membarrier 283 */
    {4, 4, 284},  /* mlock2 */
    {4, 5, 285},  /* copy_file_range */
    {4, 6, 286},  /* preadv2 286, pwritev2 287 */
    {4, 9, 288},  /* pkey_mprotect 288, pkey_alloc 289, pkey_free 290 */
    {4, 11, 291}, /* statx */
    {4, 18, 292}, /* io_pgetevents 292, rseq 293 */
};
#else
#error "floor_exec knows the system call tables of x86_64 and aarch64 only"
#endif

#define GROWTH_ROWS (sizeof kGrowth / sizeof kGrowth[0])

static void usage(void) {
  fprintf(stderr,
          "usage: floor_exec [--no-sock-diag] FLOOR COMMAND [ARG...]\n"
          "  FLOOR: a kernel version from %u.%u to %u.%u, or the highest call number to allow\n"
          "  --no-sock-diag: refuse netlink sockets of the sock_diag family (EPROTONOSUPPORT)\n",
          kGrowth[0].major, kGrowth[0].minor, kGrowth[GROWTH_ROWS - 1].major,
          kGrowth[GROWTH_ROWS - 1].minor - 1);
}

/* Reads a whole decimal number of at most 9 digits; -1 when text is not one. */
static long parse_number(const char* text, const char** end) {
  long v = 0;
  int digits = 0;
  while (*text >= '0' && *text <= '9' && digits < 9) {
    v = v * 10 + (*text - '0');
    ++text;
    ++digits;
  }
  *end = text;
  return digits == 0 ? -1 : v;
}

/* Whether release major.minor came before the row's release. */
static int release_before(long major, long minor, const struct growth* g) {
  return major < (long)g->major || (major == (long)g->major && minor < (long)g->minor);
}

/* The highest call number the floor allows, or -1 (with a message) when it cannot be had. */
static long floor_max_nr(const char* floor) {
  const char* end;
  long major = parse_number(floor, &end);
  if (major >= 0 && *end == '\0') return major; /* a plain number */
  if (major < 0 || *end != '.') {
    fprintf(stderr, "floor_exec: %s: not a kernel version or a call number\n", floor);
    return -1;
  }
  long minor = parse_number(end + 1, &end);
  if (minor < 0 || *end != '\0') {
    fprintf(stderr, "floor_exec: %s: not a kernel version or a call number\n", floor);
    return -1;
  }
  const struct growth* oldest = &kGrowth[0];
  const struct growth* newest = &kGrowth[GROWTH_ROWS - 1];
  /* Below the first row the table does not say what was there; from the last row on the
   * numbers stop being contiguous. */
  if (release_before(major, minor, oldest) || !release_before(major, minor, newest)) {
    fprintf(stderr, "floor_exec: %s: no %s table for it (from %u.%u to %u.%u)\n", floor,
            FLOOR_ARCH_NAME, oldest->major, oldest->minor, newest->major, newest->minor - 1);
    return -1;
  }
  /* The last row at or before the floor; the floor ends where the next row begins. */
  size_t row = 0;
  while (!release_before(major, minor, &kGrowth[row + 1])) ++row;
  return (long)kGrowth[row + 1].first - 1;
}

/* The low 32 bits of argument i (both architectures are little-endian). */
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + (i) * sizeof(__u64))

static int install_filter(unsigned max_nr, int no_sock_diag) {
  struct sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FLOOR_ARCH, 1, 0),
      /* Kernels before 4.14 do not know this action and kill the calling thread on it. */
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef FLOOR_X32_BIT
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, FLOOR_X32_BIT, 8, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
      /* Unsigned: a negative number (-1, a skipped call) counts as above the floor too. */
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, max_nr, 7, 0),
      /* 6: socket(AF_NETLINK, *, NETLINK_SOCK_DIAG) is refused; replaced by a jump to the
       * allow below when sock_diag stays. */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG_LOW(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARG_LOW(2)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPROTONOSUPPORT & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
  };
  if (!no_sock_diag) prog[6] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0);
  struct sock_fprog fprog = {.len = sizeof prog / sizeof prog[0], .filter = prog};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "floor_exec: prctl(PR_SET_NO_NEW_PRIVS): %s\n", strerror(errno));
    return -1;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0) != 0) {
    fprintf(stderr, "floor_exec: prctl(PR_SET_SECCOMP): %s\n", strerror(errno));
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  int no_sock_diag = argc > 1 && strcmp(argv[1], "--no-sock-diag") == 0;
  argv += no_sock_diag;
  argc -= no_sock_diag;
  if (argc < 3) {
    usage();
    return 2;
  }
  long max_nr = floor_max_nr(argv[1]);
  if (max_nr < 0) {
    usage();
    return 2;
  }
  if (install_filter((unsigned)max_nr, no_sock_diag) != 0) return 126;
  execvp(argv[2], argv + 2);
  int err = errno;
  fprintf(stderr, "floor_exec: %s: %s\n", argv[2], strerror(err));
  return err == ENOENT ? 127 : 126;
}
