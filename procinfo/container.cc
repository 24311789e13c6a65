#include "procinfo/container.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "procinfo/bounded_read.h"
#include "procinfo/proc_parse.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

// environ, cgroup and os-release are small; anything larger is read only this far.
constexpr size_t kProbeFileMax = size_t{256} << 10;

std::shared_mutex verdictMu;
std::optional<bool> verdict;  // guarded by verdictMu

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool DetectContainerGuest(const std::string& procRoot, const std::string& etcRoot,
                          const std::string& lxcVersionPath) {
  bool guest = false;

  Result<std::string> environ = ReadFilePrefix(JoinPath(procRoot, "1", "environ"), kProbeFileMax);
  if (environ.ok() && environ.value.find("container=lxc") != std::string::npos) guest = true;

  Result<std::string> cgroup = ReadFilePrefix(JoinPath(procRoot, "self", "cgroup"), kProbeFileMax);
  if (cgroup.ok()) {
    // None of the words holds a newline, so a match in the text is a match in one of its lines.
    const std::string& text = cgroup.value;
    if (text.find("lxc") != std::string::npos || text.find("docker") != std::string::npos) {
      guest = true;
    } else if (text.find("machine-rkt") != std::string::npos || Exists(lxcVersionPath)) {
      guest = false;
    }
  }

  Result<std::string> osRelease = ReadFilePrefix(JoinPath(etcRoot, "os-release"), kProbeFileMax);
  if (osRelease.ok() && ParseOsReleaseID(osRelease.value) == "coreos") guest = false;

  return guest;
}

bool IsContainerGuest() {
  {
    std::shared_lock lock(verdictMu);
    if (verdict.has_value()) return *verdict;
  }
  // Checked without the lock; a check that races with another keeps its own answer for this
  // call, and only the first one stored counts from then on.
  bool mine = DetectContainerGuest(ProcRoot(), EtcRoot(), kLxcVersionPath);
  std::unique_lock lock(verdictMu);
  if (!verdict.has_value()) verdict = mine;
  return mine;
}

void ResetContainerVerdictForTest() {
  std::unique_lock lock(verdictMu);
  verdict.reset();
}

}  // namespace hostagent::procinfo
