// The usage text of `hostctl -h`.
#include <string>
#include <string_view>

#include "tools/hostctl/hub/control_protocol.h"
#include "tools/hostctl/limit_options.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {

std::string UsageText(std::string_view program) {
  std::string p(program);
  return "Usage: " + p +
         " [options] COMMAND [ARGS]\n"
         "\n"
         "Waits for one agent to dial in, sends it one request and prints the answer; or,\n"
         "while a serve runs, asks the agents it holds and prints each answer as it comes.\n"
         "\n"
         "Commands:\n"
         "  ping                         ask for an answer; prints it and the round trip\n"
         "  os-info                      host name, operating system, architecture, CPUs\n"
         "  scan SELECTORS               processes: CPU, memory, state and sockets\n"
         "      --pid N                  select the process N (repeatable)\n"
         "      --name FRAGMENT          start a rule: process names containing FRAGMENT\n"
         "                               (any letter case)\n"
         "      --arg KEYWORD            ...whose command line contains KEYWORD; alone,\n"
         "                               a rule on the command line only\n"
         "  sockets [FILTERS]            every socket with its real addresses and the\n"
         "                               processes that hold it, a row per holder\n"
         "      --listening              only listeners (and UDP sockets with no peer)\n"
         "      --port N                 local or remote port N (repeatable)\n"
         "      --state S                state S, e.g. LISTEN, ESTABLISHED (repeatable)\n"
         "      --proto P                tcp, tcp6, udp, udp6 or unix (repeatable)\n"
         "      --pid N                  held by the process N (repeatable)\n"
         "  who-listens PORT             sockets --listening --port PORT\n"
         "  watch                        print heartbeats, connects and disconnects until\n"
         "                               interrupted\n"
         "  call METHOD [PARAMS_JSON]    send any method with the given params\n"
         "  serve                        hold every agent that dials in and answer the\n"
         "                               commands above through a control socket\n"
         "  agents                       list the agents a running serve holds, with their\n"
         "                               id, state and ages\n"
         "\n"
         "Options:\n"
         "  --listen ADDR                address to listen on (default " +
         std::string(kDefaultListen) +
         ");\n"
         "                               given, the command listens itself, serve or not\n"
         "  --timeout DURATION           wait this long for an agent and for each answer\n"
         "                               (e.g. 500ms, 2m; 30s, or through a serve " +
         std::to_string(kDefaultCallTimeoutMs / 1000) +
         "s)\n"
         "  --json                       print results as JSON, one line each (through a\n"
         "                               serve: one line per agent)\n"
         "  --spawn-agent PATH           start the agent at PATH pointed at this console,\n"
         "                               and stop it afterwards\n"
         "  --tls-cert FILE              serve TLS on every agent connection with this PEM\n"
         "                               certificate chain (needs --tls-key)\n"
         "  --tls-key FILE               the certificate's PEM private key; mode 0600 or\n"
         "                               stricter\n"
         "  --tls-client-ca FILE         require a client certificate that leads to an\n"
         "                               authority in this PEM bundle (needs --tls-cert)\n"
         "  --agent ID|NAME|ADDR         through a serve: ask this agent (repeatable);\n"
         "                               a name held by several agents is refused\n"
         "  --all-named NAME             through a serve: ask every agent of this name\n"
         "  --all                        through a serve: ask every agent it holds\n"
         "  --control PATH               the serve's control socket (default\n"
         "                               $HOSTCTL_CONTROL, else\n"
         "                               $XDG_RUNTIME_DIR/hostctl.sock, else\n"
         "                               /tmp/hostctl-UID/hostctl.sock; a command\n"
         "                               tries /run/hostctl/control.sock after it)\n"
         "  --control-group GID          serve: members of this numeric group may use\n"
         "                               the control socket too (default for\n"
         "                               /run/hostctl/control.sock: the serve's group)\n"
         "  --http ADDR                  serve: the web console (a read-only page and its\n"
         "                               JSON API) on ADDR; a bare PORT or :PORT is on\n"
         "                               localhost. Off loopback it needs --http-token,\n"
         "                               or --tls-cert, --tls-key and --tls-client-ca\n"
         "                               (HTTPS with client certificates)\n"
         "  --http-token FILE            serve: every /api/ request must carry\n"
         "                               \"Authorization: Bearer\" and the token in FILE\n"
         "                               (mode 0600 or stricter, owned by this user)\n"
         "  -h, --help                   show this text\n"
         "\n"
         "Limits of serve (D: a duration; SIZE: bytes, or with K, M or G after them):\n" +
         LimitUsage() +
         "\n"
         "Exit status: 0 on success; 1 when the agent cannot be reached or answers with an\n"
         "error (through a serve: unless every picked agent answered; agents: when one is\n"
         "stale or lost); 2 for a bad command line. sockets and who-listens: 0 when a\n"
         "socket matched, 1 when none did, 3 when an agent or the serve failed (even if\n"
         "another agent's sockets matched), 2 for a bad command line.\n";
}

}  // namespace hostagent::hostctl
