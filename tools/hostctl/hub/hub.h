// The hub behind `hostctl serve`: one thread, one epoll set, every connection in it. Agents dial
// in and are held, known by an id; control clients on the local socket list them, fan calls out
// to them (answers streamed back as they come) and watch their events. A connection that breaks
// a limit is closed and logged; nothing a peer sends ends the process.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/tls/server.h"
#include "tools/hostctl/hub/conns.h"
#include "tools/hostctl/hub/control_socket.h"
#include "tools/hostctl/hub/limits.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"

namespace hostagent::hostctl {

class Hub {
 public:
  // `tls`, when set, runs a server handshake on every agent connection.
  Hub(const HubLimits& limits, Listener& listener, ControlSocket& control, std::ostream& log,
      Interrupt& interrupt, const tls::ServerContext* tls);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Serves until the interrupt is raised, then closes every connection. The exit status.
  int Run();

 private:
  enum class Kind : uint64_t { kListener = 1, kControlListener, kInterrupt, kAgent, kControl };

  // --- the loop (hub.cc)
  bool watch(int fd, Kind kind, uint64_t serial, uint32_t events);
  void setOutput(int fd, Kind kind, uint64_t serial, bool* polling, bool want);
  void dispatch(const epoll_event& ev);
  void acceptAgents(int listenFd);
  void sweep();
  void shutdown();
  void logLine(std::string_view text);
  // Logs `text` unless a line of the same `key` went out within the last 10 s; the lines held
  // back are counted in the next one.
  void logLimited(const std::string& key, std::string_view text);
  int64_t now() const;  // seconds since the Unix epoch

  // --- agents (agents.cc)
  void agentEvents(AgentConn& a, uint32_t events);
  void agentHandshake(AgentConn& a);
  void agentRead(AgentConn& a);
  void agentFlush(AgentConn& a);
  void agentMessage(AgentConn& a, std::string body);
  void agentResponse(AgentConn& a, rpc::RPCResponse resp);
  void sendToAgent(AgentConn& a, const rpc::OutgoingMessage& m);
  void closeAgent(uint64_t serial, const std::string& reason);
  void account(AgentConn& a);
  // Asks a new connection who it is ("system.os_info" and "system.identity").
  void askWho(AgentConn& a);
  int64_t callAgent(AgentConn& a, CallTag tag, const std::string& method,
                    const std::optional<std::string>& params);
  void forgetCall(AgentConn& a, int64_t id);

  // --- identity and the registry (identity.cc)
  void hostNameAnswer(AgentConn& a, const rpc::RPCResponse& resp);
  void identityAnswer(AgentConn& a, const rpc::RPCResponse& resp);
  void admit(AgentConn& a);
  void markConflicts(const std::string& id);
  std::string stateOf(const AgentConn& a, Clock::time_point t) const;
  std::vector<AgentInfo> knownAgents();
  void publish(WatchEvent e);

  // --- control clients (control.cc)
  void acceptControl();
  void controlEvents(ControlConn& c, uint32_t events);
  void controlRequest(ControlConn& c, rpc::RPCRequest req);
  // Each of these may end the client's connection (`c` is then gone).
  void controlFlush(ControlConn& c);
  void sendToControl(ControlConn& c, const rpc::OutgoingMessage& m);
  void closeControl(uint64_t serial, const std::string& reason);
  void pumpWatch(ControlConn& c);

  // --- calls fanned out (calls.cc)
  void startCall(ControlConn& c, const rpc::RPCRequest& req);
  void deliver(uint64_t call, size_t index, Answer a);
  void expireCalls(Clock::time_point t);
  void endCall(FanOut& f);

  const HubLimits limits_;
  Listener& listener_;
  ControlSocket& control_;
  std::ostream& log_;
  Interrupt& interrupt_;
  const tls::ServerContext* const tls_;

  int epfd_ = -1;
  int spareFd_ = -1;  // given up to accept (and close) a connection when out of descriptors
  bool stopping_ = false;
  uint64_t nextSerial_ = 1;
  char buf_[64 * 1024];

  std::map<uint64_t, std::unique_ptr<AgentConn>> agents_;        // by serial: connection order
  std::unordered_map<std::string, std::vector<uint64_t>> byID_;  // held agents by id
  std::unordered_map<std::string, size_t> unproven_;  // connections not yet agents, by host
  std::deque<AgentInfo> lost_;                        // in the order they were lost
  size_t held_ = 0;
  uint64_t inputTotal_ = 0;

  std::map<uint64_t, std::unique_ptr<ControlConn>> controls_;
  size_t refused_ = 0;  // of controls_, those told that the serve is busy
  std::vector<uint64_t> watchers_;
  std::map<uint64_t, FanOut> calls_;

  struct Limited {
    Clock::time_point last;
    uint64_t held = 0;
  };
  std::unordered_map<std::string, Limited> limited_;
  Clock::time_point lastSweep_;
};

}  // namespace hostagent::hostctl
