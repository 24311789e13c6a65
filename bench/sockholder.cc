// sockholder N: starts N child processes that each hold a TCP listener, a UDP socket and a
// Unix-domain socket (see holders.h), prints "ready N" once all of them are, and keeps them
// until its standard input closes. The children die with it in any case.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/holders.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sockholder N\n");
    return 2;
  }
  char* end = nullptr;
  unsigned long n = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || n > 100000) {
    std::fprintf(stderr, "sockholder: bad count %s\n", argv[1]);
    return 2;
  }
  hostagent::bench::RaiseFileLimit();
  hostagent::bench::SocketHolders holders;
  std::string err = holders.Resize(n);
  if (!err.empty()) {
    std::fprintf(stderr, "sockholder: %s\n", err.c_str());
    return 1;
  }
  std::printf("ready %zu\n", holders.size());
  std::fflush(stdout);
  char buf[256];
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
  return 0;
}
