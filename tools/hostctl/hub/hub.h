// The hub behind `hostctl serve`: one loop thread, one epoll set, every connection in it, and
// two decoding threads that take agents' large answers off the loop (worker_pool.h). Agents dial
// in and are held, known by an id; control clients on the local socket list them, fan calls out
// to them (answers streamed back as they come) and watch their events. A connection that breaks
// a limit is closed and logged; nothing a peer sends ends the process.
//
// Its parts: the epoll set, its serials and the accept path (event_loop.h); the control
// socket's clients (control_server.h) and the web console's (web_server.h), and the calls fanned
// out to agents (fan_outs.h), each asking the hub through a narrow interface; who the links are
// (agent_registry.h); and here, the agents' links, where each answer goes, and the fleet
// through NATS.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/tls/server.h"
#include "tools/hostctl/control/socket.h"
#include "tools/hostctl/fleet/protocol.h"
#include "tools/hostctl/fleet/recent_hubs.h"
#include "tools/hostctl/hub/agent_message.h"
#include "tools/hostctl/hub/agent_registry.h"
#include "tools/hostctl/hub/conns.h"
#include "tools/hostctl/hub/control_server.h"
#include "tools/hostctl/hub/event_loop.h"
#include "tools/hostctl/hub/fan_outs.h"
#include "tools/hostctl/hub/limits.h"
#include "tools/hostctl/hub/lost_rows.h"
#include "tools/hostctl/hub/web_server.h"
#include "tools/hostctl/hub/worker_pool.h"
#include "tools/hostctl/link/interrupt.h"
#include "tools/hostctl/link/listener.h"
#include "tools/hostctl/nats/client.h"

