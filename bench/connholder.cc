// connholder N: starts two child processes joined by N TCP connections over 127.0.0.1 (see
// ConnectionHolder in holders.h), prints "ready N HOLDER PEER" (their PIDs) once both hold
// their ends, and keeps them until its standard input closes. The children die with it.
#include <cstdio>
#include <string>

#include "bench/holders.h"

int main(int argc, char** argv) {
  unsigned long n = 0;
  if (!hostagent::bench::ParseCount(argc, argv, "connholder", 1, 1000000, &n)) return 2;
  hostagent::bench::ConnectionHolder conns;
  std::string err = conns.Start(n);
  if (!err.empty()) {
    std::fprintf(stderr, "connholder: %s\n", err.c_str());
    return 1;
  }
  std::printf("ready %lu %d %d\n", n, static_cast<int>(conns.holder()),
              static_cast<int>(conns.peer()));
  std::fflush(stdout);
  hostagent::bench::WaitForStdinClose();
  return 0;
}
