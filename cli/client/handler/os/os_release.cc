#include "cli/client/handler/os/os_release.h"

#include <cstddef>
#include <optional>

#include "pkg/text/ascii.h"
#include "procinfo/root.h"

namespace hostagent::handler {
namespace {

// The value text after '=' unquoted, or nullopt when a quote is left open.
std::optional<std::string> Unquote(std::string_view v) {
  std::string out;
  // Length of `out` up to its last byte that is not unquoted white space, so that white space
  // after the value is dropped while quoted or escaped white space stays.
  size_t solid = 0;
  size_t i = 0;
  while (i < v.size() && text::IsSpace(v[i])) i++;
  while (i < v.size()) {
    const char c = v[i];
    if (c == '"') {
      size_t j = i + 1;
      for (;; j++) {
        if (j >= v.size()) return std::nullopt;
        if (v[j] == '"') break;
        if (v[j] == '\\' && j + 1 < v.size()) {
          const char next = v[j + 1];
          if (next == '"' || next == '\\' || next == '$' || next == '`') {
            out += next;
            j++;
            continue;
          }
        }
        out += v[j];
      }
      i = j + 1;
      solid = out.size();
    } else if (c == '\'') {
      const size_t close = v.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(v.substr(i + 1, close - i - 1));
      i = close + 1;
      solid = out.size();
    } else if (c == '\\') {
      // A backslash at the very end escapes nothing and is dropped.
      if (i + 1 < v.size()) out += v[i + 1];
      i += 2;
      solid = out.size();
    } else {
      out += c;
      i++;
      if (!text::IsSpace(c)) solid = out.size();
    }
  }
  out.resize(solid);
  return out;
}

}  // namespace

std::string OsReleaseValue(std::string_view text, std::string_view key) {
  std::string value;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    while (!line.empty() && text::IsSpace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    // The last assignment stands, as in a shell; a malformed one leaves nothing.
    value = Unquote(line.substr(eq + 1)).value_or("");
  }
  return value;
}

std::string FallbackOsReleasePath(std::string_view etcRoot) {
  while (etcRoot.size() > 1 && etcRoot.back() == '/') etcRoot.remove_suffix(1);
  const size_t slash = etcRoot.rfind('/');
  // A relative root without a "/" lies in the working folder; "/etc" and "/" lie in "/", which
  // JoinPath writes for an empty root.
  const std::string_view parent = slash == std::string_view::npos ? "." : etcRoot.substr(0, slash);
  return procinfo::JoinPath(parent, "usr", "lib", "os-release");
}

}  // namespace hostagent::handler
