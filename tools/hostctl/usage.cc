// The usage text of `hostctl -h`.
#include <string>
#include <string_view>

#include "tools/hostctl/command_table.h"
#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/limit_options.h"
#include "tools/hostctl/options.h"

namespace hostagent::hostctl {
namespace {

// The usage text's last paragraph.
constexpr char kExitStatus[] =
    "Exit status: 0 on success; 1 when the agent cannot be reached or answers with an\n"
    "error (through a serve: unless every picked agent answered; agents: when one is\n"
    "stale or lost); 2 for a bad command line. sockets and who-listens: 0 when a\n"
    "socket matched, 1 when none did, 3 when an agent or the serve failed (even if\n"
    "another agent's sockets matched), 2 for a bad command line. With --nats: 3 when\n"
    "a hub heard of lately did not answer in time.\n";

}  // namespace

// Builds the whole help text and returns it; printing it, and choosing the stream, is left to the
// caller. The commands, the default listen address, the default call timeout and the limits come
// from their own definitions, so a change there shows up here by itself. The other options and
// their defaults, such as the 30s wait for an agent or the 5s announce interval, are plain text in
// this function and must be edited by hand when the behaviour changes.
std::string UsageText(std::string_view program) {
  // Collected first because the commands stand in the middle of the text, between the introduction
  // and the options.
  std::string commands;
  // Rows are joined in table order with nothing between them, so each row's usage has to bring its
  // own indentation and closing newline. A row without the newline would run into the next
  // command, or, if it is the last, swallow the blank line before the options.
  for (const CommandRow& row : CommandRows()) commands += row.usage;
  // A string_view cannot be relied on to work with + next to a literal, so the name is copied into
  // a string. It is shown exactly as passed in, with no directory part removed.
  std::string p(program);
  // Starting with a literal plus a string makes each later + a string concatenation; two literals
  // could not be added this way. Continuation lines of an option are indented by 31 spaces to sit
  // under its description, and new text should keep to that. The listen address is inserted in
  // mid-line, so a longer default widens that line. The call timeout is divided as an integer:
  // 5000 ms would print as 5s, but 1500 ms as 1s, so the default should be whole seconds for the
  // text to be exact.
  return "Usage: " + p +
         " [options] COMMAND [ARGS]\n"
         "\n"
         "Waits for one agent to dial in, sends it one request and prints the answer; or,\n"
         "while a serve runs, asks the agents it holds and prints each answer as it comes.\n"
         "\n"
         "Commands:\n" +
         commands +
         "\n"
         "Options:\n"
         "  --listen ADDR                address to listen on (default " +
         std::string(kDefaultListen) +
         ";\n"
         "                               a bare port is on localhost); given, the\n"
         "                               command listens itself, serve or not\n"
         "  --timeout DURATION           wait this long for an agent and for each answer\n"
         "                               (e.g. 500ms, 2m; 30s, or through a serve " +
         std::to_string(kDefaultCallTimeoutMs / 1000) +
         "s)\n"
         "  --json                       print JSON lines: one object per line (through a\n"
         "                               serve: per agent; ping's has rtt_us); an array\n"
         "                               with jq -s\n"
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
         "                               or --tls-cert, --tls-key and --http-client-ca\n"
         "                               (HTTPS with client certificates); without\n"
         "                               either, only this user and root are served\n"
         "  --http-allow-host NAME[,NAME] serve: a name the web console's Host header\n"
         "                               may give besides its own (repeatable)\n"
         "  --http-client-ca FILE        serve: browsers show a client certificate\n"
         "                               leading to this PEM bundle (never the agents'\n"
         "                               --tls-client-ca)\n"
         "  --http-token FILE            serve: every /api/ request must carry\n"
         "                               \"Authorization: Bearer\" and the token in FILE\n"
         "                               (mode 0600 or stricter, owned by this user)\n"
         "  --nats URL[,URL...]          serve: join the fleet of hubs on these NATS\n"
         "                               servers; other commands: ask every hub of it\n"
         "                               (default $HOSTCTL_NATS; nats://, tls://,\n"
         "                               user:password@ or token@ before the host)\n"
         "  --nats-ca FILE               the PEM authorities a TLS NATS server must lead\n"
         "                               to (default: the system's)\n"
         "  --nats-cert FILE             this side's PEM certificate for NATS, when the\n"
         "                               server asks for one (needs --nats-key)\n"
         "  --nats-key FILE              its PEM private key\n"
         "  --nats-announce D            serve: tell the fleet this hub is there every D\n"
         "                               (5s)\n"
         "  --nats-inbox PREFIX          where the hubs' replies come: PREFIX.<random>\n"
         "                               (default _INBOX.<user> for user:password@,\n"
         "                               else _INBOX)\n"
         "  -h, --help                   show this text\n"
         "\n"
         "Limits of serve (D: a duration; SIZE: bytes, or with K, M or G after them):\n" +
         LimitUsage() + "\n" + kExitStatus;
}

}  // namespace hostagent::hostctl
