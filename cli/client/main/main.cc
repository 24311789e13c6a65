/*
 * Runs the program from the command line to the agent's endless loop. A parse result with an exit
 * status is printed and ends the process here; otherwise control passes to RunAgent, which never
 * returns.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/client/main/agent.h"
#include "cli/client/main/flags.h"
#include "cli/client/main/host_lookup.h"
#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "hostagent";
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  hostagent::agent::ParsedFlags flags = hostagent::agent::ParseFlags(program, args);
  if (flags.exitStatus >= 0) {
    const std::string& out = flags.output;
    size_t done = 0;
    while (done < out.size()) {
      // write may take only part of the text, so the loop continues from there and gives up on an
      // error.
      ssize_t n = write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return flags.exitStatus;
  }
#ifdef HOSTAGENT_STATIC_BUILD
  // A failure is only logged, and the agent still starts.
  if (hostagent::Error err = hostagent::agent::KeepHostLookupsBuiltIn()) {
    hostagent::logger::Error("Host lookups: ", err);
  }
#endif
  hostagent::agent::RunAgent(flags.server);
}
