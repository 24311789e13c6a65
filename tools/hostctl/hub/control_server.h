// The hub's control clients on the local socket: one request each ("agents", "call" or
// "watch"), read whole within a deadline, answered without ever blocking the loop. The agents
// listed and the calls fanned out are the hub's (ControlHost); this server holds the clients,
// their output and the watchers' events. Each client is known by a serial of the loop: a call's
// answer for a client gone since finds nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/hostctl/hub/conns.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/hub/event_loop.h"
#include "tools/hostctl/hub/limits.h"

namespace hostagent::hostctl {

// What the control server asks of the hub.
class ControlHost {
 public:
  virtual std::vector<AgentInfo> knownAgents() = 0;
  // Starts the fan-out of a "call" request (which may end the client's connection).
  virtual void startCall(ControlConn& c, const rpc::RPCRequest& req) = 0;
  // Forgets a fan-out whose client has gone: the agents' late replies are dropped.
  virtual void dropCall(uint64_t call) = 0;
  // Connections held besides the control clients, counted with them against --max-conns.
  virtual size_t otherConnections() const = 0;

 protected:
  ~ControlHost() = default;
};

class ControlServer {
 public:
  ControlServer(EventLoop& loop, ControlHost& host, const HubLimits& limits, ControlSocket& socket);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes the clients waiting on the socket. Out of descriptors, the socket is left unwatched
  // until the loop's next sweep: the client waits rather than being dropped.
  void Accept();
  void Events(uint64_t serial, uint32_t events);
  // The client of `serial`; null once it has gone.
  ControlConn* Find(uint64_t serial);
  size_t size() const { return conns_.size(); }
  bool HasWatchers() const { return !watchers_.empty(); }

  // Each of these may end the client's connection (`c` is then gone).
  void Send(ControlConn& c, const rpc::OutgoingMessage& m);
  void Close(uint64_t serial, const std::string& reason);
  // Queues an event for every watcher, within each one's bound (past it, dropped and counted).
  void Publish(const WatchEvent& e);
  // Drops the clients past their deadlines.
  void Sweep(Clock::time_point t);
  // Closes every client, at shutdown.
  void CloseAll();

 private:
  void admit(int fd);
  void request(ControlConn& c, rpc::RPCRequest req);
  void flush(ControlConn& c);
  void pumpWatch(ControlConn& c);

  EventLoop& loop_;
  ControlHost& host_;
  const HubLimits& limits_;
  ControlSocket& socket_;
  std::map<uint64_t, std::unique_ptr<ControlConn>> conns_;
  size_t refused_ = 0;  // of conns_, those told that the serve is busy
  std::vector<uint64_t> watchers_;
  char buf_[64 * 1024];
};

}  // namespace hostagent::hostctl
