#include "tools/hostctl/cli.h"

#ifdef HOSTCTL_STATIC_BUILD
#include <nss.h>

#include <cstdio>
#endif

int main(int argc, char** argv) {
#ifdef HOSTCTL_STATIC_BUILD
  // A static C library still loads any host lookup source that nsswitch.conf names beyond files
  // and dns as a module of the host's own, different C library: keep to the built-in two,
  // before any thread exists.
  if (__nss_configure_lookup("hosts", "files dns") != 0) {
    std::fputs("hostctl: cannot limit host lookups to files and dns\n", stderr);
    return 1;
  }
#endif
  return hostagent::hostctl::Main(argc, argv);
}