namespace hostagent::hostctl {

// A fleet of hubs through NATS (see fleet/protocol.h): with `nats` set the hub announces itself
// every `announceEvery` and answers the consoles' fleet requests for the agents it holds.
struct FleetOptions {
  std::optional<nats::Options> nats;  // none: no fleet
  std::chrono::milliseconds announceEvery = std::chrono::seconds(5);
};

class Hub : private EventLoop, private ControlHost, private WebHost, private FanOutHost {
 public:
  // `tls`, when set, runs a server handshake on every agent connection, and on every web
  // connection (HTTPS) when `web` has a listener.
  Hub(const HubLimits& limits, Listener& listener, ControlSocket& control, std::ostream& log,
      Interrupt& interrupt, const tls::ServerContext* tls, const WebOptions& web = {},
      const FleetOptions& fleet = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Serves until the interrupt is raised, then closes every connection. The exit status.
  int Run();

 private:
  // --- the loop (hub.cc)
  // Opens the epoll set and watches the listeners; false (and logged) when it cannot serve.
  bool start();
  void dispatch(const epoll_event& ev);
  // dispatch, where running out of memory costs only the connection that needed it.
  void dispatchGuarded(const epoll_event& ev);
  void acceptAgents(uint64_t index);
  void admitAgent(Taken& c);
  void sweep();
  void shutdown();
  // --- connections waiting their turn to be asked who they are (turns.cc)
  // `a`, accepted past --max-unproven, waits until one from its address answers or goes.
  void queueAgent(AgentConn& a);
  bool waitsItsTurn(uint64_t serial) const;
  // `a` has answered its first request: its address may have one more unanswered.
  void answered(AgentConn& a);
  void turnFreed(const std::string& host);
  // Begins the hello of the waiting connections whose turn has come.
  void giveTurns();
  // With agents' TLS, starts the session on `a`'s socket (the handshake follows); the error
  // when it cannot start.
  Error startAgentTLS(AgentConn& a);
  // The TLS handshake, or the first requests.
  void beginHello(AgentConn& a);
  // --- agents (agents.cc)
  void agentEvents(AgentConn& a, uint32_t events);
  void agentHandshake(AgentConn& a);
  void agentRead(AgentConn& a);
  void agentFlush(AgentConn& a);
  void agentResponse(AgentConn& a, rpc::RPCResponse resp,
                     std::vector<json::MemberSpan> resultMembers, std::string room);
  void sendToAgent(AgentConn& a, const rpc::OutgoingMessage& m);
  void closeAgent(uint64_t serial, const std::string& reason);
  void account(AgentConn& a);
  // Asks a new connection who it is ("system.os_info" and "system.identity").
  void askWho(AgentConn& a);
  // Which events the loop waits for on the link: none to read while a message of it is being
  // decoded off the loop.
  void agentPoll(AgentConn& a);

  // --- agents' messages, large ones decoded off the loop (replies.cc)
  // Takes the link's whole messages while it is not paused; false when the link has ended.
  bool agentDrain(AgentConn& a);
  void agentBody(AgentConn& a, std::string body);
  void startDecode(AgentConn& a, std::string body);
  void decoded(uint64_t serial, uint64_t seq, Result<AgentMessage> m);
  // Starts the waiting messages that fit among the replies in flight now.
  void startWaiting();
  void agentMessage(AgentConn& a, AgentMessage m, bool charged);
  // Takes `bytes` from the agent's notification budget; false (and counted) when over it.
  bool chargeNotification(AgentConn& a, size_t bytes);
  // Reads again from the links whose quiet after a notification flood is over.
  void wakeQuiet(Clock::time_point t);
  // Fails every call awaiting `a` with `why`, then closes the link.
  void refuseAnswer(AgentConn& a, const std::string& why);
  int64_t callAgent(AgentConn& a, CallTag tag, const std::string& method,
                    const std::optional<std::string>& params);
  void forgetCall(AgentConn& a, int64_t id);

  // --- identity and the registry (identity.cc)
  void hostNameAnswer(AgentConn& a, const rpc::RPCResponse& resp);
  void identityAnswer(AgentConn& a, const rpc::RPCResponse& resp);
  void admit(AgentConn& a);
  void markConflicts(const std::string& id);
  // Lists a closed agent as lost, within the bounds of lost rows (the trim is logged).
  void lostRow(const AgentConn& a);
  std::string stateOf(const AgentConn& a, Clock::time_point t) const;
  std::vector<AgentInfo> knownAgents() override;
  size_t otherConnections() const override { return agents_.size(); }
  void publish(WatchEvent e);

  // --- calls fanned out (fan_outs.h; the hub's side in calls.cc)
  void startCall(ControlConn& c, const rpc::RPCRequest& req) override;
  void endCall(FanOut& f);
  std::optional<int64_t> askAgent(uint64_t agent, CallTag tag, const std::string& method,
                                  const std::optional<std::string>& params) override;
  void forgetAgentCall(uint64_t agent, int64_t id) override;
  void answered(uint64_t call, FanOut& f, Answer a) override;
  // The web server's and the control server's way to them.
  uint64_t newFanOut(FanOut::Sink sink, uint64_t client, std::string method,
                     std::optional<std::string> params, std::vector<AgentInfo> picked,
                     std::chrono::milliseconds timeout) override {
    return calls_.New(sink, client, std::move(method), std::move(params), std::move(picked),
                      timeout);
  }
  FanOut* findCall(uint64_t serial) override { return calls_.Find(serial); }
  void eraseCall(uint64_t serial) override { calls_.Erase(serial); }
  void sendFanOut(uint64_t serial) override { calls_.Send(serial); }
  void dropCall(uint64_t serial) override { calls_.Drop(serial); }

  // --- the fleet through NATS (fleet.cc)
  void startFleet();
  // Registers the NATS link's socket for what it wants now; after every call into the client.
  void fleetSync();
  void fleetEvents(uint32_t events);
  // Runs the client's timers and the announcement when due. Every call into the client is
  // followed by fleetSync, here, in fleetEvents and in fleetReply.
  void fleetTick();
  fleet::HubInfo fleetSelf() const;
  void fleetAnnouncement(const nats::Message& m);
  void fleetAgents(const nats::Message& m);
  void fleetCall(const nats::Message& m);
  // Publishes one reply to a console's inbox, in chunks when large; false when it could not.
  bool fleetReply(const std::string& to, const fleet::Reply& r);
  void fleetAnswer(const FanOut& f, const Answer& a);
  void endFleetCall(FanOut& f);
  void fleetDropped(std::string_view subject, std::string_view why);

  const HubLimits limits_;
  Listener& listener_;
  ControlSocket& control_;
  Interrupt& interrupt_;
  const tls::ServerContext* const tls_;

  bool stopping_ = false;
  char buf_[64 * 1024];

  std::map<uint64_t, std::unique_ptr<AgentConn>> agents_;  // by serial: connection order
  AgentRegistry registry_;                                 // who the links are
  std::vector<std::string> turnsDue_;  // hosts with a turn freed since giveTurns last ran
  uint64_t inputTotal_ = 0;

  ControlServer controls_;  // the control socket's clients
  WebServer web_;           // the web console's
  FanOuts calls_;           // the calls fanned out to agents

  Clock::time_point lastSweep_;

  // Large messages of agents decoded off the loop, and the bytes of those in flight.
  std::unique_ptr<WorkerPool> pool_;
  uint64_t decodingBytes_ = 0;
  std::deque<uint64_t> decodeQueue_;  // agents whose message waits for room, in arrival order
  std::vector<uint64_t> quiet_;       // agents not read for a while: over their notify budget

  const FleetOptions fleet_;
  std::unique_ptr<nats::Client> nats_;
  int natsFd_ = -1;  // the link's socket as registered; -1: none
  std::string hubID_;
  std::string hubName_;
  fleet::RecentHubs peers_;
  Clock::time_point nextAnnounce_;
  Clock::time_point lastEagerAnnounce_;
  uint64_t chunkSeq_ = 0;
  size_t fleetCalls_ = 0;  // fleet calls running
};

}  // namespace hostagent::hostctl
