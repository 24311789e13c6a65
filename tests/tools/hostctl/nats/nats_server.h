// A real nats-server for the tests: started on a free loopback port with a configuration
// written to a temporary folder, stopped and started again on the same port at will.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace hostagent::nats {

class NatsServer {
 public:
  // `extra` goes into the configuration after the listen address, e.g.
  // "authorization { user: a, password: b }". Start() must be called.
  explicit NatsServer(std::string extra = "");
  ~NatsServer();

  // Where the server program is; empty when it is not installed (the cases then skip).
  static std::string Binary();

  // Starts the server and waits (up to 10 s) until it accepts connections.
  bool Start();
  void Stop();
  // Freezes the server (SIGSTOP) and lets it go on (SIGCONT): a server that no longer answers.
  void Pause();
  void Resume();
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& scheme = "nats", const std::string& creds = "") const;
  const std::string& Dir() const { return dir_.path(); }

 private:
  support::TempDir dir_{"ha_nats"};
  std::string extra_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace hostagent::nats
