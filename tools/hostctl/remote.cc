/*
 * Hands a command to its runner over one ServeClient that lives as long as the run, and words
 * failures for the error stream.
 */
#include "tools/hostctl/remote.h"

#include "tools/hostctl/remote_commands.h"
#include "tools/hostctl/show/text.h"

namespace hostagent::hostctl {

int FailRemote(Output& io, const std::string& message) {
  // The message may quote the serve or an agent, so it is sanitized before printing.
  io.err << "hostctl: " << Sanitize(message) << '\n';
  io.err.flush();
  return kExitFailure;
}

int RunRemote(const Options& o, int fd, Output& io, Interrupt& interrupt) {
  ServeClient serve(fd, interrupt);
  switch (o.command) {
    case Command::kAgents:
      return RunAgentsRemote(o, serve, io);
    case Command::kWatch:
      return RunWatchRemote(o, serve, io, interrupt);
    default:
      return RunCallRemote(o, serve, io);
  }
}

}  // namespace hostagent::hostctl
