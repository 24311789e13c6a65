#include "tools/hostctl/control/socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace hostagent::hostctl {
namespace {

constexpr char kSocketName[] = "hostctl.sock";

std::string FallbackDir() {
  return "/tmp/hostctl-" + std::to_string(getuid());
}

Result<sockaddr_un> UnixAddress(const std::string& path) {
  Result<sockaddr_un> out;
  out.value.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(out.value.sun_path)) {
    out.err = Error("control socket path \"" + path + "\" must have 1 to " +
                    std::to_string(sizeof(out.value.sun_path) - 1) + " bytes");
    return out;
  }
  std::memcpy(out.value.sun_path, path.data(), path.size());
  out.value.sun_path[path.size()] = '\0';
  return out;
}

// A private directory of this user: not a link, ours, no access for others.
Error CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return ErrnoError(dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  if (st.st_uid != getuid()) return Error(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0) return Error(dir + " is open to other users (mode must be 0700)");
  return Error();
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error CheckControlPath(const std::string& path) {
  const std::string dir = DirName(path);
  const uid_t me = getuid();
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error(dir + " does not exist", ErrorKind::kNotExist);
    return ErrnoError(dir, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error("control socket directory " + dir + " is a symbolic link; refusing it");
  }
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  const uid_t dirOwner = st.st_uid;
  if (dirOwner != 0 && dirOwner != me) {
    // Another user's directory is trusted only where root put it: in a directory of root's that
    // nobody else can write to (as /run/hostctl, made for the service by systemd).
    struct stat parent {};
    const std::string up = DirName(dir);
    const bool byRoot = lstat(up.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
                        parent.st_uid == 0 && (parent.st_mode & 022) == 0;
    if (!byRoot) {
      return Error("control socket directory " + dir + " belongs to uid " +
                   std::to_string(dirOwner) + ", neither root nor uid " + std::to_string(me) +
                   "; refusing it");
    }
  }
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return ErrnoError(path, errno);
  }
  if (S_ISLNK(st.st_mode))
    return Error("control socket " + path + " is a symbolic link; refusing it");
  if (st.st_uid != 0 && st.st_uid != me && st.st_uid != dirOwner) {
    return Error("control socket " + path + " belongs to uid " + std::to_string(st.st_uid) +
                 ", not to root, uid " + std::to_string(me) + " or the owner of " + dir +
                 "; refusing it");
  }
  return Error();
}

bool ControlPeerAllowed(uid_t hubUid, std::optional<gid_t> group, uid_t peerUid, gid_t peerGid,
                        const std::vector<gid_t>& peerGroups) {
  if (peerUid == hubUid || peerUid == 0) return true;
  if (!group) return false;
  return peerGid == *group ||
         std::find(peerGroups.begin(), peerGroups.end(), *group) != peerGroups.end();
}

std::vector<gid_t> PeerGroups(int fd) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 3; attempt++) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    // ERANGE: the kernel says how much room the list needs (at most NGROUPS_MAX entries).
    if (errno != ERANGE || len / sizeof(gid_t) > 65536) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

std::string DefaultControlPath() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + kSocketName;
  return FallbackDir() + "/" + kSocketName;
}

Error PrepareControlDir(const std::string& path) {
  const std::string dir = FallbackDir();
  if (path != dir + "/" + kSocketName) return Error();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError(dir, errno);
  return CheckPrivateDir(dir);
}

Result<int> DialControl(const std::string& path) {
  Result<int> out;
  out.value = -1;
  // A default path under /tmp is only trusted in a directory of our own.
  if (path == FallbackDir() + "/" + kSocketName) {
    if (Error e = CheckPrivateDir(FallbackDir())) {
      out.err = Error(e.message(), ErrorKind::kNotExist);
      return out;
    }
  }
  if (Error e = CheckControlPath(path)) {
    out.err = e;
    return out;
  }
  auto addr = UnixAddress(path);
  if (!addr.ok()) {
    out.err = addr.err;
    return out;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.err = ErrnoError("socket", errno);
    return out;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr.value), sizeof addr.value) != 0) {
    int e = errno;
    close(fd);
    // A directory or a file where the socket should be is told as such, not as a refusal.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      out.err = Error(path + (S_ISDIR(st.st_mode) ? " is a directory" : " is not a socket") +
                      ", not a serve's control socket");
      return out;
    }
    out.err = ErrnoError(path, e);
    if (e == ECONNREFUSED || e == ENOENT) out.err = Error(out.err.message(), ErrorKind::kNotExist);
    return out;
  }
  out.value = fd;
  return out;
}

