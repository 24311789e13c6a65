/*
 * Probes a fixed list of certificate bundle paths in order; stat follows symbolic links, so a link
 * to a readable regular file counts too.
 */
#include "pkg/tls/trust_store.h"

#include <sys/stat.h>
#include <unistd.h>

namespace hostagent::tls {

std::string FindSystemBundle(std::string_view root) {
  for (std::string_view bundle : kSystemBundles) {
    std::string path = std::string(root) + std::string(bundle);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(path.c_str(), R_OK) == 0) {
      return path;
    }
  }
  return {};
}

}  // namespace hostagent::tls
