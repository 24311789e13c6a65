/*
 * Supplies the directory roots, with a default for each, and builds paths under them by appending
 * one element at a time.
 */
#include "procinfo/root.h"

#include <cstdlib>

namespace hostagent::procinfo {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

// Strips the slashes on both sides of the seam before adding one, so "/proc/" and "/self" give
// "/proc/self"; an empty part leaves out untouched.
void Append(std::string& out, std::string_view part) {
  if (part.empty()) return;
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  out += '/';
  out += part;
}

}  // namespace

std::string ProcRoot() {
  return EnvOr("HOST_PROC", "/proc");
}
std::string EtcRoot() {
  return EnvOr("HOST_ETC", "/etc");
}

std::string JoinPath(std::string_view root, std::string_view a, std::string_view b,
                     std::string_view c) {
  std::string out = root.empty() ? std::string("/") : std::string(root);
  Append(out, a);
  Append(out, b);
  Append(out, c);
  return out;
}

}  // namespace hostagent::procinfo
