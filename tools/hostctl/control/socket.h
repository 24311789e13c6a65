// The serve's local control socket: where it lives, how the serve claims it (one serve per
// path, a socket left by a killed serve replaced), and how a client reaches it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

// The system hub's control socket (the service's runtime directory, group hostctl, 0750).
inline constexpr char kSystemControlPath[] = "/run/hostctl/control.sock";

// $XDG_RUNTIME_DIR/hostctl.sock; without XDG_RUNTIME_DIR, /tmp/hostctl-UID/hostctl.sock.
std::string DefaultControlPath();

// Checks a control socket path before it is dialled or bound, so that nobody can slip another
// socket in: neither its directory nor the socket may be a symbolic link; the directory must
// belong to root or to this user, or have been handed out by root (its parent is root's and
// writable by nobody else, as /run is); an existing socket must belong to root, to this user or
// to the directory's owner. The error names the path and what is wrong with it.
Error CheckControlPath(const std::string& path);

// Whether a control client with these credentials may use the hub of user `hubUid`: the same
// user, root, or, when the hub has a control group, a client whose primary or supplementary
// group is that group.
bool ControlPeerAllowed(uid_t hubUid, std::optional<gid_t> group, uid_t peerUid, gid_t peerGid,
                        const std::vector<gid_t>& peerGroups);

// The supplementary groups of the peer of the connected unix socket `fd` (SO_PEERGROUPS), as
// the kernel recorded them when it connected; empty if they cannot be read.
std::vector<gid_t> PeerGroups(int fd);

// Makes sure the directory of a default path under /tmp exists as a private directory of this
// user (mode 0700, not a link, owned by us); for any other path checks nothing.
Error PrepareControlDir(const std::string& path);

// The claimed control socket: listening, mode 0600 (0660 and of that group with a control group),
// a lock file "PATH.lock" held. The socket file is removed when this ends; the lock file stays
// for the next serve, unless this serve made it and gives up (Abandon, or a failed Claim).
class ControlSocket {
 public:
  // Fails when another serve holds the path, when something else answers on it, or when the
  // path is taken by a file that is not a socket. A socket that refuses connections (left by a
  // serve that was killed) is removed and bound anew.
  // A path that CheckControlPath refuses is refused here too. Members of `group`, when given,
  // may use the socket as well (see ControlPeerAllowed).
  static Result<std::unique_ptr<ControlSocket>> Claim(const std::string& path,
                                                      std::optional<gid_t> group = std::nullopt);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::optional<gid_t>& group() const { return group_; }
  // Stops listening and removes the socket file now.
  void Close();
  // For a serve that fails to start after the claim: Close, and the lock file is removed too
  // when this claim made it, while it is still held, so that no serve ever ran leaves nothing.
  void Abandon();

 private:
  ControlSocket() = default;
  std::string path_;
  std::optional<gid_t> group_;
  int fd_ = -1;
  bool bound_ = false;
  int lockFd_ = -1;
  bool madeLock_ = false;  // the lock file did not exist before this claim
};

// Connects to the serve at `path`: the connected socket, or an error (ECONNREFUSED and ENOENT
// both mean no serve runs there: kind kNotExist).
Result<int> DialControl(const std::string& path);

}  // namespace hostagent::hostctl
