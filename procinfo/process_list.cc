#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>

#include "procinfo/bounded_read.h"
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

// Above this many PIDs one listing of the root costs less than a probe of each PID: a probe of a
// PID that exists costs a stat and a read of its status table, while the listing reads a few
// hundred bytes per process of the host.
constexpr size_t kMostProbes = 512;

// The Tgid line comes fourth in the status table; this much of the table holds it.
constexpr size_t kTgidPrefix = size_t{4} << 10;

// Sorted, without repeats, without PIDs of 0 or below.
void Normalize(std::vector<int32_t>& pids) {
  std::erase_if(pids, [](int32_t pid) { return pid <= 0; });
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
}

// Whether the entry of pid, already examined, is a process rather than a thread of another
// one. Only a status table that reads and names another thread group tells a thread; a table
// that cannot be read or parsed leaves the entry to be listed, as the listing would list it.
bool IsProcessEntry(const std::string& root, int32_t pid) {
  Result<std::string> status =
      ReadFilePrefix(JoinPath(root, std::to_string(pid), "status"), kTgidPrefix);
  if (!status.ok()) return true;
  std::optional<int32_t> tgid = StatusTgid(status.value);
  return !tgid || *tgid == pid;
}

// Opens the root as the listing does, so that a root that cannot be listed fails the same way.
Result<int> OpenRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {-1, ErrnoError("open " + root, errno)};
  return {fd, {}};
}

// Tells the session that its records are these alone, so that it keeps no other process's
// sockets.
void ListOnlyRecords(const std::vector<std::shared_ptr<Process>>& records,
                     const std::shared_ptr<ScanSession>& session) {
  if (!session) return;
  std::vector<int32_t> pids;
  pids.reserve(records.size());
  for (const auto& p : records) pids.push_back(p->Pid());
  session->ListOnly(std::move(pids));
}

// A record for each PID whose entry can be examined, with its create time read.
std::vector<std::shared_ptr<Process>> Records(const std::string& root,
                                              const std::vector<int32_t>& pids, bool checkThreads,
                                              const std::shared_ptr<ScanSession>& session) {
  std::vector<std::shared_ptr<Process>> out;
  out.reserve(pids.size());
  for (int32_t pid : pids) {
    struct stat st;
    if (::stat(JoinPath(root, std::to_string(pid)).c_str(), &st) != 0) continue;
    if (checkThreads && !IsProcessEntry(root, pid)) continue;
    auto p = std::make_shared<Process>(pid, session);
    p->CreateTime();  // fills the cache; a failure leaves it at 0
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

Result<std::vector<int32_t>> ProcessIds() {
  Result<std::vector<int32_t>> pids = ReadPids(ProcRoot());
  if (!pids.ok()) return pids;
  std::vector<int32_t>& list = pids.value;
  std::sort(list.begin(), list.end());
  // Entries such as "07" and "7" name one process; it is listed once.
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return pids;
}

Result<std::vector<std::shared_ptr<Process>>> Processes(std::shared_ptr<ScanSession> session) {
  Result<std::vector<std::shared_ptr<Process>>> r;
  std::string root = ProcRoot();
  Result<std::vector<int32_t>> pids = ProcessIds();
  if (!pids.ok()) {
    r.err = pids.err;
    return r;
  }
  r.value = Records(root, pids.value, false, session);
  return r;
}

Result<std::vector<std::shared_ptr<Process>>> ProcessesByPid(std::vector<int32_t> pids,
                                                             std::shared_ptr<ScanSession> session) {
  Result<std::vector<std::shared_ptr<Process>>> r;
  const std::string root = ProcRoot();
  Normalize(pids);
  if (pids.size() > kMostProbes) {
    // The listing's own PIDs, kept where asked for.
    Result<std::vector<int32_t>> listed = ReadPids(root);
    if (!listed.ok()) {
      r.err = listed.err;
      return r;
    }
    Normalize(listed.value);
    std::vector<int32_t> both;
    std::set_intersection(listed.value.begin(), listed.value.end(), pids.begin(), pids.end(),
                          std::back_inserter(both));
    r.value = Records(root, both, true, session);
    ListOnlyRecords(r.value, session);
    return r;
  }
  Result<int> fd = OpenRoot(root);
  if (!fd.ok()) {
    r.err = fd.err;
    return r;
  }
  ::close(fd.value);
  r.value = Records(root, pids, true, session);
  ListOnlyRecords(r.value, session);
  return r;
}

}  // namespace hostagent::procinfo