Result<std::unique_ptr<ControlSocket>> ControlSocket::Claim(const std::string& path,
                                                            std::optional<gid_t> group) {
  Result<std::unique_ptr<ControlSocket>> out;
  auto fail = [&](Error e) {
    out.err = e;
    return std::move(out);
  };
  if (Error e = PrepareControlDir(path)) return fail(e.Wrap("control socket directory: "));
  if (Error e = CheckControlPath(path)) return fail(e);
  auto addr = UnixAddress(path);
  if (!addr.ok()) return fail(addr.err);

  std::unique_ptr<ControlSocket> s(new ControlSocket());
  s->path_ = path;
  s->group_ = group;
  // The lock settles a race between two serves started at once; the probe below catches a
  // serve that runs without it.
  const std::string lockPath = path + ".lock";
  s->lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  s->madeLock_ = s->lockFd_ >= 0;
  if (s->lockFd_ < 0 && errno == EEXIST) {
    s->lockFd_ = open(lockPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (s->lockFd_ < 0) return fail(ErrnoError(lockPath, errno));
  if (flock(s->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Another serve holds it, so it is not ours to remove.
    s->madeLock_ = false;
    if (errno == EWOULDBLOCK) {
      return fail(Error("another hostctl serve is running on " + path));
    }
    return fail(ErrnoError(lockPath, errno));
  }
  // From here on a failure leaves the path as it was found.
  auto giveUp = [&](Error e) {
    s->Abandon();
    return fail(e);
  };

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return giveUp(Error(path + " exists and is not a socket"));
    auto probe = DialControl(path);
    if (probe.ok()) {
      close(probe.value);
      return giveUp(Error("something already answers on " + path + "; not replacing it"));
    }
    if (!probe.err.Is(ErrorKind::kNotExist)) return giveUp(probe.err.Wrap("probing: "));
    // Nobody listens: a socket left by a serve that did not stop cleanly.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return giveUp(ErrnoError(path, errno));
  } else if (errno != ENOENT) {
    return giveUp(ErrnoError(path, errno));
  }

  s->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->fd_ < 0) return giveUp(ErrnoError("socket", errno));
  // Only this user may connect: the socket is created without group or other access.
  mode_t old = umask(0177);
  int rc = bind(s->fd_, reinterpret_cast<const sockaddr*>(&addr.value), sizeof addr.value);
  int bindErr = errno;
  umask(old);
  if (rc != 0) return giveUp(ErrnoError("bind " + path, bindErr));
  s->bound_ = true;
  // With a control group its members may connect too; the peer check still picks who is served.
  if (group && chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
    Error e = ErrnoError(
        "control socket " + path + ": cannot give it to group " + std::to_string(*group), errno);
    return giveUp(e);
  }
  if (chmod(path.c_str(), group ? 0660 : 0600) != 0 || listen(s->fd_, 64) != 0) {
    Error e = ErrnoError(path, errno);
    return giveUp(e);
  }
  out.value = std::move(s);
  return out;
}

void ControlSocket::Close() {
  if (fd_ < 0) return;
  // Only the file this serve bound is removed, never one it found there.
  if (bound_) unlink(path_.c_str());
  close(fd_);
  fd_ = -1;
}

void ControlSocket::Abandon() {
  Close();
  // Unlinked while still locked: a serve that opened it meanwhile finds it held and stops.
  if (madeLock_) unlink((path_ + ".lock").c_str());
  madeLock_ = false;
}

ControlSocket::~ControlSocket() {
  Close();
  if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace hostagent::hostctl
