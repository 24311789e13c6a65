// The serve's local control socket: where it lives, how the serve claims it (one serve per
// path, a socket left by a killed serve replaced), and how a client reaches it.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/error.h"

namespace hostagent::hostctl {

// $XDG_RUNTIME_DIR/hostctl.sock; without XDG_RUNTIME_DIR, /tmp/hostctl-UID/hostctl.sock.
std::string DefaultControlPath();

// Makes sure the directory of a default path under /tmp exists as a private directory of this
// user (mode 0700, not a link, owned by us); for any other path checks nothing.
Error PrepareControlDir(const std::string& path);

// The claimed control socket: listening, mode 0600, a lock file "PATH.lock" held. The socket
// file is removed when this ends; the lock file stays for the next serve.
class ControlSocket {
 public:
  // Fails when another serve holds the path, when something else answers on it, or when the
  // path is taken by a file that is not a socket. A socket that refuses connections (left by a
  // serve that was killed) is removed and bound anew.
  static Result<std::unique_ptr<ControlSocket>> Claim(const std::string& path);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Stops listening and removes the socket file now.
  void Close();

 private:
  ControlSocket() = default;
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  int lockFd_ = -1;
};

// Connects to the serve at `path`: the connected socket, or an error (ECONNREFUSED and ENOENT
// both mean no serve runs there: kind kNotExist).
Result<int> DialControl(const std::string& path);

}  // namespace hostagent::hostctl
