#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "procinfo/proc_parse.h"
#include "procinfo/process.h"
#include "procinfo/root.h"

namespace hostagent::procinfo {
namespace {

// The PIDs named by the entries of the root, unsorted; non-numeric entries are left out.
Result<std::vector<int32_t>> ReadPids(const std::string& root) {
  Result<std::vector<int32_t>> r;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    r.err = ErrnoError("open " + root, errno);
    return r;
  }
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        r.err = ErrnoError("readdirent " + root, errno);
        r.value.clear();
      }
      break;
    }
    int32_t pid;
    if (ParseInt32(std::string_view(ent->d_name), &pid)) r.value.push_back(pid);
  }
  ::closedir(dir);
  return r;
}

}  // namespace

Result<std::vector<std::shared_ptr<Process>>> Processes(std::shared_ptr<ScanSession> session) {
  Result<std::vector<std::shared_ptr<Process>>> r;
  std::string root = ProcRoot();
  Result<std::vector<int32_t>> pids = ReadPids(root);
  if (!pids.ok()) {
    r.err = pids.err;
    return r;
  }
  std::vector<int32_t>& list = pids.value;
  std::sort(list.begin(), list.end());
  // Entries such as "07" and "7" name one process; it is listed once.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  r.value.reserve(list.size());
  for (int32_t pid : list) {
    struct stat st;
    if (::stat(JoinPath(root, std::to_string(pid)).c_str(), &st) != 0) continue;
    auto p = std::make_shared<Process>(pid, session);
    p->CreateTime();  // fills the cache; a failure leaves it at 0
    r.value.push_back(std::move(p));
  }
  return r;
}

}  // namespace hostagent::procinfo
