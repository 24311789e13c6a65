// connholder N: starts two child processes joined by N TCP connections over 127.0.0.1 (see
// ConnectionHolder in holders.h), prints "ready N HOLDER PEER" (their PIDs) once both hold
// their ends, and keeps them until its standard input closes. The children die with it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/holders.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: connholder N\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || n == 0 || n > 1000000) {
    std::fprintf(stderr, "connholder: bad count %s\n", argv[1]);
    return 2;
  }
  hostagent::bench::ConnectionHolder conns;
  std::string err = conns.Start(n);
  if (!err.empty()) {
    std::fprintf(stderr, "connholder: %s\n", err.c_str());
    return 1;
  }
  std::printf("ready %lu %d %d\n", n, static_cast<int>(conns.holder()),
              static_cast<int>(conns.peer()));
  std::fflush(stdout);
  char buf[256];
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  return 0;
}
