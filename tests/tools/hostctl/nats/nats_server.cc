/*
 * Runs nats-server as a child process on a loopback port, with its config and log in a temporary
 * directory. The port is chosen once, at construction, so Stop followed by Start brings the server
 * back at the same URL. A positive pid_ marks a child still to be signalled and reaped.
 */
#include "tests/tools/hostctl/nats/nats_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/loopback.h"

namespace hostagent::nats {

NatsServer::NatsServer(std::string extra) : extra_(std::move(extra)) {
  port_ = support::UnusedPort();
}

NatsServer::~NatsServer() {
  Stop();
}

std::string NatsServer::Binary() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

std::string NatsServer::Url(const std::string& scheme, const std::string& creds) const {
  return scheme + "://" + (creds.empty() ? "" : creds + "@") + "127.0.0.1:" + std::to_string(port_);
}

bool NatsServer::Start() {
  if (pid_ > 0) return true;
  const std::string conf = dir_.path() + "/server.conf";
  {
    // The inner scope closes the file, so the config is flushed before the child reads it.
    std::ofstream f(conf);
    f << "listen: 127.0.0.1:" << port_ << "\n" << extra_ << "\n";
  }
  const std::string bin = Binary();
  if (bin.empty()) return false;
  const std::string log = dir_.path() + "/server.log";
  pid_ = fork();
  if (pid_ == 0) {
    execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), "-l", log.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec failed; _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  if (pid_ < 0) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int fd = support::DialLoopback(port_);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    int status = 0;
    // The child died before listening and is now reaped, so pid_ is cleared to keep Stop from
    // signalling a reused pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void NatsServer::Stop() {
  if (pid_ <= 0) return;
  // SIGKILL also ends a child that Pause has stopped.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace hostagent::nats

namespace hostagent::nats {

void NatsServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void NatsServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace hostagent::nats
