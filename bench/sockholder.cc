// sockholder N: starts N child processes that each hold a TCP listener, a UDP socket and a
// Unix-domain socket (see holders.h), prints "ready N" once all of them are, and keeps them
// until its standard input closes. The children die with it in any case.
#include <cstdio>
#include <string>

#include "bench/holders.h"

int main(int argc, char** argv) {
  unsigned long n = 0;
  if (!hostagent::bench::ParseCount(argc, argv, "sockholder", 0, 100000, &n)) return 2;
  hostagent::bench::RaiseFileLimit();
  hostagent::bench::SocketHolders holders;
  std::string err = holders.Resize(n);
  if (!err.empty()) {
    std::fprintf(stderr, "sockholder: %s\n", err.c_str());
    return 1;
  }
  std::printf("ready %zu\n", holders.size());
  std::fflush(stdout);
  hostagent::bench::WaitForStdinClose();
  return 0;
}
