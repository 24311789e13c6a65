/*
 * Fixes the process's host lookup order through glibc and reports a refusal as an Error.
 */
#include "cli/client/main/host_lookup.h"

#include <nss.h>

namespace hostagent::agent {

Error KeepHostLookupsBuiltIn() {
  if (__nss_configure_lookup("hosts", "files dns") != 0) {
    return Error("cannot limit host lookups to files and dns");
  }
  return Error();
}

}  // namespace hostagent::agent
